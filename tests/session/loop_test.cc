// The session driven from the caller's own loop (poll here), without
// signals: pipelined requests each completed through its own callback,
// duplicates and late answers dropped, attempts sent again and requests
// expired at the session's time-out (on the fake clock), traps through the
// loop with no SIGIO ever raised, and the descriptors after the trap
// channel was lost and connected again.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

// One callback's call.
struct Completion {
  int32_t id;
  int32_t answered;  // the response's identifier, or -1 without one
  int32_t code;
  std::int64_t at_ms;  // the library's clock at the call
};
std::map<void *, std::vector<Completion>> g_done;

void Record(void *arg, int32_t id, SnmpPdu *response, int32_t code) {
  g_done[arg].push_back(
      {id, response != nullptr ? response->request_id : -1, code, clock::now_ms()});
  Snmp_FreeSnmpPdu(response);
}

std::atomic<int> g_sigio{0};
void CountSigio(int) { g_sigio.fetch_add(1); }

std::vector<std::pair<int, int>> g_traps;  // generic, specific
void TakeTrap(SnmpPdu *trap) {
  g_traps.emplace_back(trap->generic_trap, trap->specific_trap);
  Snmp_FreeSnmpPdu(trap);
}

class LoopTest : public SessionTest {
 protected:
  void SetUp() override {
    g_done.clear();
    g_traps.clear();
    g_sigio = 0;
    Open();
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysDescr", 0), 0);
    // From here every SIGIO of the process is counted: by this handler, or
    // by the library's own once a new trap connection installs it again.
    signals_before_ = mgr::input_signals.load();
    struct sigaction counting = {};
    counting.sa_handler = CountSigio;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(sigaction(SIGIO, &counting, &saved_), 0);
  }
  void TearDown() override {
    sigaction(SIGIO, &saved_, nullptr);
    clock::fake::disable();
    Snmp_FreeVarBindList(&list_);
    SessionTest::TearDown();
  }

  void Setup(int attempt_ms = 0) {
    info_ = {};
    info_.attempt_ms = attempt_ms;
    ASSERT_EQ(Snmp_LoopSetup(&info_), 0);
    EXPECT_EQ(info_.agent_fd, fd);
    EXPECT_EQ(info_.trap_fd, mgr::trap_fd);
    EXPECT_EQ(info_.timeout_ms, -1);
  }

  // Send sends a Get with the callback Record(arg).
  int32_t Send(void *arg) {
    int32_t id = 0;
    EXPECT_EQ(Snmp_SendAsync(GET_REQUEST_TYPE, list_, Record, arg, &id), 0);
    return id;
  }

  // Turn waits (on the real clock, at most max_ms) for input on the
  // descriptors the loop gave, or its deadline, and processes.
  void Turn(int max_ms = 200) {
    pollfd fds[2] = {{info_.agent_fd, POLLIN, 0}, {info_.trap_fd, POLLIN, 0}};
    const int wait = info_.timeout_ms < 0 ? max_ms : std::min(info_.timeout_ms, max_ms);
    poll(fds, info_.trap_fd == -1 ? 1 : 2, wait);
    ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  }
  // TurnUntil turns until done() holds, for at most 3 s.
  template <class Done>
  void TurnUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done() && std::chrono::steady_clock::now() < end) Turn();
    ASSERT_TRUE(done());
  }

  int Signals() const { return g_sigio.load() + mgr::input_signals.load() - signals_before_; }

  Snmp_VarBind *list_ = nullptr;
  int signals_before_ = 0;
  Snmp_LoopInfo info_{};
  struct sigaction saved_ = {};
};

