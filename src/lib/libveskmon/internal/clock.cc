/*
 * Serves the time, poll, receive and sleep calls either from the system or from a simulated
 * counter, chosen on each call by the on flag of one process-wide state. The functions in the fake
 * namespace set that state up, and the waits and sleeps then advance its counter. Simulated
 * receives go through poll_ms, so they share its counting and its hook.
 */
#include "internal/clock.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "internal/clock_control.h"

namespace vesk::clock {
namespace {

struct Fake {
  bool on = false;
  std::int64_t now = 0;
  int real_poll_ms = 20;
  fake::Counts counts{};
  std::function<void(std::int64_t)> hook;
  std::function<int(int)> poll_hook;
  std::int64_t cut = -1;  // the next sleep ends after this long, cut short
};

Fake &state() {
  static Fake f;
  return f;
}

std::int64_t real_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t now_ms() {
  const Fake &f = state();
  return f.on ? f.now : real_now_ms();
}

int poll_ms(struct pollfd *fds, nfds_t count, int timeout_ms) {
  Fake &f = state();
  if (!f.on) return ::poll(fds, count, timeout_ms);
  ++f.counts.polls;
  if (f.poll_hook) {
    const int forced = f.poll_hook(timeout_ms);
    if (forced != fake::kProceed) return forced;
  }
  // With a time-out of 1000 and real_poll_ms at 20, this polls for 20 real milliseconds, and a
  // silent wait then adds 1000 to the counter. Ready input or an error adds nothing.
  const int real = timeout_ms < f.real_poll_ms ? timeout_ms : f.real_poll_ms;
  const int ready = ::poll(fds, count, real);
  if (ready == 0) f.now += timeout_ms;
  return ready;
}

ssize_t receive(int fd, void *buffer, std::size_t size, int flags, struct sockaddr *from,
                socklen_t *from_size, int pass_ms, Read read) {
  // On the real clock the socket's own receive time-out bounds the read, and pass_ms is not used.
  if (!state().on) return read(fd, buffer, size, flags, from, from_size);
  pollfd watch = {fd, POLLIN, 0};
  const int ready = poll_ms(&watch, 1, pass_ms);
  if (ready == -1) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  // MSG_DONTWAIT keeps the read from blocking in real time if the input is gone after the poll.
  return read(fd, buffer, size, flags | MSG_DONTWAIT, from, from_size);
}

int sleep_ms(std::int64_t ms) {
  Fake &f = state();
  if (ms < 0) ms = 0;
  if (f.on) {
    ++f.counts.sleeps;
    f.counts.slept_ms += ms;
    // Runs before cut is looked at, so a cut set by the hook applies to this very sleep.
    if (f.hook) f.hook(ms);
    if (f.cut >= 0 && f.cut < ms) {
      // The full length was counted above, so the unslept part comes off: a 500 ms sleep cut at
      // 200 counts 500 - 300 = 200.
      f.counts.slept_ms -= ms - f.cut;
      f.now += f.cut;
      f.cut = -1;
      errno = EINTR;
      return -1;
    }
    f.cut = -1;
    f.now += ms;
    return 0;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  const int rc = clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  if (rc == 0) return 0;
  // clock_nanosleep returns the error number instead of setting errno.
  errno = rc;
  return -1;
}

namespace fake {

void enable(std::int64_t start_ms, int real_poll_ms) {
  Fake &f = state();
  f.on = true;
  f.now = start_ms;
  f.real_poll_ms = real_poll_ms;
  f.counts = {};
  f.cut = -1;
}

// The hooks go here, not in enable, so hooks set before enable stay in force. The counts stay
// readable until the next enable.
void disable() {
  Fake &f = state();
  f.on = false;
  f.hook = nullptr;
  f.poll_hook = nullptr;
  f.cut = -1;
}

bool enabled() { return state().on; }

void advance(std::int64_t ms) { state().now += ms; }

Counts counts() { return state().counts; }

void on_sleep(std::function<void(std::int64_t)> hook) { state().hook = std::move(hook); }

void on_poll(std::function<int(int)> hook) { state().poll_hook = std::move(hook); }
void cut_next_sleep(std::int64_t after_ms) { state().cut = after_ms; }

}  // namespace fake
}  // namespace vesk::clock
