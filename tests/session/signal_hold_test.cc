// While a synchronous request waits for its response on the agent socket,
// the socket's input signal is held (it has no one to go to); it stays held
// after the request while no answer is awaited outside the library, and
// goes to the session's thread again once a request is sent without
// waiting or the signals are switched on. Once a wait has delivered a trap
// record, the trap channel's signal is held for the rest of the wait (its
// passes poll the channel); given back, it is raised for a record that
// came meanwhile.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

f_owner_ex OwnerOf(int descriptor) {
  f_owner_ex owner{};
  fcntl(descriptor, F_GETOWN_EX, &owner);
  return owner;
}

class SignalHoldTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysDescr", 0), 0);
    clock::fake::enable();
    // The owners of fd and of the trap channel at every wait for input.
    clock::fake::on_poll([this](int) {
      owners_.push_back(OwnerOf(fd));
      trap_owners_.push_back(OwnerOf(mgr::trap_fd));
      return clock::fake::kProceed;
    });
  }
  void TearDown() override {
    clock::fake::disable();
    Snmp_FreeVarBindList(&list_);
    SessionTest::TearDown();
  }
  // Get makes a request and releases its response; its result.
  int Get(int flags) {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    const int rc = Snmp_Get(list_, flags, &id, &response);
    Snmp_FreeSnmpPdu(response);
    return rc;
  }

  Snmp_VarBind *list_ = nullptr;
  std::vector<f_owner_ex> owners_;
  std::vector<f_owner_ex> trap_owners_;
};

bool Held(int descriptor) {
  const f_owner_ex o = OwnerOf(descriptor);
  return o.type == F_OWNER_PID && o.pid == 0;
}
bool Ours(int descriptor) {
  const f_owner_ex o = OwnerOf(descriptor);
  return o.type == F_OWNER_TID && o.pid == gettid();
}

TEST_F(SignalHoldTest, HeldWhileASynchronousRequestWaitsAndWhileNothingElseIsAwaited) {
  ASSERT_TRUE(Ours(fd));
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_FALSE(owners_.empty());
  for (const f_owner_ex &o : owners_) {
    EXPECT_EQ(o.type, F_OWNER_PID);
    EXPECT_EQ(o.pid, 0);
  }
  // Every request sent was waited for and answered: what could still come
  // is an answer no one waits for, so the signal stays held.
  EXPECT_TRUE(Held(fd));
  EXPECT_TRUE(Ours(mgr::trap_fd)) << "the trap channel's signal is not held";
  EXPECT_NE(fcntl(fd, F_GETFL) & O_ASYNC, 0);
  EXPECT_EQ(TakeEvents(), Events{E(7, "snmp_Process_Data, data, packetLen=51")});

  // Also when the wait ends without a response.
  agent_->Script({FakeAgent::Never()});
  EXPECT_EQ(Get(SNMP_WAIT_FLAG), -1);
  EXPECT_TRUE(Held(fd));
  EXPECT_EQ(TakeEvents(), Events{E(4, "libveskmon:Snmp_GetResponse:error no response")});

  // Switching the signals on gives it back.
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
  EXPECT_TRUE(Ours(fd));
}

TEST_F(SignalHoldTest, GivenBackWhileAnAnswerIsAwaitedOutsideTheLibrary) {
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_TRUE(Held(fd));
  // A request that does not wait: its caller may sleep until the answer's
  // signal, which never comes here.
  agent_->Script({FakeAgent::Never()});
  ASSERT_EQ(Get(0), 0);
  EXPECT_TRUE(Ours(fd));
  // A waiting request meanwhile holds the signal for its own wait only.
  owners_.clear();
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_FALSE(owners_.empty());
  for (const f_owner_ex &o : owners_) EXPECT_EQ(o.pid, 0);
  EXPECT_TRUE(Ours(fd)) << "an answer is still awaited";
  TakeEvents();
}