// 64 requests in flight at once, each answered to its own callback, once;
// nothing left in the queue; no signal.
TEST_F(LoopTest, PipelinedRequestsEachReachTheirOwnCallback) {
  Setup();
  int args[64];
  std::map<void *, int32_t> sent;
  for (int &a : args) sent[&a] = Send(&a);
  EXPECT_GE(info_.timeout_ms, -1);
  TurnUntil([&] { return g_done.size() == 64; });
  for (auto &[arg, id] : sent) {
    ASSERT_EQ(g_done[arg].size(), 1u);
    EXPECT_EQ(g_done[arg][0].id, id);
    EXPECT_EQ(g_done[arg][0].answered, id);
    EXPECT_EQ(g_done[arg][0].code, 0);
  }
  EXPECT_EQ(agent_->WaitRequests(64).size(), 64u);
  EXPECT_EQ(info_.timeout_ms, -1);  // nothing in flight
  EXPECT_EQ(mgr::pduQ.length, 0);
  EXPECT_EQ(Signals(), 0);
}

// An answer sent twice, a late answer to an attempt already answered, and
// an unsolicited repeat: each callback is called once, the rest is dropped
// (not queued), each with its debug event.
TEST_F(LoopTest, DuplicateAndLateAnswersAreDropped) {
  Setup(100);
  agent_->Script({FakeAgent::Twice(), FakeAgent::Late(300)});
  int twice = 0, late = 0;
  const int32_t first = Send(&twice);
  const int32_t second = Send(&late);
  // The late request's second attempt (100 ms on) is answered at once; its
  // first answer comes 200 ms after that.
  TurnUntil([&] { return g_done.size() == 2; });
  TurnUntil([&] { return agent_->Requests().size() == 3; });
  agent_->SendResponse(first);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) Turn(50);
  ASSERT_EQ(g_done[&twice].size(), 1u);
  EXPECT_EQ(g_done[&twice][0].answered, first);
  ASSERT_EQ(g_done[&late].size(), 1u);
  EXPECT_EQ(g_done[&late][0].answered, second);
  EXPECT_EQ(mgr::pduQ.length, 0);
  const std::string dropped_first =
      "libveskmon:Snmp_LoopProcess:answer to request " + std::to_string(first) +
      " dropped: it had its answer";
  const std::string dropped_second =
      "libveskmon:Snmp_LoopProcess:answer to request " + std::to_string(second) +
      " dropped: it had its answer";
  Events dropped;
  for (const Event &e : EventsOf(TakeEvents(), "snmpmgr"))
    if (e.text.find("dropped") != std::string::npos) dropped.push_back(e);
  // The duplicate, the unsolicited one and the late first answer (these
  // two in either order).
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0], E(7, dropped_first));
  const Events rest(dropped.begin() + 1, dropped.end());
  EXPECT_TRUE((rest == Events{E(7, dropped_first), E(7, dropped_second)}) ||
              (rest == Events{E(7, dropped_second), E(7, dropped_first)}))
      << testing::PrintToString(rest);
}

