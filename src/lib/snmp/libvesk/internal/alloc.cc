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

void *allocate_zeroed(std::size_t size) {
  void *block = allocate(size);
  if (block != nullptr) std::memset(block, 0, size != 0 ? size : 1);
  return block;
}

}  // namespace vesk
