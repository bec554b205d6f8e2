// Capture of the event logger's events for tests, and helpers that make an
// allocation fail in turn.

#ifndef VESK_TESTS_LOG_CAPTURE_H
#define VESK_TESTS_LOG_CAPTURE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vesk::test {

// Event is what a test asserts of one diagnostic: level, module and text.
struct Event {
  int level;
  std::string module;
  std::string text;
  bool operator==(const Event &) const = default;
};

void PrintTo(const Event &e, std::ostream *os);

using Events = std::vector<Event>;

// TakeEvents returns the events logged since the last call (or since the
// test started) and forgets them.
Events TakeEvents();

// hex turns bytes into "30 0E 06 ..." for traces and comparisons.
std::string hex(const std::uint8_t *bytes, std::size_t n);
std::string hex(const std::vector<std::uint8_t> &bytes);
// bytes reads "30 0e 06" (any case, blanks between octets) back.
std::vector<std::uint8_t> bytes(const std::string &text);

}  // namespace vesk::test

#endif  // VESK_TESTS_LOG_CAPTURE_H