// An agent that drops answers: the request goes out again after each
// attempt (1 s), is answered on its third; another one that is never
// answered fails with code 12 at the session's time-out (60 s on the fake
// clock, counted from its first sending), after 60 attempts.
TEST_F(LoopTest, AttemptsAreSentAgainAndUnansweredRequestsExpire) {
  clock::fake::enable();
  std::vector<FakeAgent::Behaviour> script = {FakeAgent::Never(), FakeAgent::Never()};
  Setup();
  const std::int64_t start = clock::now_ms();
  agent_->Script(script);
  int resent = 0;
  const int32_t id = Send(&resent);
  EXPECT_EQ(info_.timeout_ms, -1);  // not refreshed by a send
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  EXPECT_EQ(info_.timeout_ms, 1000);
  for (int attempt = 1; attempt < 3; ++attempt) {
    agent_->WaitRequests(static_cast<std::size_t>(attempt));
    clock::fake::advance(info_.timeout_ms);
    ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  }
  TurnUntil([&] { return !g_done[&resent].empty(); });
  ASSERT_EQ(g_done[&resent].size(), 1u);
  EXPECT_EQ(g_done[&resent][0].answered, id);
  const std::vector<SeenRequest> seen = agent_->WaitRequests(3);
  ASSERT_EQ(seen.size(), 3u);
  for (const SeenRequest &r : seen) EXPECT_EQ(r.request_id, id);

  agent_->Script(std::vector<FakeAgent::Behaviour>(60, FakeAgent::Never()));
  TakeEvents();
  int expires = 0;
  const std::int64_t sent_at = clock::now_ms();
  const int32_t lost = Send(&expires);
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  for (int turns = 0; g_done[&expires].empty() && turns < 100; ++turns) {
    ASSERT_GT(info_.timeout_ms, 0);
    clock::fake::advance(info_.timeout_ms);
    ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  }
  ASSERT_EQ(g_done[&expires].size(), 1u);
  EXPECT_EQ(g_done[&expires][0].id, lost);
  EXPECT_EQ(g_done[&expires][0].answered, -1);
  EXPECT_EQ(g_done[&expires][0].code, SNMP_ERR_NO_RESPONSE);
  EXPECT_EQ(g_done[&expires][0].at_ms - sent_at, 60'000);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            (Events{E(4, "libveskmon:Snmp_LoopProcess:error no response")}));
  EXPECT_EQ(agent_->WaitRequests(3 + 60).size(), 3u + 60u);
  EXPECT_EQ(info_.timeout_ms, -1);
  EXPECT_GE(clock::now_ms() - start, 62'000);
  EXPECT_EQ(Signals(), 0);
}

// Traps come through the loop, every record of a burst to the handler, and
// answers between them, with no SIGIO; a burst longer than one call takes
// asks to be called again at once; then the daemon's end goes: the
// channel is connected again, the loop's descriptors follow, and traps on
// the new connection come through too, still without a signal. When the
// daemon is gone altogether the loop has no trap channel and a deadline
// for its retry; once the daemon is back the retry connects it.
TEST_F(LoopTest, TrapsComeThroughTheLoopWithoutSignalsAcrossReconnections) {
  ASSERT_EQ(Snmp_SetTrapHandler(TakeTrap), 0);
  Setup();
  std::vector<std::uint8_t> burst;
  for (int specific = 1; specific <= 3; ++specific) {
    const auto record = TrapRecord(TrapMessage(6, specific, "1.3.6.1.2.1.1.3.0", specific));
    burst.insert(burst.end(), record.begin(), record.end());
  }
  WriteAllBytes(trap_server_, burst);
  int answered = 0;
  Send(&answered);
  TurnUntil([&] { return g_traps.size() == 3 && g_done.size() == 1; });
  EXPECT_EQ(g_traps, (std::vector<std::pair<int, int>>{{6, 1}, {6, 2}, {6, 3}}));

  // More than one call takes: the deadline says to come back at once.
  burst.clear();
  const auto record = TrapRecord(TrapMessage(6, 9, "1.3.6.1.2.1.1.3.0", 9));
  while (burst.size() < 80 * 1024) burst.insert(burst.end(), record.begin(), record.end());
  const std::size_t records = burst.size() / record.size();
  WriteAllBytes(trap_server_, burst);
  pollfd ready = {info_.trap_fd, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 3000), 1);
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  EXPECT_LT(g_traps.size(), 3 + records);
  EXPECT_EQ(info_.timeout_ms, 0);
  TurnUntil([&] { return g_traps.size() == 3 + records; });
  EXPECT_EQ(info_.timeout_ms, -1);
  g_traps.resize(3);

  // The daemon's end closes; the loop reconnects at once.
  const int old_channel = info_.trap_fd;
  close(trap_server_);
  trap_server_ = -1;
  TakeEvents();
  TurnUntil([&] {
    if (trap_server_ < 0) trap_server_ = listener_->Accept(0);
    return trap_server_ >= 0;
  });
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  EXPECT_EQ(info_.trap_fd, mgr::trap_fd);
  EXPECT_EQ(info_.trap_fd, old_channel);  // the number is kept
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            (Events{E(3, "read trap_fd " + std::to_string(old_channel) +
                             " failed; returned 0; end of stream"),
                    E(3, "libveskmon:snmp_Receive_Trap:addr read failed")}));
  WriteAllBytes(trap_server_, TrapRecord(TrapMessage(6, 4, "1.3.6.1.2.1.1.3.0", 4)));
  TurnUntil([&] { return g_traps.size() == 4; });
  EXPECT_EQ(g_traps.back(), std::make_pair(6, 4));

  // The daemon goes: no channel, and a deadline for the retry.
  clock::fake::enable();
  listener_->Stop();
  close(trap_server_);
  trap_server_ = -1;
  TurnUntil([&] { return info_.trap_fd == -1; });
  EXPECT_TRUE(mgr::trap_channel_lost);
  EXPECT_EQ(info_.timeout_ms, 1000);
  TakeEvents();
  listener_ = std::make_unique<TrapListener>(trap_path_);
  ASSERT_TRUE(listener_->ok());
  clock::fake::advance(info_.timeout_ms);
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  EXPECT_NE(info_.trap_fd, -1);
  EXPECT_EQ(info_.trap_fd, mgr::trap_fd);
  EXPECT_EQ(info_.timeout_ms, -1);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            (Events{E(6, "snmp_retryTrapIO: trap channel to " + trap_path_ +
                             " connected again")}));
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  WriteAllBytes(trap_server_, TrapRecord(TrapMessage(6, 5, "1.3.6.1.2.1.1.3.0", 5)));
  TurnUntil([&] { return g_traps.size() == 5; });
  EXPECT_EQ(Signals(), 0);
}

