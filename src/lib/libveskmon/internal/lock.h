// The session lock (module snmpmgr): one process-wide lock over the
// session's state, taken by every exported call of the session library and
// of the helpers. A thread that holds it may take it again (a trap handler's
// own request, a helper calling a session call); it is released wholly, on
// whatever depth, around every wait for input and around the trap handler,
// so that no thread waits while holding it.
//
// Taken on every request, it is a word of its own rather than a general
// mutex: one atomic exchange when no one else holds it, a short spin and
// then a sleep on the word (futex) otherwise. The calls are inline for the
// same reason.

#ifndef VESKMON_INTERNAL_LOCK_H
#define VESKMON_INTERNAL_LOCK_H

#include <atomic>
#include <cstdint>

namespace vesk::mgr {

// thread_id tells threads apart: the address of a thread-local byte
// (initial-exec, reached without a call).
extern thread_local char thread_mark __attribute__((tls_model("initial-exec")));
inline std::uintptr_t thread_id() { return reinterpret_cast<std::uintptr_t>(&thread_mark); }

// The lock's word: 0 free, 1 held, 2 held and its release has more to do:
// a thread may sleep on it, or its holder has wake-ups to make. Its owner
// (0: none) is read without the lock by threads that do not hold it: they
// only compare it with themselves, and only the owner stores itself there.
// The depth and the count of waiting threads are the holder's.
//
// A wake-up of a sleeping thread that the holder asks for is made once the
// word is released (wake_after_unlock): woken while the lock is still
// held, the thread would only go to sleep again on the word. The holder
// keeps them in a list of its thread's own, so that they are made after
// the release without reading anything of the lock's.
struct SessionLockState {
  std::atomic<int> word{0};
  std::atomic<std::uintptr_t> owner{0};
  int depth = 0;
  int waiting = 0;  // threads in wait_changed
  // Threads asleep on the word (or about to be); a release wakes one only
  // when there is one.
  std::atomic<int> sleepers{0};
};
extern SessionLockState session_lock __attribute__((visibility("hidden")));

void lock_word_slow();
void unlock_word_slow();

inline void lock_word() {
  int seen = 0;
  if (!session_lock.word.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
    lock_word_slow();
}
inline void unlock_word() {
  if (session_lock.word.exchange(0, std::memory_order_seq_cst) == 2) unlock_word_slow();
}

// wake_after_unlock wakes one thread asleep on word (a futex word) once
// the calling thread releases the lock's word; the caller holds the lock,
// and has already changed word for the sleeper to see. The word may be
// gone by the time of the wake (its thread woke by itself, took the lock
// and went on): a wake of a word no one sleeps on does nothing, and one
// that finds a later sleep on the same address ends that sleep early,
// which every sleep of the session allows for.
void wake_after_unlock(std::atomic<std::uint32_t> *word);

inline void lock_session() {
  const std::uintptr_t self = thread_id();
  if (session_lock.owner.load(std::memory_order_relaxed) == self) {
    ++session_lock.depth;
    return;
  }
  lock_word();
  session_lock.owner.store(self, std::memory_order_relaxed);
  session_lock.depth = 1;
}

inline void unlock_session() {
  if (--session_lock.depth != 0) return;
  session_lock.owner.store(0, std::memory_order_relaxed);
  unlock_word();
}

// holds_session tells whether the calling thread holds the lock.
inline bool holds_session() {
  return session_lock.owner.load(std::memory_order_relaxed) == thread_id();
}

// SessionGuard holds the lock for its scope: the guard of every exported
// entry (and of any other entry into the session's state, such as an event
// loop's).
class SessionGuard {
 public:
  SessionGuard() { lock_session(); }
  ~SessionGuard() { unlock_session(); }
  SessionGuard(const SessionGuard &) = delete;
  SessionGuard &operator=(const SessionGuard &) = delete;
};

// Unlocked releases the lock wholly for its scope, whatever the depth the
// thread holds it at, and takes it back at that depth. Only a thread that
// holds the lock makes one.
class Unlocked {
 public:
  Unlocked() : depth_(session_lock.depth) {
    session_lock.depth = 0;
    session_lock.owner.store(0, std::memory_order_relaxed);
    unlock_word();
  }
  ~Unlocked() {
    lock_word();
    session_lock.owner.store(thread_id(), std::memory_order_relaxed);
    session_lock.depth = depth_;
  }
  Unlocked(const Unlocked &) = delete;
  Unlocked &operator=(const Unlocked &) = delete;

 private:
  int depth_;
};

// wait_changed waits, with the lock released wholly, until notify_changed
// or for at most ms milliseconds of real time; it comes back holding the
// lock at the depth it had. Callers look again at what they wait for.
void wait_changed(std::int64_t ms);
// notify_changed wakes every thread in wait_changed (when there are any).
void notify_all_changed();
inline void notify_changed() {
  if (session_lock.waiting != 0) notify_all_changed();
}

}  // namespace vesk::mgr

#endif  // VESKMON_INTERNAL_LOCK_H
