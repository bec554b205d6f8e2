// The session lock (module snmpmgr): one process-wide lock over the
// session's state, taken by every exported call of the session library and
// of the helpers. A thread that holds it may take it again (a trap handler's
// own request, a helper calling a session call); it is released wholly, on
// whatever depth, around every wait for input and around the trap handler,
// so that no thread waits while holding it.

#ifndef VESKMON_INTERNAL_LOCK_H
#define VESKMON_INTERNAL_LOCK_H

#include <cstdint>

namespace vesk::mgr {

void lock_session();
void unlock_session();
// holds_session tells whether the calling thread holds the lock.
bool holds_session();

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
  Unlocked();
  ~Unlocked();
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
void notify_changed();

}  // namespace vesk::mgr

#endif  // VESKMON_INTERNAL_LOCK_H
