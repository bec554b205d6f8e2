// Test driver: turns the allocation seam on before anything allocates,
// captures every event of the logger, and checks after each test that it
// left nothing allocated.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/seam_control.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "tolk.h"

namespace vesk::test {

// This is built by a dynamic initialiser, so a namespace-scope object of another file must not
// read it while it is itself being initialised; inside a running test it is ready.
const std::string kNoMemory = std::strerror(ENOMEM);

namespace {

struct Captured {
  std::mutex lock;
  Events events;
};

// The function-local static is built on first use, under the language's own guard, so an event
// that arrives early or from another thread still finds a constructed buffer.
Captured &captured() {
  static Captured c;
  return c;
}

// Threads may log at the same time, so the append happens under the lock. The context pointer and
// the line number are dropped, which is why tests compare level, module and text alone.
void sink(void *, int level, const char *module, int, const char *text) {
  Captured &c = captured();
  std::lock_guard<std::mutex> hold(c.lock);
  c.events.push_back({level, module, text});
}

class LeakCheck : public testing::EmptyTestEventListener {
  long live_at_start_ = 0;
  void OnTestStart(const testing::TestInfo &) override {
    seam::disarm();
    TakeEvents();
    // The baseline is read last, after leftover events of an earlier test have been released. A
    // test that starts at 12 live blocks and ends at 14 is reported as leaving 2.
    live_at_start_ = seam::live();
  }
  void OnTestEnd(const testing::TestInfo &info) override {
    seam::disarm();
    const long live = seam::live();
    if (live != live_at_start_) {
      std::fprintf(stderr, "%s.%s left %ld blocks allocated\n", info.test_suite_name(),
                   info.name(), live - live_at_start_);
      ADD_FAILURE() << "test left " << live - live_at_start_ << " blocks allocated";
    }
  }
};

}  // namespace

// googletest finds this overload when it prints an Event in a failed comparison. Newlines are
// written as \n so that each event stays on one line.
void PrintTo(const Event &e, std::ostream *os) {
  *os << "{" << e.level << ", \"" << e.module << "\", \"";
  for (char ch : e.text) {
    if (ch == '\n')
      *os << "\\n";
    else
      *os << ch;
  }
  *os << "\"}";
}

// The swap empties the shared buffer while the lock is held, so each event is handed out once and
// a second call straight afterwards gives an empty list.
Events TakeEvents() {
  Captured &c = captured();
  std::lock_guard<std::mutex> hold(c.lock);
  Events out;
  out.swap(c.events);
  return out;
}

std::string hex(const std::uint8_t *bytes, std::size_t n) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i != 0) out += ' ';
    out += two;
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t> &bytes) { return hex(bytes.data(), bytes.size()); }

// Two digits make one byte and white space is skipped even between them: "0A f f" gives 0x0A,
// 0xFF. Other characters are not rejected, so callers must pass hexadecimal digits and white space
// alone.
std::vector<std::uint8_t> bytes(const std::string &text) {
  std::vector<std::uint8_t> out;
  int nibbles = 0;
  unsigned value = 0;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int digit = std::isdigit(static_cast<unsigned char>(ch))
                          ? ch - '0'
                          : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    value = value * 16 + static_cast<unsigned>(digit);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

}  // namespace vesk::test

int main(int argc, char **argv) {
  vesk::seam::enable();
  tolk_set_sink(vesk::test::sink, nullptr);
  testing::InitGoogleTest(&argc, argv);
  // googletest takes ownership of the listener. It delivers end events in reverse order of
  // appending, so a failure added here still counts before the default printer reports the test's
  // result.
  testing::UnitTest::GetInstance()->listeners().Append(new vesk::test::LeakCheck);
  return RUN_ALL_TESTS();
}
