// The one allocation point of the library.
//
// Every allocation and release of the library goes through allocate() and
// release(). Unless the test seam is on, a block is the C allocator's: it
// comes from malloc() and may be released with free() by a caller that owns
// it. With the test seam on, each allocation is counted, an armed failure
// makes the chosen allocation return null with errno set to ENOMEM, and
// live() tells how many blocks are outstanding. Turned off, the seam costs
// one well-predicted branch on a flag.
//
// Small blocks (the records and most of their buffers) are kept on a short
// per-thread list when released and handed out again by the next
// allocation of that size class on the same thread, instead of going back
// to malloc() and free() each time; a block is still a malloc() block all
// along, so free() remains a valid way to release one. The lists are left
// out when the test seam is on and in builds with AddressSanitizer, which
// then sees every record as its own allocation.

#ifndef VESK_INTERNAL_ALLOC_H
#define VESK_INTERNAL_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VESK_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_BLOCK_CACHE 0
#endif
#endif
#if !defined(VESK_BLOCK_CACHE)
#if defined(__GLIBC__)
#define VESK_BLOCK_CACHE 1
#else
#define VESK_BLOCK_CACHE 0
#endif
#endif

#if VESK_BLOCK_CACHE
#include <malloc.h>
#endif

namespace vesk {

namespace seam {
extern bool g_on;
void *allocate_slow(std::size_t size);
void release_slow(void *block);
}  // namespace seam

namespace cache {
// take returns a block of at least size bytes from the thread's list for
// its size class, or from malloc(); give puts block on the thread's list,
// or free()s it when the list is full or the block is not small. The fast
// paths are inline; the rest is in alloc.cc.
//
// Size class i (1 to kClasses - 1) holds blocks of at least 16 * i + 8
// usable bytes, the sizes in which malloc() hands out small blocks; a
// request is served from the class its size rounds up to, and a released
// block goes to the class its usable size rounds down to, so every block on
// a list is large enough for every request served from it.
constexpr std::size_t kClasses = 16;

struct Link {
  Link *next;
};

struct Lists {
  Link *head[kClasses];
  // Blocks each list may still take; 0 on a thread's first release (which
  // sets the lists up), when a list is full, and for class 0 (too small).
  std::uint16_t room[kClasses];
  std::uint8_t state;  // 0 new, 1 in use, 2 emptied at the thread's end
};

#if VESK_BLOCK_CACHE
// Initial-exec: the lists are reached at a fixed offset from the thread
// pointer, without a call (they take a few hundred bytes of the static TLS
// room that the C library keeps for libraries loaded later, too).
extern __thread Lists t_lists __attribute__((tls_model("initial-exec")));

void give_slow(void *block, std::size_t i);

inline void *take(std::size_t size) {
  const std::size_t i = size <= 24 ? 1 : (size + 7) >> 4;
  if (i < kClasses) {
    Lists &l = t_lists;
    if (Link *block = l.head[i]) {
      l.head[i] = block->next;
      ++l.room[i];
      return block;
    }
  }
  return std::malloc(size != 0 ? size : 1);
}

inline void give(void *block) {
  if (block == nullptr) return;
  // Below 8 usable bytes the class wraps around beyond kClasses.
  const std::size_t i = (malloc_usable_size(block) - 8) >> 4;
  Lists &l = t_lists;
  if (i < kClasses && l.room[i] != 0) {
    Link *link = static_cast<Link *>(block);
    link->next = l.head[i];
    l.head[i] = link;
    --l.room[i];
    return;
  }
  give_slow(block, i);
}
#endif
}  // namespace cache

// allocate returns an uninitialised block of size bytes (at least one), or
// null with errno set.
[[nodiscard]] inline void *allocate(std::size_t size) {
  if (__builtin_expect(seam::g_on, false)) return seam::allocate_slow(size);
#if VESK_BLOCK_CACHE
  return cache::take(size);
#else
  return std::malloc(size != 0 ? size : 1);
#endif
}

// allocate_zeroed is allocate with every byte zero.
[[nodiscard]] void *allocate_zeroed(std::size_t size);

// release gives back a block from allocate; null is ignored.
inline void release(void *block) {
  if (__builtin_expect(seam::g_on, false)) return seam::release_slow(block);
#if VESK_BLOCK_CACHE
  cache::give(block);
#else
  std::free(block);
#endif
}

// make<T> returns a zero-filled T, or null.
template <class T>
[[nodiscard]] T *make() {
  void *block = allocate(sizeof(T));
  if (block != nullptr) std::memset(block, 0, sizeof(T));
  return static_cast<T *>(block);
}

// make_array<T> returns room for count T (at least one), or null. count is
// not multiplied unchecked.
template <class T>
[[nodiscard]] T *make_array(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return static_cast<T *>(allocate((count != 0 ? count : 1) * sizeof(T)));
}

}  // namespace vesk

#endif  // VESK_INTERNAL_ALLOC_H
