#include "internal/alloc.h"

#include <pthread.h>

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

constexpr std::size_t class_size(int c) { return std::size_t{16} << c; }
static_assert(class_size(kClasses - 1) == kLargest);
static_assert(kHeader >= alignof(std::max_align_t));
static_assert(kLarge <= kMarkMask && kClasses <= static_cast<int>(kMarkMask));

unsigned char *base_of(void *block) { return static_cast<unsigned char *>(block) - kHeader; }

pthread_key_t g_key;
bool g_key_made = false;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

// release_lists gives a thread's kept blocks back to malloc() when the
// thread ends.
void release_lists(void *) {
  Lists &lists = t_lists;
  lists.registered = false;
  for (unsigned c = 0; c <= kMarkMask; ++c) {
    lists.room[c] = 0;
    while (Block *b = lists.head[c]) {
      lists.head[c] = b->next;
      std::free(base_of(b));
    }
  }
}

void make_key() { g_key_made = pthread_key_create(&g_key, release_lists) == 0; }

// registered tells whether the calling thread's lists will be released when
// it ends, arranging it on first use; the lists are empty then, and each
// class gets its room. A thread for which that cannot be arranged keeps no
// blocks.
bool registered(Lists &lists) {
  if (lists.registered) return true;
  pthread_once(&g_key_once, make_key);
  if (g_key_made && pthread_setspecific(g_key, &lists) == 0) {
    lists.registered = true;
    for (int c = 0; c < kClasses; ++c) lists.room[c] = kKeep;
  }
  return lists.registered;
}

}  // namespace

void *allocate_slow(std::size_t size) {
  if (seam::g_on) return seam::allocate_slow(size);
  Lists &lists = t_lists;
  registered(lists);
  unsigned char mark = kLarge;
  std::size_t room = size != 0 ? size : 1;
  if (size <= kLargest) {
    mark = static_cast<unsigned char>(class_of(size));
    room = class_size(mark);
  } else if (size > SIZE_MAX - kHeader) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *base = static_cast<unsigned char *>(std::malloc(kHeader + room));
  if (base == nullptr) return nullptr;
  base[0] = mark;
  return base + kHeader;
}

void release_slow(void *block) {
  Lists &lists = t_lists;
  const unsigned c = class_of_block(block);
  // Past the fast path's test: the thread is not registered yet, or the
  // list is full, or the block is not of a class.
  if (c < static_cast<unsigned>(kClasses) && registered(lists) && lists.room[c] != 0) {
    auto *b = static_cast<Block *>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    --lists.room[c];
    return;
  }
  std::free(base_of(block));
}

}  // namespace pool
#endif

}  // namespace vesk
