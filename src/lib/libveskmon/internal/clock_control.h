// Test control of the time seam (see clock.h). Not exported from the shared
// libraries: tests link their static builds.

#ifndef VESK_INTERNAL_CLOCK_CONTROL_H
#define VESK_INTERNAL_CLOCK_CONTROL_H

#include <cstdint>
#include <functional>

namespace vesk::clock::fake {

// enable switches to the fake clock, starting at start_ms; real_poll_ms is
// the longest real time one wait for input polls before its whole time-out
// is counted as passed.
void enable(std::int64_t start_ms = 1'000'000, int real_poll_ms = 20);
// disable returns to the real clock.
void disable();
bool enabled();
// advance moves the fake clock forward.
void advance(std::int64_t ms);

// Counters of what went through the seam since enable().
struct Counts {
  long sleeps;          // sleep_ms calls
  std::int64_t slept_ms;  // their total length
  long polls;           // poll_ms calls
};
Counts counts();

// on_sleep, when set, is called with the length of every sleep before the
// clock advances (tests use it to act at a logical moment, for example to
// restart an agent during a retry schedule).
void on_sleep(std::function<void(std::int64_t)> hook);

// on_poll, when set, is called with the time-out of every wait for input
// before it polls. It returns kProceed for the wait to go on as usual, or
// the wait's result (setting errno for -1): a test sends a datagram at a
// logical moment, or makes a signal cut the wait short after advancing the
// clock.
inline constexpr int kProceed = -2;
void on_poll(std::function<int(int timeout_ms)> hook);

// cut_next_sleep makes the next sleep (also the one whose on_sleep hook
// calls it) end after after_ms, as a signal would: the clock advances by
// after_ms only, slept_ms counts what passed, and the sleep fails with
// EINTR. A sleep no longer than after_ms is not cut, and the cut is gone.
void cut_next_sleep(std::int64_t after_ms);

}  // namespace vesk::clock::fake

#endif  // VESK_INTERNAL_CLOCK_CONTROL_H
