// The retry wrappers' schedule at its full logical length, through the time
// seam: nine attempts, six waits of 30 s and three reconnections for an
// agent that never answers; fewer for one that answers on the fourth
// attempt or comes back restarted during the schedule.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers_support.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/fake_agent.h"
#include "veskmon.h"

namespace {

using vesk::test::Dotted;
using vesk::test::kRealPollMs;
using vesk::test::Event;
using vesk::test::Events;
using vesk::test::FakeAgent;
using vesk::test::Helper;
using vesk::test::Only;
using vesk::test::Opens;
using vesk::test::SessionEnv;
using vesk::test::TakeEvents;
namespace fake = vesk::clock::fake;

// The same string is the agent's key for the object and the name expected in each recorded
// request.
const std::string kTemp = Dotted(IDplatformAmbientTemp, 0);

using Retry = int (*)(Snmp_VarBind *, int, int32_t *, SnmpPdu **);

// One wrapper with what tells it apart: the request type the agent should receive, the event after
// the first and second failures of a cycle, and the event after the third.
struct Kind {
  const char *what;
  Retry retry;
  int request_type;
  const char *retrying;
  const char *failed;
};
const Kind kKinds[] = {
    {"Get", Snmp_Get_Retry, GET_REQUEST_TYPE, "SNMP Get failed; retrying . . .", "SNMP Get failed"},
    {"Set", Snmp_Set_Retry, SET_REQUEST_TYPE, "SNMP Set failed; retrying . . .",
     "SNMP Set failed; "},
};

// The agent uses up one scripted behaviour per request and answers normally once they run out, so
// Never(3) means that the fourth request is answered.
std::vector<FakeAgent::Behaviour> Never(int n) {
  return std::vector<FakeAgent::Behaviour>(static_cast<std::size_t>(n), FakeAgent::Never());
}

// Runs the real wrappers against a fake agent, with the waits between attempts on the fake clock.
// Only the polls for an answer take real time, so nine unanswered attempts cost about 9 x 180 ms,
// or 1.6 s.
class RetryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_->ok());
    // The environment needs the agent's port, so the agent has to exist first; its member
    // initializer sees to that.
    env_ = std::make_unique<SessionEnv>(agent_->port());
    agent_->SetInteger(kTemp, 25);
    fake::enable(1'000'000, kRealPollMs);
  }
  void TearDown() override {
    fake::disable();
    if (list_ != nullptr) Snmp_FreeVarBindList(&list_);
    env_.reset();
  }

  // Open opens the helpers' session and makes the one-binding request.
  void Open() {
    ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    // The same value as the agent holds, so that Get and Set are both answered with 25 and can
    // share their checks.
    int32_t value = 25;
    ASSERT_EQ(Snmp_MakeVarBindWithValue(&list_, STplatformAmbientTemp, 0, INTEGER_TYPE, &value),
              0);
    // Drops the events of this first opening, so that Opens later counts just the reconnections.
    TakeEvents();
  }

  // Held by pointer so that a test can replace the agent; a new one has its own port, which must
  // then be passed to SetAgentPort.
  std::unique_ptr<FakeAgent> agent_ = std::make_unique<FakeAgent>();
  std::unique_ptr<SessionEnv> env_;
  Snmp_VarBind *list_ = nullptr;
};

// Schedule is what the wrapper logs for cycles_failed failed cycles.
Events Schedule(const Kind &k, int cycles_failed) {
  // Each failed cycle gives four events, so three cycles give twelve. The reopening is logged even
  // after the last cycle.
  Events out;
  for (int c = 0; c < cycles_failed; ++c) {
    out.push_back(Helper(4, k.retrying));
    out.push_back(Helper(4, k.retrying));
    out.push_back(Helper(4, k.failed));
    out.push_back(Helper(4, "Re-opening SNMP connection after failures."));
  }
  return out;
}

// A wait follows the first and second failures of a cycle, but the third leads straight to the
// reconnection: 3 cycles x 2 waits = 6, or 180000 ms on the fake clock.
TEST_F(RetryTest, AgentThatNeverAnswers) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    Open();
    agent_->Script(Never(9));
    // Counted with a session already open, so an equal count at the end shows that each
    // reconnection released the old session's descriptors.
    const int descriptors = vesk::test::DescriptorsBesideTrapChannel();
    // The counts run on from one kind to the next, so only differences are compared.
    const fake::Counts before = fake::counts();
    int32_t request_id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(k.retry(list_, 1, &request_id, &response), -1);
    EXPECT_EQ(response, nullptr);

    const Events events = TakeEvents();
    EXPECT_EQ(Only("orv_snmp", events), Schedule(k, 3));
    EXPECT_EQ(Opens(events), 3);
    const fake::Counts after = fake::counts();
    EXPECT_EQ(after.sleeps - before.sleeps, 6);
    EXPECT_EQ(after.slept_ms - before.slept_ms, 6 * 30000);
    const auto seen = agent_->WaitRequests(9);
    ASSERT_EQ(seen.size(), 9u);
    for (const auto &r : seen) {
      EXPECT_EQ(r.type, k.request_type);
      EXPECT_EQ(r.names, std::vector<std::string>{kTemp});
    }
    // The last reconnection left a session open, on as many descriptors.
    EXPECT_NE(fd, -1);
    EXPECT_EQ(vesk::mgr::init, 1);
    EXPECT_EQ(vesk::test::DescriptorsBesideTrapChannel(), descriptors);
    close_snmpd_connection();
    Snmp_FreeVarBindList(&list_);
    // A fresh agent has no recorded requests, so the second kind can again expect exactly nine.
    agent_ = std::make_unique<FakeAgent>();
    env_->SetAgentPort(agent_->port());
    agent_->SetInteger(kTemp, 25);
  }
}

