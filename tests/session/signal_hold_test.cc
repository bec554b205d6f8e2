// While a synchronous request waits for its response on the descriptors,
// the agent socket's input signal is held (it has no one to go to); it goes
// to the session's thread again when the request returns.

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

TEST_F(SignalHoldTest, HeldWhileASynchronousRequestWaits) {
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  ASSERT_FALSE(owners_.empty());
  for (const f_owner_ex &o : owners_) {
    EXPECT_EQ(o.type, F_OWNER_PID);
    EXPECT_EQ(o.pid, 0);
  }
  EXPECT_EQ(OwnerOf(fd).type, F_OWNER_TID);
  EXPECT_EQ(OwnerOf(fd).pid, gettid());
  EXPECT_EQ(OwnerOf(mgr::trap_fd).pid, gettid()) << "the trap channel's signal is not held";
  EXPECT_NE(fcntl(fd, F_GETFL) & O_ASYNC, 0);
  EXPECT_EQ(TakeEvents(), Events{E(7, "snmp_Process_Data, data, packetLen=51")});

  // Also when the wait ends without a response.
  agent_->Script({FakeAgent::Never()});
  EXPECT_EQ(Get(SNMP_WAIT_FLAG), -1);
  EXPECT_EQ(OwnerOf(fd).pid, gettid());
  EXPECT_EQ(TakeEvents(), Events{E(4, "libveskmon:Snmp_GetResponse:error no response")});
}

TEST_F(SignalHoldTest, NotHeldByRequestsThatDoNotWait) {
  owners_.clear();
  ASSERT_EQ(Get(0), 0);
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  ASSERT_EQ(Get(SNMP_WAIT_FLAG), 0);
  EXPECT_TRUE(owners_.empty());
  EXPECT_EQ(OwnerOf(fd).pid, gettid());
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ASYNC, 0);
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
}  // namespace vesk::test
