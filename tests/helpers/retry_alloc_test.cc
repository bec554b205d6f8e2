// Every allocation under the retry wrappers, failed in turn and then from
// that one on, through a whole schedule: the wrapper opens the session to
// a silent agent, its first cycle of three attempts times out, and the
// reconnection finds the agent answering at another port. A failure while
// opening or reopening ends the call (-1); one while a request is built
// costs that attempt and the next one answers; one while the answer is
// decoded costs that answer and the session sends the request again. With
// every later allocation failing too, the call ends -1. Each step asserts
// the result, the wrappers' own events exactly, the failure's event, the
// session's state and that nothing is left allocated.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "helpers_support.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/fake_agent.h"
#include "veskmon.h"

namespace {

using vesk::test::CouldNotOpen;
using vesk::test::Dotted;
using vesk::test::Event;
using vesk::test::Events;
using vesk::test::FakeAgent;
using vesk::test::Helper;
using vesk::test::Only;
using vesk::test::SessionEnv;
using vesk::test::TakeEvents;
namespace fake = vesk::clock::fake;
namespace seam = vesk::seam;

const std::string kTemp = Dotted(IDplatformAmbientTemp, 0);
constexpr int kAnswerPollMs = 20;

using Retry = int (*)(Snmp_VarBind *, int, int32_t *, SnmpPdu **);

struct Kind {
  const char *what;
  Retry retry;
  const char *retrying;
  const char *failed;
};
const Kind kKinds[] = {
    {"Get", Snmp_Get_Retry, "SNMP Get failed; retrying . . .", "SNMP Get failed"},
    {"Set", Snmp_Set_Retry, "SNMP Set failed; retrying . . .", "SNMP Set failed; "},
};

// Where in the schedule an allocation lies.
enum class Phase { kOpen, kFirstCycle, kReopen, kBuild, kDecode };

const char *Name(Phase p) {
  switch (p) {
    case Phase::kOpen: return "the opening";
    case Phase::kFirstCycle: return "a request of the first cycle";
    case Phase::kReopen: return "the reopening";
    case Phase::kBuild: return "the answered request";
    case Phase::kDecode: return "the answer";
  }
  return "?";
}

// The wrapper's own events for a single failure in each phase.
Events Expected(const Kind &k, Phase p) {
  const Events cycle = {Helper(4, k.retrying), Helper(4, k.retrying), Helper(4, k.failed),
                        Helper(4, "Re-opening SNMP connection after failures.")};
  Events out;
  switch (p) {
    case Phase::kOpen:
      return {CouldNotOpen(), Helper(4, "Failed to open SNMP connection.")};
    case Phase::kFirstCycle:
    case Phase::kDecode:
      return cycle;
    case Phase::kReopen:
      out = cycle;
      out.push_back(CouldNotOpen());
      out.push_back(Helper(4, "Failed to re-open SNMP connection."));
      return out;
    case Phase::kBuild:
      out = cycle;
      out.push_back(Helper(4, k.retrying));
      return out;
  }
  return out;
}

bool FailureReported(const Events &events) {
  return std::any_of(events.begin(), events.end(),
                     [](const Event &e) { return e.level <= 3 && e.module != "orv_snmp"; });
}

class RetryAlloc : public testing::Test {
 protected:
  void SetUp() override {
    silent_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(silent_, reinterpret_cast<sockaddr *>(&a), &length), 0);
    silent_port_ = ntohs(a.sin_port);
    env_ = std::make_unique<SessionEnv>(silent_port_);
    // Waits on the silent agent's session pass at once: nothing comes. The
    // answering agent has 20 ms of real time in each wait, so that a loaded
    // machine's agent is not taken for a silent one.
    fake::enable(1'000'000, kAnswerPollMs);
    fake::on_poll([this](int ms) {
      if (ntohs(Sin.sin_port) != silent_port_) return fake::kProceed;
      fake::advance(ms);
      return 0;
    });
    ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    int32_t value = 25;
    ASSERT_EQ(Snmp_MakeVarBindWithValue(&list_, STplatformAmbientTemp, 0, INTEGER_TYPE, &value),
              0);
    // What the phases allocate: an opening, and an unanswered request.
    close_snmpd_connection();
    long before = seam::total();
    ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    opening_ = seam::total() - before;
    before = seam::total();
    int32_t id = 0;
    SnmpPdu *none = nullptr;
    EXPECT_EQ(Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &none), -1);
    request_ = seam::total() - before;
    close_snmpd_connection();
    Drain();
    TakeEvents();
  }
  void TearDown() override {
    fake::disable();
    if (list_ != nullptr) Snmp_FreeVarBindList(&list_);
    env_.reset();
    close(silent_);
  }

  Phase PhaseOf(long n) const {
    if (n < opening_) return Phase::kOpen;
    if (n < opening_ + 3 * request_) return Phase::kFirstCycle;
    if (n < 2 * opening_ + 3 * request_) return Phase::kReopen;
    if (n < 2 * opening_ + 4 * request_) return Phase::kBuild;
    return Phase::kDecode;
  }

  void Drain() {
    char buffer[2048];
    while (recv(silent_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  // Step runs the wrapper with the session closed and its allocation after
  // the first n failing (n < 0: none); returns whether the failure fired.
  bool Step(const Kind &k, long n, bool persistent) {
    FakeAgent agent;
    EXPECT_TRUE(agent.ok());
    agent.SetInteger(kTemp, 25);
    // With every allocation failing, a lost answer must not come again,
    // or the session would send its request for as long as it is answered.
    if (persistent) agent.Script({FakeAgent::Answer(), FakeAgent::Never(), FakeAgent::Never()});
    env_->SetAgentPort(silent_port_);
    // The agent is found at its port by the reconnection.
    fake::on_sleep([&](std::int64_t) { env_->SetAgentPort(agent.port()); });
    const long live = seam::live();
    TakeEvents();
    if (n >= 0) seam::fail_nth_from_now(n, persistent);
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    const int rc = k.retry(list_, SNMP_WAIT_FLAG, &id, &response);
    const bool fired = seam::fired();
    seam::disarm();
    fake::on_sleep(nullptr);
    const Events events = TakeEvents();
    const Events own = Only("orv_snmp", events);

    if (!fired) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(own, Expected(k, Phase::kDecode));
    } else if (persistent) {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(!own.empty() && (own.back() == Helper(4, "Failed to open SNMP connection.") ||
                                   own.back() == Helper(4, "Failed to re-open SNMP connection.")))
          << testing::PrintToString(own);
      EXPECT_TRUE(FailureReported(events)) << testing::PrintToString(events);
    } else {
      const Phase phase = PhaseOf(n);
      SCOPED_TRACE(Name(phase));
      const bool ends = phase == Phase::kOpen || phase == Phase::kReopen;
      EXPECT_EQ(rc, ends ? -1 : 0);
      EXPECT_EQ(own, Expected(k, phase));
      EXPECT_TRUE(FailureReported(events)) << testing::PrintToString(events);
      // The answered agent saw one request, or two when an answer was lost.
      const std::size_t seen = ends ? 0 : phase == Phase::kDecode ? 2 : 1;
      EXPECT_EQ(agent.WaitRequests(seen).size(), seen);
    }
    if (rc == 0) {
      EXPECT_NE(fd, -1);
      EXPECT_EQ(vesk::mgr::init, 1);
      EXPECT_NE(response, nullptr);
      if (response != nullptr) {
        EXPECT_EQ(response->request_id, id);
        EXPECT_NE(response->vb_list, nullptr);
        if (response->vb_list != nullptr) {
          EXPECT_EQ(response->vb_list->value->sl_value, 25);
        }
      }
    } else {
      EXPECT_EQ(response, nullptr);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(vesk::mgr::init, 0);
    }
    Snmp_FreeSnmpPdu(response);
    close_snmpd_connection();
    vesk::mgr::empty_queue();
    EXPECT_EQ(seam::live(), live) << "left allocated";
    Drain();
    return fired;
  }

  int silent_ = -1;
  std::uint16_t silent_port_ = 0;
  std::unique_ptr<SessionEnv> env_;
  Snmp_VarBind *list_ = nullptr;
  long opening_ = 0;
  long request_ = 0;
};

TEST_F(RetryAlloc, EveryAllocationOfTheSchedule) {
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.what);
    const long before = seam::total();
    ASSERT_FALSE(Step(k, -1, false));
    const long total = seam::total() - before;
    // Two openings and four requests, and the answer's decoding.
    EXPECT_GT(total, 2 * opening_ + 4 * request_);
    long n = 0;
    for (; n < total + 1; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
      const bool fired = Step(k, n, false);
      {
        SCOPED_TRACE("and every one after it");
        Step(k, n, true);
      }
      if (!fired) break;
    }
    EXPECT_EQ(n, total) << "a failure changed how much the schedule allocates";
    std::printf("%s: %ld allocations (openings of %ld, requests of %ld)\n", k.what, total,
                opening_, request_);
  }
}

}  // namespace
