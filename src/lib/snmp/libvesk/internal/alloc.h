// The one allocation point of the library.
//
// Every allocation and release of the library goes through this header.
// There are two kinds of block:
//
// - The library's own records and buffers (allocate, release, make,
//   make_array). Only the library's release functions give them back. In an
//   optimised build small ones come from per-thread free lists kept in front
//   of malloc: each block carries a 16-byte header naming its size class,
//   so such a block must never reach free(). Built with a sanitizer (or
//   -DVESK_NO_POOL) the lists are compiled out and every block is its own
//   malloc() block, so that the sanitizers see each record.
// - Memory handed over to a caller who releases it with free()
//   (allocate_c, release_c): always plain malloc() blocks.
//
// When the test seam is on (seam_control.h), both kinds are plain malloc()
// blocks, each allocation is counted, an armed failure makes the chosen
// allocation return null with errno set to ENOMEM, and live() tells how
// many blocks are outstanding. The seam is turned on before the first
// allocation of a process and never off. Turned off, it costs one
// well-predicted branch on a flag in release; allocate needs none, since
// with the seam on no block ever enters a list, so the lists stay empty
// and every allocation takes the slow path, which tests the flag.

#ifndef VESK_INTERNAL_ALLOC_H
#define VESK_INTERNAL_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VESK_NO_POOL 1
#endif
#endif

// The allocation functions below are a few instructions each on their fast
// paths; they are inlined wherever they are called.
#define VESK_ALLOC_INLINE inline __attribute__((always_inline))

namespace vesk {

namespace seam {
extern bool g_on;
void *allocate_slow(std::size_t size);
void release_slow(void *block);
}  // namespace seam

#ifndef VESK_NO_POOL
namespace pool {

// Size classes of 16, 32, 64, 128 and 256 bytes; larger blocks are malloc()
// blocks with the same header, marked kLarge.
inline constexpr int kClasses = 5;
inline constexpr std::size_t kLargest = 256;
inline constexpr std::size_t kHeader = 16;
inline constexpr unsigned char kLarge = kClasses;
// Blocks a thread keeps per class; beyond that they go back to malloc().
inline constexpr std::uint32_t kKeep = 512;
// The lists are indexed by a block's mark under kMarkMask, so that any mark
// names an entry; the entries from kLarge on never take a block.
inline constexpr unsigned kMarkMask = 7;

struct Block {
  Block *next;
};

// A thread's lists. room[c] is how many more blocks list c may take: kKeep
// less its length once the thread is registered (its lists are released
// when it ends), 0 before and for the entries that are not a class. So the
// one test of room tells a release whether the block may be kept.
struct Lists {
  Block *head[kMarkMask + 1];
  std::uint32_t room[kMarkMask + 1];
  bool registered;
};

// constinit: zero-initialised, so that no use needs a check for a
// thread-local initialiser.
extern constinit thread_local Lists t_lists __attribute__((tls_model("initial-exec")));

void *allocate_slow(std::size_t size);
void release_slow(void *block);

// class_of is the class of a block of size bytes, 0 to kLargest: the
// smallest c with size <= 16 << c, from the bit length of size - 1 (a size
// of 0 counts as 1).
constexpr int class_of(std::size_t size) {
  const unsigned long long x = (size - (size != 0 ? 1 : 0)) | 15u;
  return 60 - __builtin_clzll(x);
}
static_assert(class_of(0) == 0 && class_of(1) == 0 && class_of(16) == 0 && class_of(17) == 1);
static_assert(class_of(32) == 1 && class_of(33) == 2 && class_of(64) == 2 && class_of(65) == 3);
static_assert(class_of(128) == 3 && class_of(129) == 4 && class_of(kLargest) == 4);

inline unsigned class_of_block(const void *block) {
  return static_cast<const unsigned char *>(block)[-static_cast<std::ptrdiff_t>(kHeader)] &
         kMarkMask;
}

}  // namespace pool
#endif

// allocate returns an uninitialised block of size bytes (at least one), or
// null with errno set.
[[nodiscard]] VESK_ALLOC_INLINE void *allocate(std::size_t size) {
#ifdef VESK_NO_POOL
  if (__builtin_expect(seam::g_on, false)) return seam::allocate_slow(size);
  return std::malloc(size != 0 ? size : 1);
#else
  if (size <= pool::kLargest) {
    pool::Lists &lists = pool::t_lists;
    const int c = pool::class_of(size);
    pool::Block *block = lists.head[c];
    if (__builtin_expect(block != nullptr, true)) {
      lists.head[c] = block->next;
      ++lists.room[c];
      return block;
    }
  }
  return pool::allocate_slow(size);
#endif
}

// release gives back a block from allocate; null is ignored.
VESK_ALLOC_INLINE void release(void *block) {
  if (block == nullptr) return;
  if (__builtin_expect(seam::g_on, false)) return seam::release_slow(block);
#ifdef VESK_NO_POOL
  std::free(block);
#else
  pool::Lists &lists = pool::t_lists;
  const unsigned c = pool::class_of_block(block);
  if (__builtin_expect(lists.room[c] != 0, true)) {
    auto *b = static_cast<pool::Block *>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    --lists.room[c];
    return;
  }
  pool::release_slow(block);
#endif
}

// allocate_zeroed is allocate with every byte zero.
[[nodiscard]] VESK_ALLOC_INLINE void *allocate_zeroed(std::size_t size) {
  void *block = allocate(size);
  if (block != nullptr) std::memset(block, 0, size != 0 ? size : 1);
  return block;
}

// make<T> returns a zero-filled T, or null.
template <class T>
[[nodiscard]] VESK_ALLOC_INLINE T *make() {
  return static_cast<T *>(allocate_zeroed(sizeof(T)));
}

// make_array<T> returns room for count T (at least one), or null. count is
// not multiplied unchecked.
template <class T>
[[nodiscard]] VESK_ALLOC_INLINE T *make_array(std::size_t count) {
  if (count > (SIZE_MAX - 64) / sizeof(T)) return nullptr;  // room for a header too
  return static_cast<T *>(allocate((count != 0 ? count : 1) * sizeof(T)));
}

// allocate_c returns a malloc() block that its receiver may release with
// free(); release_c gives one back.
[[nodiscard]] inline void *allocate_c(std::size_t size) {
  if (__builtin_expect(seam::g_on, false)) return seam::allocate_slow(size);
  return std::malloc(size != 0 ? size : 1);
}

inline void release_c(void *block) {
  if (__builtin_expect(seam::g_on, false)) return seam::release_slow(block);
  std::free(block);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_ALLOC_H
