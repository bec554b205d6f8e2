// The session lock's slow paths (see lock.h): the spin and the sleep on
// the word when another thread holds it, the wake-ups made once it is
// released, and the condition variable of a close that waits for the
// other threads' waits to end (and of an open that waits for that close).

#include "internal/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

namespace vesk::mgr {

thread_local char thread_mark __attribute__((tls_model("initial-exec"))) = 0;
__attribute__((visibility("hidden"))) SessionLockState session_lock;

// The sleeps on the word are the kernel's own (futex). The lock is held
// for short stretches (no wait under it, and once threads share the
// session neither the sending nor the reading of a datagram), so a thread
// that finds it held looks again for a while first: a sleep and its
// wake-up cost far more than such a stretch.
namespace {
long futex(std::atomic<int> &word, int op, int value) {
  return ::syscall(SYS_futex, reinterpret_cast<int *>(&word), op, value, nullptr, nullptr, 0);
}
}  // namespace

// The looks before a sleep, each after a pause of the processor.
constexpr int kSpins = 200;

void lock_word_slow() {
  std::atomic<int> &word = session_lock.word;
  for (int i = 0; i < kSpins; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    int seen = word.load(std::memory_order_relaxed);
    if (seen == 0 && word.compare_exchange_weak(seen, 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
      return;
  }
  // Counted before the word says so: a release that sees the word at 2
  // then sees the count.
  session_lock.sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (word.exchange(2, std::memory_order_seq_cst) != 0) futex(word, FUTEX_WAIT_PRIVATE, 2);
  session_lock.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// The wake-ups the calling thread asked for while it holds the lock.
constexpr int kDeferredWakes = 16;
struct DeferredWakes {
  int count;
  std::atomic<std::uint32_t> *words[kDeferredWakes];
};
thread_local DeferredWakes t_wakes __attribute__((tls_model("initial-exec"))) = {};

long futex_wake(std::atomic<std::uint32_t> *word) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1,
                   nullptr, nullptr, 0);
}

}  // namespace

void unlock_word_slow() {
  if (session_lock.sleepers.load(std::memory_order_seq_cst) != 0)
    futex(session_lock.word, FUTEX_WAKE_PRIVATE, 1);
  DeferredWakes &wakes = t_wakes;
  for (int i = 0; i < wakes.count; ++i) futex_wake(wakes.words[i]);
  wakes.count = 0;
}

void wake_after_unlock(std::atomic<std::uint32_t> *word) {
  DeferredWakes &wakes = t_wakes;
  // Past the room kept, the wake is made at once.
  if (wakes.count == kDeferredWakes) {
    futex_wake(word);
    return;
  }
  wakes.words[wakes.count++] = word;
  // The release goes the slow way, which makes the wake-ups.
  session_lock.word.store(2, std::memory_order_relaxed);
}

namespace {

// The word as a lockable, for the condition variable.
struct Word {
  void lock() { lock_word(); }
  void unlock() { unlock_word(); }
};

std::condition_variable_any g_changed;

}  // namespace

void wait_changed(std::int64_t ms) {
  const int depth = session_lock.depth;
  session_lock.depth = 0;
  session_lock.owner.store(0, std::memory_order_relaxed);
  ++session_lock.waiting;
  // The condition variable releases the word only once the thread is
  // among its waiters: a notify_changed made under the lock is not lost.
  Word word;
  g_changed.wait_for(word, std::chrono::milliseconds(ms));
  --session_lock.waiting;
  session_lock.owner.store(thread_id(), std::memory_order_relaxed);
  session_lock.depth = depth;
}

void notify_all_changed() { g_changed.notify_all(); }

}  // namespace vesk::mgr
