// While a synchronous request waits for its response on the agent socket,
// the socket's input signal is held (it has no one to go to); it stays held
// after the request while no answer is awaited outside the library, and
// goes to the session's thread again once a request is sent without
// waiting or the signals are switched on.

#include <gtest/gtest.h>
#include <fcntl.h>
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
    // The owner of fd at every wait for input.
    clock::fake::on_poll([this](int) {
      owners_.push_back(OwnerOf(fd));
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

}  // namespace
}  // namespace vesk::test
