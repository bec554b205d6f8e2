// The waits of a request end by their own deadlines and take what they
// wait for: a trap handler that makes a request of its own, or closes and
// opens the session again, while the outer request's answer waits; a
// datagram that another reader took between the wait and the read; signals
// from outside the library during a wait.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "session_fixture.h"
#include "support/encode_message.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

// What the trap handlers below did.
struct Handled {
  int traps = 0;
  int rc = 99;             // the nested request's result, or the reopening's
  int32_t answered = 0;    // the nested response's identifier
};
Handled g_handled;
Snmp_VarBind *g_list = nullptr;
SnmpConfig g_config{};

void GetInHandler(SnmpPdu *trap) {
  Snmp_FreeSnmpPdu(trap);
  ++g_handled.traps;
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  g_handled.rc = Snmp_Get(g_list, SNMP_WAIT_FLAG, &id, &response);
  if (response != nullptr) g_handled.answered = response->request_id;
  Snmp_FreeSnmpPdu(response);
}

void ReopenInHandler(SnmpPdu *trap) {
  Snmp_FreeSnmpPdu(trap);
  ++g_handled.traps;
  Snmp_Close();
  int descriptors[2] = {-1, -1};
  g_handled.rc = Snmp_Open(&g_config, descriptors);
}

class WaitsTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysDescr", 0), 0);
    g_list = list_;
    g_config = Config();
    g_handled = {};
  }
  void TearDown() override {
    clock::fake::disable();
    mgr::sys = mgr::kRealSys;
    Snmp_FreeVarBindList(&list_);
    g_list = nullptr;
    SessionTest::TearDown();
  }
  // Get makes a request and releases its response; its result.
  int Get(int flags, int32_t *id = nullptr) {
    int32_t own = 0;
    SnmpPdu *response = nullptr;
    const int rc = Snmp_Get(list_, flags, id != nullptr ? id : &own, &response);
    if (rc == 0 && response != nullptr && id != nullptr) {
      EXPECT_EQ(response->request_id, *id);
    }
    Snmp_FreeSnmpPdu(response);
    return rc;
  }
  // BothReadyAtFirstWait makes the next wait for input find the answer on
  // the agent socket and a trap record on the channel, both at once (the
  // clock is the fake one, whose waits poll for real up to 3 s).
  void BothReadyAtFirstWait() {
    clock::fake::enable(1'000'000, 3000);
    clock::fake::on_poll([this, armed = true](int) mutable {
      if (!armed) return clock::fake::kProceed;
      armed = false;
      pollfd answer = {fd, POLLIN, 0};
      EXPECT_EQ(poll(&answer, 1, 3000), 1);
      WriteAllBytes(trap_server_, TrapRecord(trap_));
      pollfd record = {mgr::trap_fd, POLLIN, 0};
      EXPECT_EQ(poll(&record, 1, 3000), 1);
      return clock::fake::kProceed;
    });
  }

  // GetWithHandlerAtTheAnswer puts the session in the wait state asked for
  // (after_a_request: the wait in the agent socket's read), sets handler,
  // and makes a waiting Get whose answer and a trap are ready at once. The
  // Get must return its answer without a wait running out or a read
  // waiting with nothing to come; its identifier, or -1 when it failed.
  int32_t GetWithHandlerAtTheAnswer(bool after_a_request, SnmpTrapHandler handler) {
    EXPECT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);  // the next wait is on both descriptors
    if (after_a_request) {
      EXPECT_EQ(Get(SNMP_WAIT_FLAG), 0);
    }
    EXPECT_EQ(Snmp_SetTrapHandler(handler), 0);
    g_handled = {};
    TakeEvents();
    BothReadyAtFirstWait();
    const std::int64_t start = clock::now_ms();
    Rescue rescue;
    int32_t id = 0;
    const int rc = Get(SNMP_WAIT_FLAG, &id);
    rescue.Stop();
    EXPECT_EQ(rc, 0) << snmp_strerror(snmp_errno);
    EXPECT_FALSE(rescue.fired()) << "a read waited with nothing to come";
    EXPECT_EQ(clock::now_ms(), start) << "a wait ran out";
    EXPECT_EQ(g_handled.traps, 1);
    EXPECT_EQ(g_handled.rc, 0);
    return rc == 0 ? id : -1;
  }

  Snmp_VarBind *list_ = nullptr;
  const std::vector<std::uint8_t> trap_ = TrapMessage(6, 1, "1.3.6.1.2.1.1.3.0", 5);
};