// A waiting request that reads a callback's answer leaves it to the
// callback (not to the queue); a request sent without a callback is taken
// by identifier with Snmp_GetResponse, as one sent without waiting is.
TEST_F(LoopTest, WaitingRequestsAndRequestsWithoutCallbackShareTheSession) {
  Setup();
  agent_->Script({FakeAgent::Late(50), FakeAgent::Late(300)});
  int looped = 0;
  const int32_t first = Send(&looped);
  int32_t waited = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list_, SNMP_WAIT_FLAG, &waited, &response), 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, waited);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(mgr::pduQ.length, 0);
  EXPECT_TRUE(g_done.empty());  // callbacks come from the loop only
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  ASSERT_EQ(g_done[&looped].size(), 1u);
  EXPECT_EQ(g_done[&looped][0].answered, first);

  int32_t plain = 0;
  ASSERT_EQ(Snmp_SendAsync(GET_REQUEST_TYPE, list_, nullptr, nullptr, &plain), 0);
  ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
  EXPECT_EQ(info_.timeout_ms, -1);  // not resent, nothing to expire
  int32_t asked = plain;
  ASSERT_EQ(Snmp_GetResponse(SNMP_WAIT_FLAG, &asked, &response), 0);
  EXPECT_EQ(response->request_id, plain);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(g_done.size(), 1u);
  EXPECT_EQ(Signals(), 0);
}

// A callback may send the next request; the session closing with requests
// in flight fails each with code 9, from Snmp_Close; the calls refuse
// without a session.
TEST_F(LoopTest, CallbacksChainAndAClosingSessionFailsWhatIsInFlight) {
  Setup();
  static int chained = 0;
  static Snmp_VarBind *list = nullptr;
  list = list_;
  chained = 0;
  auto next = [](void *arg, int32_t id, SnmpPdu *response, int32_t code) {
    Record(arg, id, response, code);
    int32_t more = 0;
    if (++chained < 5) Snmp_SendAsync(GET_NEXT_REQUEST_TYPE, list, +[](void *a, int32_t i, SnmpPdu *r, int32_t c) { Record(a, i, r, c); }, &chained, &more);
  };
  int first = 0;
  int32_t id = 0;
  ASSERT_EQ(Snmp_SendAsync(GET_REQUEST_TYPE, list_, next, &first, &id), 0);
  TurnUntil([&] { return g_done[&first].size() == 1 && g_done[&chained].size() == 1; });

  agent_->Script({FakeAgent::Never(), FakeAgent::Never()});
  int a = 0, b = 0;
  const int32_t ida = Send(&a);
  const int32_t idb = Send(&b);
  agent_->WaitRequests(4);
  Snmp_Close();
  ASSERT_EQ(g_done[&a].size(), 1u);
  EXPECT_EQ(g_done[&a][0].id, ida);
  EXPECT_EQ(g_done[&a][0].code, SNMP_ERR_NOT_INITIALIZED);
  ASSERT_EQ(g_done[&b].size(), 1u);
  EXPECT_EQ(g_done[&b][0].id, idb);
  EXPECT_EQ(g_done[&b][0].code, SNMP_ERR_NOT_INITIALIZED);
  TakeEvents();
  EXPECT_EQ(Snmp_LoopProcess(&info_), -1);
  EXPECT_EQ(Snmp_SendAsync(GET_REQUEST_TYPE, list_, Record, &a, &id), -1);
  EXPECT_EQ(snmp_errno, SNMP_ERR_NOT_INITIALIZED);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            (Events{E(3, "libveskmon:Snmp_LoopProcess:library not initialized properly"),
                    E(3, "libveskmon:Snmp_SendAsync:library not initialized properly")}));
}