TEST_F(SignalHoldTest, HeldAgainOnceTheAwaitedAnswersHaveCome) {
  ASSERT_EQ(Get(0), 0);
  EXPECT_TRUE(Ours(fd));
  // The waiting request takes in the first one's answer as well.
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  EXPECT_EQ(mgr::pduQ.length, 1) << "the first answer waits in the queue";
  EXPECT_TRUE(Held(fd));
  TakeEvents();
}

TEST_F(SignalHoldTest, NotHeldByRequestsThatDoNotWait) {
  owners_.clear();
  ASSERT_EQ(Get(0), 0);
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  EXPECT_TRUE(owners_.empty());
  EXPECT_TRUE(Ours(fd));
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ASYNC, 0);
  EXPECT_EQ(TakeEvents(), Events{});
}

// The trap handler of the test below: the first trap has the agent answer
// and the next trap come, both there before the next pass; the second has
// a third come after the wait's last look.
struct HeldWait {
  FakeAgent *agent = nullptr;
  int trap_server = -1;
  int32_t waiting_id = 0;
  std::vector<int> traps;
  std::vector<int> signals_raised;  // by each handler's writes
  int signals_after_last = 0;
};
HeldWait g_held;

void Write(int specific) {
  WriteAllBytes(g_held.trap_server, TrapRecord(TrapMessage(6, specific, "1.3.6.1", specific)));
}

void HoldHandler(SnmpPdu *pdu) {
  g_held.traps.push_back(pdu->specific_trap);
  Snmp_FreeSnmpPdu(pdu);
  const int before = mgr::input_signals.load();
  if (g_held.traps.size() == 1) {
    g_held.agent->WaitRequests(1);
    g_held.agent->SendResponse(g_held.waiting_id);
    pollfd answer = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 3000), 1);
    Write(2);
  } else if (g_held.traps.size() == 2) {
    Write(3);
    g_held.signals_after_last = mgr::input_signals.load();
  }
  g_held.signals_raised.push_back(mgr::input_signals.load() - before);
}

TEST_F(SignalHoldTest, TheTrapChannelsSignalIsHeldForTheRestOfAWaitThatDeliveredATrap) {
  ASSERT_TRUE(Ours(mgr::trap_fd));
  g_held = {agent_.get(), trap_server_, mgr::nextReqId, {}, {}, 0};
  ASSERT_EQ(Snmp_SetTrapHandler(HoldHandler), 0);
  agent_->Script({FakeAgent::Never()});
  Write(1);
  pollfd record = {mgr::trap_fd, POLLIN, 0};
  ASSERT_EQ(poll(&record, 1, 3000), 1);
  trap_owners_.clear();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(id, g_held.waiting_id);
  EXPECT_EQ(g_held.traps, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_held.signals_raised, (std::vector<int>{0, 0})) << "held while delivering";
  // The first wait looked with the signal on; those after the first trap
  // (the wait for input, the pass that took the answer) polled with it
  // held.
  ASSERT_EQ(trap_owners_.size(), 3u);
  EXPECT_EQ(trap_owners_[0].type, F_OWNER_TID);
  for (std::size_t i = 1; i < trap_owners_.size(); ++i) {
    EXPECT_EQ(trap_owners_[i].type, F_OWNER_PID) << i;
    EXPECT_EQ(trap_owners_[i].pid, 0) << i;
  }
  trap_owners_.clear();
  // The third record came after the last look: given back, the signal was
  // raised for it, and the record waits.
  EXPECT_TRUE(Ours(mgr::trap_fd));
  EXPECT_EQ(mgr::input_signals.load() - g_held.signals_after_last, 1);
  EXPECT_EQ(poll(&record, 1, 0), 1);
  mgr::snmp_Receive();
  EXPECT_EQ(g_held.traps, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(trap_owners_.size(), 1u);
  EXPECT_EQ(trap_owners_[0].type, F_OWNER_TID) << "no wait of a call: not held";
  EXPECT_TRUE(Ours(mgr::trap_fd));
  const Event trap{7, "snmpmgr", "snmp_Process_Data, trap, packetLen=53"};
  EXPECT_EQ(TakeEvents(),
            (Events{trap, trap, E(7, "snmp_Process_Data, data, packetLen=37"), trap}));
}

}  // namespace
}  // namespace vesk::test