// The trap handler's own request reads the socket while the outer request
// waits: the outer one still returns its answer at once, without waiting
// out a pass (the logical clock stays put) or in a read with nothing to
// come. Both in the first wait after opening (on both descriptors) and
// after an answered request (in the agent socket's read).
TEST_F(WaitsTest, ARequestOfTheTrapHandlerLeavesTheOuterOneItsAnswer) {
  const std::string trap_len = std::to_string(trap_.size());
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "wait in the read" : "wait on both descriptors");
    const int32_t id = GetWithHandlerAtTheAnswer(after_a_request, GetInHandler);
    ASSERT_NE(id, -1);
    EXPECT_EQ(g_handled.answered, id + 1);
    EXPECT_EQ(TakeEvents(), (Events{E(7, "snmp_Process_Data, trap, packetLen=" + trap_len),
                                    E(7, "snmp_Process_Data, data, packetLen=51"),
                                    E(7, "snmp_Process_Data, data, packetLen=51")}));
    clock::fake::disable();
  }
}

// A trap handler that closes the session and opens it again while the
// answer waits: the new socket is not the one the answer came to, and the
// outer request still returns that answer at once.
TEST_F(WaitsTest, ATrapHandlerThatReopensTheSessionLeavesTheOuterRequestItsAnswer) {
  for (bool after_a_request : {false, true}) {
    SCOPED_TRACE(after_a_request ? "wait in the read" : "wait on both descriptors");
    EXPECT_NE(GetWithHandlerAtTheAnswer(after_a_request, ReopenInHandler), -1);
    EXPECT_NE(fd, -1);
    EXPECT_EQ(mgr::init, 1);
    // The events of the reopening (its resolved configuration) come
    // between the trap and the answer; nothing failed.
    const Events events = TakeEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(),
              E(7, "snmp_Process_Data, trap, packetLen=" + std::to_string(trap_.size())));
    EXPECT_EQ(events.back(), E(7, "snmp_Process_Data, data, packetLen=51"));
    for (const Event &e : events) EXPECT_EQ(e.level, 7) << e.text;
    clock::fake::disable();
    // The fixture's end of the new trap channel.
    close(trap_server_);
    trap_server_ = listener_->Accept();
    ASSERT_GE(trap_server_, 0);
  }
}

// Another reader took the datagram between the wait and the read: the
// read finds nothing and does not wait for one; the request waits on and
// ends at its own deadline, one session time-out after its first wait.
ssize_t TakenBeforeTheRead(int s, void *buffer, size_t size, int flags, sockaddr *from,
                           socklen_t *from_size) {
  unsigned char stolen[mgr::kBufferSize];
  ::recvfrom(s, stolen, sizeof stolen, MSG_DONTWAIT, nullptr, nullptr);
  return ::recvfrom(s, buffer, size, flags, from, from_size);
}

