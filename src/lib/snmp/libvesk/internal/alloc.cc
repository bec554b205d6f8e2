#include "internal/alloc.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#if VESK_BLOCK_CACHE
#include <pthread.h>
#endif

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

#if VESK_BLOCK_CACHE
namespace cache {

__thread Lists t_lists __attribute__((tls_model("initial-exec")));

namespace {

// Blocks kept per class and thread: enough for the records of a PDU being
// built or decoded, little enough to leave no large amount idle.
constexpr std::uint16_t kDepth = 32;

pthread_key_t g_key;
bool g_key_made = false;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;

// drain releases the blocks of the ending thread; a release after it goes
// straight to free().
void drain(void *) {
  Lists &l = t_lists;
  for (std::size_t i = 0; i < kClasses; ++i) {
    while (Link *block = l.head[i]) {
      l.head[i] = block->next;
      std::free(block);
    }
    l.room[i] = 0;
  }
  l.state = 2;
}

void make_key() { g_key_made = pthread_key_create(&g_key, drain) == 0; }

// open sets up a thread's lists on its first release: drain is to run when
// the thread ends (without that the lists stay unused). errno is kept: a
// release never changes it.
void open(Lists &l) {
  const int saved = errno;
  pthread_once(&g_key_once, make_key);
  if (g_key_made && pthread_setspecific(g_key, &l) == 0) {
    for (std::size_t i = 1; i < kClasses; ++i) l.room[i] = kDepth;
    l.state = 1;
  } else {
    l.state = 2;
  }
  errno = saved;
}

}  // namespace

void give_slow(void *block, std::size_t i) {
  Lists &l = t_lists;
  if (l.state == 0 && i > 0 && i < kClasses) {
    open(l);
    if (l.room[i] != 0) {
      Link *link = static_cast<Link *>(block);
      link->next = l.head[i];
      l.head[i] = link;
      --l.room[i];
      return;
    }
  }
  std::free(block);
}

}  // namespace cache
#endif

void *allocate_zeroed(std::size_t size) {
  void *block = allocate(size);
  if (block != nullptr) std::memset(block, 0, size != 0 ? size : 1);
  return block;
}

}  // namespace vesk
