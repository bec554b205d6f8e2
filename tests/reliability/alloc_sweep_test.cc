// Every allocation of Snmp_Open, of a waiting Get and of a trap delivered
// during a wait, failed in turn and then from that one on: the call fails
// cleanly (or, where the loss of one message is all it costs, goes on),
// nothing is left allocated, no descriptor is left open, and the failure is
// reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "reliability/hostile_peers.h"
#include "reliability/peers_fixture.h"
#include "reliability/session_env.h"
#include "support/log_capture.h"
#include "support/proc_stats.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

constexpr int kRealPollMs = 20;

bool HasError(const Events &events) {
  return std::any_of(events.begin(), events.end(), [](const Event &e) { return e.level <= 3; });
}

// Sweep runs step(n, persistent) for n = 0, 1, ... with the allocation
// after the first n failing (and, persistent, every one after it), until a
// run no longer reaches the failure; step returns whether it did.
template <class Step>
long Sweep(Step step) {
  for (long n = 0; n < 400; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
    const bool fired = step(n, false);
    {
      SCOPED_TRACE("and every one after it");
      step(n, true);
    }
    if (!fired) return n;
  }
  ADD_FAILURE() << "no end of allocations";
  return -1;
}

class AllocSweep : public PeersTest {
 protected:
  void TearDown() override {
    seam::disarm();
    PeersTest::TearDown();
  }
};

TEST_F(AllocSweep, SnmpOpen) {
  MakePeers(Once);
  const long live = seam::live();
  const long fds = OpenDescriptorCount();
  const long steps = Sweep([&](long n, bool persistent) {
    TakeEvents();
    seam::fail_nth_from_now(n, persistent);
    const int rc = session_->Open();
    const bool fired = seam::fired();
    seam::disarm();
    const Events events = TakeEvents();
    if (fired) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(vesk::mgr::init, 0);
      EXPECT_TRUE(HasError(events)) << "a failure without its event";
    } else {
      EXPECT_EQ(rc, 0);
    }
    Session::CloseAll();
    EXPECT_EQ(seam::live(), live);
    return fired;
  });
  EXPECT_GT(steps, 3);
  // The daemon's ends of the channels it accepted are closed with it.
  sink_.reset();
  EXPECT_LE(OpenDescriptorCount(), fds);
}

// A waiting Get: failures while the request is built fail it at once;
// failures while its answer is taken in cost that answer, and the request
// goes out again within its time-out (the agent answers twice at most, so
// that a persistent failure ends in a time-out).
TEST_F(AllocSweep, WaitingGet) {
  // The agent outlives this body (the fixture stops it): the count is
  // shared with it.
  auto answers = std::make_shared<std::atomic<long>>(0);
  MakePeers([answers](const Request &r, long) {
    if (++*answers > 2) return std::vector<Reply>{};
    return std::vector<Reply>{{Answer(r, 3)}};
  });
  clock::fake::enable(1'000'000, kRealPollMs);
  ASSERT_EQ(session_->Open(), 0);
  Snmp_VarBind *list = Session::List();
  const long live = seam::live();
  long resent_at_most = 0;
  const long steps = Sweep([&](long n, bool persistent) -> bool {
    TakeEvents();
    *answers = 0;
    const long requests_before = agent_->requests();
    const std::int64_t start = clock::now_ms();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    seam::fail_nth_from_now(n, persistent);
    const int rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response);
    const bool fired = seam::fired();
    seam::disarm();
    const Events events = TakeEvents();
    resent_at_most = std::max(resent_at_most, agent_->requests() - requests_before - 1);
    if (rc == 0) {
      EXPECT_NE(response, nullptr);
      if (response != nullptr) {
        EXPECT_EQ(response->request_id, id);
      }
      Snmp_FreeSnmpPdu(response);
    } else {
      EXPECT_TRUE(fired);
      EXPECT_EQ(response, nullptr);
    }
    if (fired) {
      EXPECT_TRUE(HasError(events)) << "a failure without its event";
    }
    // Each answer lost to a failed allocation sends the request again a
    // second or two later, within the one time-out of the request. While
    // an answer is counted as arrived but not queued, a look for the
    // response goes on for up to six one-second passes: the first look
    // and the last one, past the deadline, take up to six seconds each.
    EXPECT_LE(clock::now_ms() - start, 6'000 + 60'000 + 6'000);
    Session::Drain();
    EXPECT_EQ(seam::live(), live);
    return fired;
  });
  Snmp_FreeVarBindList(&list);
  EXPECT_GT(steps, 5);
  std::printf("waiting Get: %ld allocations; a lost answer was sent again up to %ld times\n",
              steps, resent_at_most);
}

// A trap delivered during a wait: a failure costs the trap, never the
// session, and leaves nothing behind. The wait takes every record the
// channel holds, so each step's trap is written just before its wait.
TEST_F(AllocSweep, TrapDuringAWait) {
  const Bytes trap = TrapRecord(TrapMessage(6, 8, {{{0x2B, 6, 1}, 8}}));
  static std::atomic<int> daemon_end;
  daemon_end = -1;
  MakePeers(Once, [&](int c, long) {
    daemon_end = c;
    return true;
  });
  clock::fake::enable(1'000'000, kRealPollMs);
  ASSERT_EQ(session_->Open(), 0);
  for (int waited = 0; daemon_end == -1 && waited < 5000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(daemon_end, -1);
  static long delivered;
  delivered = 0;
  ASSERT_EQ(Snmp_SetTrapHandler([](SnmpPdu *p) {
              ++delivered;
              Snmp_FreeSnmpPdu(p);
            }),
            0);
  const long live = seam::live();
  const long steps = Sweep([&](long n, bool persistent) {
    TakeEvents();
    const long before = delivered;
    int32_t any = 0x7FFF0000;
    SnmpPdu *none = nullptr;
    WriteAll(daemon_end, trap);
    seam::fail_nth_from_now(n, persistent);
    Snmp_GetResponse(0, &any, &none);
    const bool fired = seam::fired();
    seam::disarm();
    const Events events = TakeEvents();
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(delivered - before, fired ? 0 : 1);
    if (fired) {
      EXPECT_TRUE(HasError(events)) << "a failure without its event";
    }
    EXPECT_NE(vesk::mgr::trap_fd, -1);
    EXPECT_EQ(seam::live(), live);
    return fired;
  });
  EXPECT_GT(steps, 3);
}

}  // namespace
}  // namespace vesk::test