TEST_F(WaitsTest, ADatagramTakenBeforeTheReadLeavesTheRequestToItsDeadline) {
  clock::fake::enable();
  // The first wait begins once the answer is there.
  clock::fake::on_poll([armed = true](int) mutable {
    if (armed) {
      armed = false;
      pollfd answer = {fd, POLLIN, 0};
      EXPECT_EQ(poll(&answer, 1, 3000), 1);
    }
    return clock::fake::kProceed;
  });
  mgr::sys.recvfrom = TakenBeforeTheRead;
  const std::int64_t start = clock::now_ms();
  Rescue rescue;
  EXPECT_EQ(Get(SNMP_WAIT_FLAG), -1);
  rescue.Stop();
  EXPECT_FALSE(rescue.fired()) << "a read waited with nothing to come";
  EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
  // The deadline, and the one pass that looks once more.
  EXPECT_EQ(clock::now_ms() - start, 61'000);
  EXPECT_EQ(TakeEvents(), Events{E(4, "libveskmon:Snmp_GetResponse:error no response")});
}

// Signals from outside, every 200 ms, to this thread, with a handler
// without SA_RESTART: a wait of Snmp_GetResponse without the wait flag
// still lasts its whole second and takes the answer that comes after
// 450 ms. In the first wait after switching the signals on (on both
// descriptors) and after an answered request (in the agent socket's read).
void Ignore(int) {}

class SignalStorm {
 public:
  explicit SignalStorm(int signo) : signo_(signo) {
    struct sigaction action = {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signo, &action, &old_);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signo;
    event._sigev_un._tid = gettid();  // sigev_notify_thread_id
    ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    const itimerspec every{{0, 200'000'000}, {0, 200'000'000}};
    ok_ = ok_ && timer_settime(timer_, 0, &every, nullptr) == 0;
  }
  ~SignalStorm() {
    timer_delete(timer_);
    sigaction(signo_, &old_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  int signo_;
  struct sigaction old_ = {};
  timer_t timer_{};
  bool ok_ = false;
};

TEST_F(WaitsTest, SignalsFromOutsideDoNotEndAWaitEarly) {
  struct Row {
    int signo;
    bool after_a_request;
  };
  for (const Row &row : {Row{SIGALRM, false}, Row{SIGALRM, true}, Row{SIGUSR1, false},
                         Row{SIGUSR1, true}}) {
    SCOPED_TRACE(testing::Message() << strsignal(row.signo)
                                    << (row.after_a_request ? ", in the read" : ", in poll"));
    ASSERT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
    if (row.after_a_request) {
      ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
    }
    agent_->Script({FakeAgent::Late(450)});
    int32_t id = 0;
    ASSERT_EQ(Get(0, &id), 0);
    TakeEvents();
    int rc;
    SnmpPdu *response = nullptr;
    int32_t taken = id;
    {
      SignalStorm storm(row.signo);
      ASSERT_TRUE(storm.ok());
      rc = Snmp_GetResponse(0, &taken, &response);
    }
    EXPECT_EQ(rc, 0) << snmp_strerror(snmp_errno);
    EXPECT_EQ(taken, id);
    Snmp_FreeSnmpPdu(response);
    EXPECT_EQ(TakeEvents(), Events{E(7, "snmp_Process_Data, data, packetLen=51")});
  }
}

// LongResponse is a GetResponse with request_id and two bindings of 4,500
// octets each: over 9,000 bytes, cut by the session's buffer.
std::vector<std::uint8_t> LongResponse(std::int32_t request_id) {
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  const std::vector<unsigned char> text(4500, 'w');
  for (std::uint32_t arc : {1u, 2u}) {
    const std::uint32_t sids[] = {1, 3, 6, 1, 2, 1, 1, arc, 0};
    VarBind *vb = make_varbind(MakeOID(sids, 9), OCTET_STRING_TYPE, 0, 0,
                               MakeOctetString(text.data(), 4500), nullptr);
    EXPECT_EQ(LinkVarBind(pdu, vb), 0);
  }
  return EncodeMessage(pdu, "test-community");
}

// A cut datagram that is not the answer the request waits for stays what
// it was: undecodable, and the request goes out again after its second and
// takes its answer. Another request's answer, a message whose envelope
// announces another length than the datagram's, and garbage.
TEST_F(WaitsTest, ACutDatagramThatIsNotTheAnswerIsUndecodable) {
  struct Row {
    const char *name;
    std::int32_t id_delta;  // the answer's identifier, from the request's
    int envelope_delta;     // added to the envelope's announced length
    bool garbage;
  };
  for (const Row &row : {Row{"another request's answer", 7, 0, false},
                         Row{"an envelope of another length", 0, -1, false},
                         Row{"garbage", 0, 0, true}}) {
    SCOPED_TRACE(row.name);
    const std::int32_t id = mgr::nextReqId;
    std::vector<std::uint8_t> bytes = LongResponse(id + row.id_delta);
    ASSERT_GT(bytes.size(), 9000u);
    ASSERT_EQ(bytes[1], 0x82);
    bytes[3] = static_cast<std::uint8_t>(bytes[3] + row.envelope_delta);
    if (row.garbage) bytes.assign(9000, 0xFF);
    agent_->Script({FakeAgent::Raw(bytes)});
    clock::fake::enable();
    TakeEvents();
    int32_t taken = 0;
    EXPECT_EQ(Get(SNMP_WAIT_FLAG, &taken), 0);
    EXPECT_EQ(taken, id);
    clock::fake::disable();
    const Events events = EventsOf(TakeEvents(), "snmpmgr");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), E(7, "snmp_Process_Data, data, packetLen=8192"));
    EXPECT_NE(std::find(events.begin(), events.end(),
                        E(4, "Received bad response from snmpd. Resubmitting request...")),
              events.end());
    EXPECT_EQ(events.back(), E(7, "snmp_Process_Data, data, packetLen=51"));
    for (const Event &e : events) EXPECT_EQ(e.text.find("longer than"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::test
