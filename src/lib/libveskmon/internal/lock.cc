// The session lock's slow paths (see lock.h): the sleep on the word when
// another thread holds it, and the condition variable of the threads that
// wait for another's reading.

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
// for short stretches (no wait, no system call but the sending's own under
// it once threads share the session), so a thread that finds it held looks
// again for a while first: a sleep and its wake-up cost far more than
// that stretch.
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
  while (word.exchange(2, std::memory_order_acquire) != 0) futex(word, FUTEX_WAIT_PRIVATE, 2);
}

void unlock_word_slow() { futex(session_lock.word, FUTEX_WAKE_PRIVATE, 1); }

namespace {
long futex_wake(std::atomic<std::uint32_t> *word) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1,
                   nullptr, nullptr, 0);
}
}  // namespace

void unlock_word_waking() {
  std::atomic<std::uint32_t> *wakes[kDeferredWakes];
  const int count = session_lock.deferred;
  for (int i = 0; i < count; ++i) wakes[i] = session_lock.wakes[i];
  session_lock.deferred = 0;
  if (session_lock.word.exchange(0, std::memory_order_release) == 2) unlock_word_slow();
  for (int i = 0; i < count; ++i) futex_wake(wakes[i]);
}

void wake_after_unlock(std::atomic<std::uint32_t> *word) {
  // Past the room kept, the wake is made at once.
  if (session_lock.deferred == kDeferredWakes) {
    futex_wake(word);
    return;
  }
  session_lock.wakes[session_lock.deferred++] = word;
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
