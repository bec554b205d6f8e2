// A synchronous request waits for its answer in the agent socket's own
// read, whose time-out is one pass: the trap channel is still watched (its
// signal cuts the read short, and it is looked at when input may have come
// without a signal), and a caller's direct read of the socket still waits
// for a datagram however long that takes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

int traps_seen = 0;
int generic_seen = -1;
void CountTrap(SnmpPdu *pdu) {
  ++traps_seen;
  generic_seen = pdu->generic_trap;
  Snmp_FreeSnmpPdu(pdu);
}

class WaitInReadTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysDescr", 0), 0);
    ASSERT_EQ(Snmp_SetTrapHandler(CountTrap), 0);
    traps_seen = 0;
    generic_seen = -1;
  }
  void TearDown() override {
    clock::fake::disable();
    Snmp_FreeVarBindList(&list_);
    SessionTest::TearDown();
  }
  // Get makes a request and releases its response; its result.
  int Get(int flags, int32_t *id = nullptr) {
    int32_t own = 0;
    SnmpPdu *response = nullptr;
    const int rc = Snmp_Get(list_, flags, id != nullptr ? id : &own, &response);
    Snmp_FreeSnmpPdu(response);
    return rc;
  }
  void SendTrap(int generic) {
    WriteAllBytes(trap_server_, TrapRecord(TrapMessage(generic, 0, "1.3.6.1.2.1.1.3.0", 9)));
    pollfd record = {mgr::trap_fd, POLLIN, 0};
    ASSERT_EQ(poll(&record, 1, 3000), 1);
  }

  Snmp_VarBind *list_ = nullptr;
};

TEST_F(WaitInReadTest, TheAgentSocketsReadsTimeOutAfterOnePass) {
  timeval pass{};
  socklen_t size = sizeof pass;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &pass, &size), 0);
  EXPECT_EQ(pass.tv_sec, 1);
  EXPECT_EQ(pass.tv_usec, 0);
  EXPECT_EQ(mgr::timed_socket, fd);
}

// A trap record that came while the signals were off raised none: the
// first wait after switching them on looks at the trap channel before it
// waits in the read.
TEST_F(WaitInReadTest, ATrapThatCameWithoutASignalIsSeenByTheNextWait) {
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);  // the wait in the read is in use
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  SendTrap(2);
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  EXPECT_EQ(traps_seen, 1);
  EXPECT_EQ(generic_seen, 2);
}

// Two records in one write raise one signal: after a record, the next wait
// looks at the channel again.
TEST_F(WaitInReadTest, EveryRecordOfOneWriteIsDelivered) {
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  auto both = TrapRecord(TrapMessage(3, 0, "1.3.6.1.2.1.1.3.0", 1));
  const auto second = TrapRecord(TrapMessage(4, 0, "1.3.6.1.2.1.1.3.0", 2));
  both.insert(both.end(), second.begin(), second.end());
  WriteAllBytes(trap_server_, both);
  pollfd record = {mgr::trap_fd, POLLIN, 0};
  ASSERT_EQ(poll(&record, 1, 3000), 1);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  EXPECT_EQ(traps_seen, 2);
  EXPECT_EQ(generic_seen, 4);
}

// A trap record during the read: its signal cuts the read short and the
// record is delivered at once, while the request still waits. On the fake
// clock with waits that poll for real up to 5 s, the record comes 50 ms
// into a wait; the answer is sent only once the trap handler has run.
int32_t g_waiting_id = 0;
FakeAgent *g_agent = nullptr;
void AnswerOnTrap(SnmpPdu *pdu) {
  ++traps_seen;
  Snmp_FreeSnmpPdu(pdu);
  g_agent->SendResponse(g_waiting_id);
}

TEST_F(WaitInReadTest, ATrapDuringTheReadIsDeliveredAtOnce) {
  clock::fake::enable(1'000'000, 5000);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_EQ(clock::now_ms(), 1'000'000);
  ASSERT_EQ(Snmp_SetTrapHandler(AnswerOnTrap), 0);
  g_agent = agent_.get();
  g_waiting_id = mgr::nextReqId;
  agent_->Script({FakeAgent::Never()});
  std::thread writer([this] {
    agent_->WaitRequests(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteAllBytes(trap_server_, TrapRecord(TrapMessage(5, 0, "1.3.6.1.2.1.1.3.0", 1)));
  });
  int32_t id = 0;
  const int rc = Get(SNMP_WAIT_FLAG, &id);
  writer.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(id, g_waiting_id);
  EXPECT_EQ(traps_seen, 1);
  EXPECT_EQ(clock::now_ms(), 1'000'000) << "a wait ran out before the trap was seen";
  TakeEvents();
}

// A caller that keeps the input signal blocked gets its traps all the
// same: the channel is looked at once a pass has gone by.
// A trap handler that notes the logical time of the first trap.
std::int64_t g_trap_at = 0;
void NoteTrapTime(SnmpPdu *pdu) {
  if (traps_seen++ == 0) g_trap_at = clock::now_ms();
  generic_seen = pdu->generic_trap;
  Snmp_FreeSnmpPdu(pdu);
}

TEST_F(WaitInReadTest, ABlockedSignalDelaysATrapByAtMostAPass) {
  clock::fake::enable();
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_EQ(Snmp_SetTrapHandler(NoteTrapTime), 0);
  sigset_t io, saved;
  sigemptyset(&io);
  sigaddset(&io, SIGIO);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &io, &saved), 0);
  SendTrap(6);
  agent_->Script({FakeAgent::Never()});
  const std::int64_t start = clock::now_ms();
  EXPECT_EQ(Get(SNMP_WAIT_FLAG), -1);
  EXPECT_EQ(traps_seen, 1);
  EXPECT_EQ(generic_seen, 6);
  EXPECT_LE(g_trap_at - start, 1000);
  // The pending signal is taken before the mask goes back.
  const timespec none{};
  sigtimedwait(&io, nullptr, &none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);
  TakeEvents();
}

