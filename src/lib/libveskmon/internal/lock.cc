// The session lock (see lock.h): a mutex, its owner and depth, and one
// condition variable for the threads that wait for another's reading.

#include "internal/lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::mgr {
namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
// The owner is read without the lock by threads that do not hold it: they
// only compare it with themselves, and only the owner stores itself there.
std::atomic<pthread_t> g_owner{};
std::atomic<bool> g_owned{false};
int g_depth = 0;    // under the lock
int g_waiting = 0;  // threads in wait_changed, under the lock

bool is_self() {
  return g_owned.load(std::memory_order_relaxed) &&
         pthread_equal(g_owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

void own(int depth) {
  g_owner.store(pthread_self(), std::memory_order_relaxed);
  g_owned.store(true, std::memory_order_relaxed);
  g_depth = depth;
}

// disown forgets the owner before the mutex goes; the depth it had.
int disown() {
  const int depth = g_depth;
  g_depth = 0;
  g_owned.store(false, std::memory_order_relaxed);
  return depth;
}

}  // namespace

void lock_session() {
  if (is_self()) {
    ++g_depth;
    return;
  }
  g_mutex.lock();
  own(1);
}

void unlock_session() {
  if (--g_depth != 0) return;
  g_owned.store(false, std::memory_order_relaxed);
  g_mutex.unlock();
}

bool holds_session() { return is_self(); }

Unlocked::Unlocked() : depth_(disown()) { g_mutex.unlock(); }

Unlocked::~Unlocked() {
  g_mutex.lock();
  own(depth_);
}

void wait_changed(std::int64_t ms) {
  const int depth = disown();
  ++g_waiting;
  {
    std::unique_lock<std::mutex> held(g_mutex, std::adopt_lock);
    g_changed.wait_for(held, std::chrono::milliseconds(ms));
    held.release();
  }
  --g_waiting;
  own(depth);
}

void notify_changed() {
  if (g_waiting != 0) g_changed.notify_all();
}

}  // namespace vesk::mgr
