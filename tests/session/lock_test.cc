// The session shared between threads: once the reading has passed from one
// thread to another, a request is built and encoded without the lock. Its
// failures are those of a request of one thread alone: the request fails
// with its code and event, nothing is sent and nothing is left allocated.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/seam_control.h"
#include "internal/session.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

constexpr char kSysName[] = "1.3.6.1.2.1.1.5.0";
constexpr char kSysLocation[] = "1.3.6.1.2.1.1.6.0";

class LockTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    agent_->SetString(kSysName, "fake");
    agent_->SetString(kSysLocation, "lab");
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysName", 0), 0);
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysLocation", 0), 0);
  }
  void TearDown() override {
    Snmp_FreeVarBindList(&list_);
    SessionTest::TearDown();
  }
  // Get makes a waiting Get of the list: its result and code.
  std::pair<int, int> Get() {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    snmp_errno = 0;
    const int result = Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &response);
    Snmp_FreeSnmpPdu(response);
    return {result, snmp_errno};
  }

  Snmp_VarBind *list_ = nullptr;
};

TEST_F(LockTest, OnceSharedEveryAllocationOfARequestFailsAsAlone) {
  // A Get of another thread, then one of this thread: the reading has
  // passed between them.
  std::pair<int, int> other;
  std::thread([&] { other = Get(); }).join();
  ASSERT_EQ(other, std::make_pair(0, 0));
  ASSERT_EQ(Get(), std::make_pair(0, 0));
  agent_->Requests();
  TakeEvents();

  // Each allocation of the request's side fails in turn (those after the
  // sending, the response's, are the engine tests').
  int failed = 0;
  for (long n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::size_t sent_before = agent_->Requests().size();
    const long live_before = seam::live();
    seam::fail_nth_from_now(n);
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    snmp_errno = 0;
    const int result = Snmp_Get(list_, 0, &id, &response);
    const bool fired = seam::fired();
    seam::disarm();
    const Events own = EventsOf(TakeEvents(), "snmpmgr");
    if (!fired || result == 0) {
      // Sent: the request side is over.
      EXPECT_EQ(result, 0);
      EXPECT_EQ(agent_->WaitRequests(sent_before + 1).size(), sent_before + 1);
      mgr::empty_queue();
      break;
    }
    ++failed;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(seam::live(), live_before);
    const std::string op = "libveskmon:snmp_IO:";
    const Event expected = snmp_errno == SNMP_ERR_MEMORY     ? E(3, op + "memory allocation error")
                           : snmp_errno == SNMP_ERR_INTERNAL ? E(3, op + "SNMP internal library error")
                                                             : E(3, op + "error auth");
    EXPECT_TRUE(snmp_errno == SNMP_ERR_MEMORY || snmp_errno == SNMP_ERR_INTERNAL ||
                snmp_errno == SNMP_ERR_AUTH)
        << snmp_errno;
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), expected);
    EXPECT_EQ(agent_->WaitRequests(sent_before + 1, 20).size(), sent_before) << "not sent";
  }
  EXPECT_GT(failed, 5);
  // The session goes on as before.
  EXPECT_EQ(Get(), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vesk::test
