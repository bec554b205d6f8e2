// The helpers from several threads at once: the first accessors of eight
// threads open one session between them (one user, not eight), and each
// reads its own object while another thread's request waits for a late
// answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers_support.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/fake_agent.h"
#include "veskmon.h"

namespace {

using vesk::test::Dotted;
using vesk::test::FakeAgent;
using vesk::test::SessionEnv;

constexpr int kThreads = 8;

class HelperThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.ok());
    unsetenv("VESK_COMMUNITY");
    env_ = std::make_unique<SessionEnv>(agent_.port());
    for (int i = 0; i < kThreads; ++i) agent_.SetInteger(Dotted(IDprocStateGenNum, i), 100 + i);
  }
  void TearDown() override { env_.reset(); }

  FakeAgent agent_;
  std::unique_ptr<SessionEnv> env_;
};

TEST_F(HelperThreadsTest, ThreadsShareOneLazySessionAndEachGetsItsOwnValue) {
  // The first request is answered a second late: the others go out and
  // come back meanwhile.
  agent_.Script({FakeAgent::Late(1000)});
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&right, t] {
      for (int round = 0; round < 20; ++round) {
        int32_t value = -1;
        if (get_mib_int(STprocStateGenNum, t, &value) == 1 && value == 100 + t) ++right;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(right, kThreads * 20);
  EXPECT_EQ(vesk::mgr::init, 1) << "one session for every thread";
  const auto seen = agent_.WaitRequests(kThreads * 20);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * 20));
}

}  // namespace