// Every allocation of a request sent with a callback, and of its answer's
// delivery, fails in turn. On the sending side the call fails with its
// code and nothing is sent; on the answer's side the callback still comes,
// once: with the answer (the attempt sent again after an undecodable one),
// with code 3 (the record could not be made) or with code 12 (time up).
// Nothing is ever left allocated.
TEST_F(LoopTest, EveryAllocationOfACallbacksRequestFailsInTurn) {
  int sending_side = 0, answer_side = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    clock::fake::enable();
    Setup();
    g_done.clear();
    const std::size_t sent_before = agent_->Requests().size();
    const long live_before = seam::live();
    TakeEvents();
    seam::fail_nth_from_now(n);
    int arg = 0;
    int32_t id = 0;
    const int result = Snmp_SendAsync(GET_REQUEST_TYPE, list_, Record, &arg, &id);
    if (result == 0) {
      ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
    }
    // An answer to each sending comes at once; once it has been taken in,
    // the attempt's time passes in logical time only.
    bool sent = true;
    for (int turn = 0; result == 0 && g_done[&arg].empty() && turn < 100; ++turn) {
      pollfd answer = {info_.agent_fd, POLLIN, 0};
      sent = poll(&answer, 1, sent ? 2000 : 0) == 0;
      if (sent) clock::fake::advance(info_.timeout_ms);
      ASSERT_EQ(Snmp_LoopProcess(&info_), 0);
    }
    const bool fired = seam::fired();
    seam::disarm();
    const Events own = EventsOf(TakeEvents(), "snmpmgr");
    if (result == -1) {
      ++sending_side;
      ASSERT_FALSE(own.empty());
      EXPECT_TRUE(own.back() == E(3, "libveskmon:Snmp_SendAsync:memory allocation error") ||
                  own.back() == E(3, "libveskmon:snmp_IO:memory allocation error") ||
                  own.back() == E(3, "libveskmon:snmp_IO:SNMP internal library error") ||
                  own.back() == E(3, "libveskmon:snmp_IO:error auth"))
          << testing::PrintToString(own);
      EXPECT_EQ(agent_->WaitRequests(sent_before + 1, 20).size(), sent_before) << "not sent";
      EXPECT_TRUE(g_done[&arg].empty());
    } else {
      ASSERT_EQ(g_done[&arg].size(), 1u);
      const int32_t code = g_done[&arg][0].code;
      EXPECT_TRUE(code == 0 || code == SNMP_ERR_MEMORY || code == SNMP_ERR_NO_RESPONSE) << code;
      if (fired) ++answer_side;
    }
    EXPECT_EQ(seam::live(), live_before);
    if (!fired) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(g_done[&arg][0].code, 0);
      break;
    }
    ASSERT_LT(n, 200);
  }
  EXPECT_GT(sending_side, 5);
  EXPECT_GT(answer_side, 3);
}

}  // namespace
}  // namespace vesk::test
