// The event-logger stand-in: an event is kept whole across threads, long
// texts are not cut, and the destination setting is obeyed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "tolk.h"

namespace {

using vesk::test::Event;
using vesk::test::TakeEvents;

TEST(Tolk, PairsFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string module = "module" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // The thread number travels as the level and in the module, and again in the text below,
        // so a lock call paired with another thread's text shows up as a mismatch.
        logger_mt_lock(t, module.c_str(), i);
        logger_locked_event("thread %d event %d\n", t, i);
      }
    });
  }
  for (auto &th : threads) th.join();
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  // next[t] is the event number expected from thread t. Threads may interleave freely, but the 500
  // events of each one must come in order, and 8 * 500 = 4000 in all.
  std::vector<int> next(kThreads, 0);
  for (const Event &e : events) {
    ASSERT_GE(e.level, 0);
    ASSERT_LT(e.level, kThreads);
    const int i = next[static_cast<size_t>(e.level)]++;
    ASSERT_EQ(e.module, "module" + std::to_string(e.level));
    ASSERT_EQ(e.text, "thread " + std::to_string(e.level) + " event " + std::to_string(i) + "\n");
  }
}

TEST(Tolk, LongTextsArriveWhole) {
  const std::string long_text(5000, 'q');
  logger_mt_lock(7, "tolk_test", __LINE__);
  logger_locked_event("<%s>", long_text.c_str());
  // The expected text has 5002 characters, the two brackets included, and carries no newline
  // because the format has none.
  EXPECT_EQ(TakeEvents(), (vesk::test::Events{{7, "tolk_test", "<" + long_text + ">"}}));
}

// In a child without the test sink, TOLK_LOG chooses where events go.
std::string log_in_child(const char *setting, bool capture_stderr) {
  char path[] = "/tmp/tolk_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child inherits the test sink through fork, so it is removed here; otherwise the event
    // would land in the child's copy of the buffer.
    tolk_set_sink(nullptr, nullptr);
    const std::string value = setting == nullptr ? path : setting;
    setenv("TOLK_LOG", value.c_str(), 1);
    // Standard error goes to the same temporary file, so the parent reads one place whichever
    // destination the setting chose.
    if (capture_stderr) dup2(fd, 2);
    logger_mt_lock(4, "tolk_test", 42);
    logger_locked_event("warning %d%%", 99);
    // _exit skips the exit handlers and stream flushing that belong to the parent's test run.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(Tolk, DestinationSetting) {
  const std::string to_file = log_in_child(nullptr, false);
  EXPECT_NE(to_file.find("tolk_test:42 <4> warning 99%\n"), std::string::npos) << to_file;
  const std::string to_stderr = log_in_child("stderr", true);
  EXPECT_NE(to_stderr.find("tolk_test:42 <4> warning 99%\n"), std::string::npos) << to_stderr;
  // With stderr captured as well, an empty file shows that "off" did not fall back to standard
  // error.
  EXPECT_EQ(log_in_child("off", true), "");
}

}  // namespace