// A trap whose signal is taken after the last look at the signal count
// but before the read has begun: the read returns at once (the signal
// handler made the socket non-blocking for it), and the trap is delivered
// while the request waits, whose answer the agent sends only then. The
// stand-in read below writes the record (its signal is taken as the write
// returns) and then reads with a pass of 20 s; should that read wait, a
// stray datagram after 3 s ends it.
struct Raced {
  int trap_server = -1;
  std::vector<std::uint8_t> record;
  bool done = false;
  ssize_t result = 0;
  int error = 0;
  int signals_before = 0;
  int signals_after = 0;
};
Raced g_raced;

ssize_t SignalBeforeTheRead(int s, void *buffer, size_t size, int flags, sockaddr *from,
                            socklen_t *from_size) {
  if (g_raced.done) return ::recvfrom(s, buffer, size, flags, from, from_size);
  g_raced.done = true;
  const timeval long_pass{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &long_pass, sizeof long_pass);
  g_raced.signals_before = mgr::input_signals.load();
  WriteAllBytes(g_raced.trap_server, g_raced.record);
  g_raced.signals_after = mgr::input_signals.load();
  g_raced.result = ::recvfrom(s, buffer, size, flags, from, from_size);
  g_raced.error = errno;
  const timeval pass{1, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &pass, sizeof pass);
  errno = g_raced.error;
  return g_raced.result;
}

TEST_F(WaitInReadTest, ATrapSignalJustBeforeTheReadDoesNotLeaveTheReadWaiting) {
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_EQ(Snmp_SetTrapHandler(AnswerOnTrap), 0);
  g_agent = agent_.get();
  g_waiting_id = mgr::nextReqId;
  agent_->Script({FakeAgent::Never()});
  g_raced = {trap_server_, TrapRecord(TrapMessage(5, 0, "1.3.6.1.2.1.1.3.0", 1))};
  mgr::sys.recvfrom = SignalBeforeTheRead;
  Rescue rescue;
  int32_t id = 0;
  const int rc = Get(SNMP_WAIT_FLAG, &id);
  rescue.Stop();
  mgr::sys = mgr::kRealSys;
  ASSERT_TRUE(g_raced.done);
  EXPECT_EQ(g_raced.signals_after, g_raced.signals_before + 1) << "the record's signal";
  EXPECT_EQ(g_raced.result, -1) << "the read waited";
  EXPECT_EQ(g_raced.error, EAGAIN);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket blocks again";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(id, g_waiting_id);
  EXPECT_EQ(traps_seen, 1);
  TakeEvents();
}

// The caller's own read of the agent socket waits across the socket's
// time-out, as on a socket without one; the test shortens the time-out to
// 20 ms and the datagram comes after 200 ms. One the caller made
// non-blocking does not wait.
TEST_F(WaitInReadTest, ADirectReadWaitsAcrossTheSocketsTimeOut) {
  const timeval short_pass{0, 20'000};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &short_pass, sizeof short_pass), 0);
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  agent_->Script({FakeAgent::Never()});
  int32_t id = 0;
  ASSERT_EQ(Get(0, &id), 0);
  std::thread late([this, id] {
    agent_->WaitRequests(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    agent_->SendResponse(id);
  });
  // Should the answer never come, a stray datagram after 10 s ends the
  // read (and fails the test) rather than leave it waiting.
  Rescue watchdog(10'000);
  SnmpPdu *response = nullptr;
  const int rc = Snmp_Receive(fd, &response);
  watchdog.Stop();
  late.join();
  ASSERT_EQ(rc, 0) << testing::PrintToString(TakeEvents());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);

  const int flags = fcntl(fd, F_GETFL);
  ASSERT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  TakeEvents();
  response = nullptr;
  EXPECT_EQ(Snmp_Receive(fd, &response), -1);
  EXPECT_EQ(response, nullptr);
  const Event failed{3, "snmpmgr", "libveskmon:Snmp_Receive:SNMP internal library error"};
  EXPECT_EQ(TakeEvents(), Events{failed});
  ASSERT_EQ(fcntl(fd, F_SETFL, flags), 0);
}

}  // namespace
}  // namespace vesk::test
