#include "internal/alloc.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/seam_control.h"

namespace vesk {
namespace seam {

bool g_on = false;

namespace {
// Allocations still to succeed before the armed failure; -1 when disarmed.
std::atomic<long> g_countdown{-1};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};
std::atomic<long> g_live{0};
std::atomic<long> g_total{0};
}  // namespace

void *allocate_slow(std::size_t size) {
  long left = g_countdown.load(std::memory_order_relaxed);
  if (left == 0) {
    g_fired.store(true, std::memory_order_relaxed);
    if (!g_persistent.load(std::memory_order_relaxed))
      g_countdown.store(-1, std::memory_order_relaxed);
    errno = ENOMEM;
    return nullptr;
  }
  if (left > 0) g_countdown.store(left - 1, std::memory_order_relaxed);
  void *block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) {
    g_live.fetch_add(1, std::memory_order_relaxed);
    g_total.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void release_slow(void *block) {
  if (block == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void enable() { g_on = true; }

void fail_nth_from_now(long n, bool persistent) {
  g_fired.store(false, std::memory_order_relaxed);
  g_persistent.store(persistent, std::memory_order_relaxed);
  g_countdown.store(n, std::memory_order_relaxed);
}

void disarm() { g_countdown.store(-1, std::memory_order_relaxed); }

bool fired() { return g_fired.load(std::memory_order_relaxed); }

long live() { return g_live.load(std::memory_order_relaxed); }

long total() { return g_total.load(std::memory_order_relaxed); }

}  // namespace seam

#ifndef VESK_NO_POOL
namespace pool {

constinit thread_local Lists t_lists __attribute__((tls_model("initial-exec"))) = {};

namespace {

// release_lists gives a thread's kept blocks back to free() when the thread
// ends; from then on the thread keeps none.
void release_lists() {
  Lists &lists = t_lists;
  lists.registered = false;
  lists.ended = true;
  for (int c = 0; c < kClasses; ++c) {
    lists.room[c] = 0;
    while (Block *b = lists.head[c]) {
      lists.head[c] = b->next;
      std::free(b);
    }
  }
}

// Reaper releases the lists of its thread when the thread ends. It is a
// C++ thread_local with a destructor rather than a pthread key: the C++
// runtime registers the destructor together with the library it belongs
// to, and while a thread still has it pending the dynamic loader keeps
// the library mapped, so a library unloaded with dlclose never leaves a
// destructor behind that points into unmapped code. (A pthread key's
// destructor would be called there after the unload; marking the library
// nodelete would need every library that carries a copy of this file to
// be linked so, and would never unload it.)
struct Reaper {
  Reaper() = default;
  Reaper(const Reaper &) = delete;
  Reaper &operator=(const Reaper &) = delete;
  ~Reaper() { release_lists(); }
};

// registered tells whether the calling thread's lists will be released when
// it ends, arranging it on first use; the lists are empty then, and each
// class gets its room. A thread whose lists were already released (one that
// is ending and still releases records from another destructor) keeps no
// blocks.
bool registered(Lists &lists) {
  if (lists.registered) return true;
  if (lists.ended) return false;
  // The first use of the thread_local constructs it and registers its
  // destructor for this thread.
  thread_local Reaper reaper;
  (void)reaper;
  lists.registered = true;
  for (int c = 0; c < kClasses; ++c) lists.room[c] = kKeep;
  return true;
}

}  // namespace

void *allocate_slow(std::size_t size) {
  if (seam::g_on) return seam::allocate_slow(size);
  if (size <= kLargest) {
    registered(t_lists);
    // The whole class, so that the block comes back to this class when it
    // is released.
    return std::malloc(class_size(class_of(size)));
  }
  return std::malloc(size);
}

void release_slow(void *block, unsigned c) {
  Lists &lists = t_lists;
  // Past the fast path's test: the thread is not registered yet, or the
  // list is full.
  if (registered(lists) && lists.room[c] != 0) {
    auto *b = static_cast<Block *>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    --lists.room[c];
    return;
  }
  std::free(block);
}

}  // namespace pool
#endif

}  // namespace vesk