TEST_F(RetryTest, AgentThatAnswersOnTheFourthAttempt) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    Open();
    agent_->Script(Never(3));
    // This test keeps its agent for both kinds, so the total is taken relative to this: Get goes
    // from 0 to 4 requests, Set from 4 to 8.
    const std::size_t requests = agent_->Requests().size();
    const int descriptors = vesk::test::DescriptorsBesideTrapChannel();
    const fake::Counts before = fake::counts();
    int32_t request_id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(k.retry(list_, 1, &request_id, &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->request_id, request_id);
    ASSERT_NE(response->vb_list, nullptr);
    EXPECT_EQ(response->vb_list->value->sl_value, 25);
    // The response belongs to the caller, which has to free it.
    Snmp_FreeSnmpPdu(response);

    const Events events = TakeEvents();
    EXPECT_EQ(Only("orv_snmp", events), Schedule(k, 1));
    EXPECT_EQ(Opens(events), 1);
    EXPECT_EQ(fake::counts().sleeps - before.sleeps, 2);
    EXPECT_EQ(agent_->WaitRequests(requests + 4).size(), requests + 4);
    EXPECT_EQ(vesk::test::DescriptorsBesideTrapChannel(), descriptors);
    close_snmpd_connection();
    Snmp_FreeVarBindList(&list_);
  }
}

TEST_F(RetryTest, AnswerOnTheFirstAttemptWaitsNothing) {
  Open();
  int32_t request_id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get_Retry(list_, 1, &request_id, &response), 0);
  ASSERT_NE(response, nullptr);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
  // Compared without an earlier reading, so the count must start at zero for this test.
  EXPECT_EQ(fake::counts().sleeps, 0);
}

// The agent goes away after the first attempt and comes back, restarted,
// at another port: the reconnection after the first cycle finds it there.
TEST_F(RetryTest, AgentRestartedDuringTheSchedule) {
  Open();
  agent_->Script(Never(1));
  const int descriptors = vesk::test::DescriptorsBesideTrapChannel();
  std::unique_ptr<FakeAgent> restarted;
  // Runs at each wait, but the check on restarted lets only the first one swap the agents. The
  // open session still points at the old port, so attempts two and three fail as well.
  fake::on_sleep([&](std::int64_t) {
    if (restarted) return;
    agent_.reset();
    restarted = std::make_unique<FakeAgent>();
    // 26 instead of 25 shows which agent the answer came from.
    restarted->SetInteger(kTemp, 26);
    env_->SetAgentPort(restarted->port());
  });
  int32_t request_id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get_Retry(list_, 1, &request_id, &response), 0);
  // The hook refers to locals of this test, so it is removed before any assertion can return
  // early.
  fake::on_sleep(nullptr);
  ASSERT_NE(response, nullptr);
  ASSERT_NE(response->vb_list, nullptr);
  EXPECT_EQ(response->vb_list->value->sl_value, 26);
  Snmp_FreeSnmpPdu(response);
  const Events events = TakeEvents();
  EXPECT_EQ(Only("orv_snmp", events), Schedule(kKinds[0], 1));
  EXPECT_EQ(Opens(events), 1);
  EXPECT_EQ(fake::counts().sleeps, 2);
  ASSERT_TRUE(restarted);
  // Only the attempt after the reconnection reached the new agent.
  EXPECT_EQ(restarted->WaitRequests(1).size(), 1u);
  EXPECT_EQ(vesk::test::DescriptorsBesideTrapChannel(), descriptors);
}

// With no session open, the wrapper opens one with the remembered
// community; when the reopening after a failed cycle fails, it gives up at
// once.
TEST_F(RetryTest, OpensWithTheRememberedCommunityAndGivesUpWhenReopeningFails) {
  ASSERT_EQ(open_snmpd_connection("remembered"), 1);
  int32_t value = 1;
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&list_, STplatformAmbientTemp, 0, INTEGER_TYPE, &value), 0);
  close_snmpd_connection();
  ASSERT_EQ(fd, -1);
  TakeEvents();

  agent_->Script(Never(3));
  // The open session does not need the variable any more, so attempts two and three still go out;
  // the reopening does need it and fails.
  fake::on_sleep([](std::int64_t) { unsetenv("TARQ_HOSTNAME"); });
  int32_t request_id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get_Retry(list_, 1, &request_id, &response), -1);
  fake::on_sleep(nullptr);
  const auto seen = agent_->WaitRequests(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].community, "remembered");
  // Only leaves out the session's own NoHostName() event, which is logged under snmpmgr.
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            (Events{Helper(4, "SNMP Get failed; retrying . . ."),
                    Helper(4, "SNMP Get failed; retrying . . ."), Helper(4, "SNMP Get failed"),
                    Helper(4, "Re-opening SNMP connection after failures."),
                    vesk::test::CouldNotOpen(), Helper(4, "Failed to re-open SNMP connection.")}));
  EXPECT_EQ(fd, -1);
  // Still three requests: no second cycle was begun without a session.
  EXPECT_EQ(agent_->Requests().size(), 3u);
}

}  // namespace
