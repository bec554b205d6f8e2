// The one allocation point of the library.
//
// Every allocation and release of the library goes through this header.
// Every block is an ordinary C-allocator block: a record or buffer the
// library made may be released with free(), and a record a caller (or
// another library) built with malloc() may be released by the library's
// release functions. The value model is plain records whose members
// callers replace, so the library cannot know where a block came from.
//
// - allocate, release, make, make_array: the library's records and
//   buffers. In an optimised build a thread keeps a few released small
//   blocks on free lists in front of malloc, for the codec's many small
//   records. A kept block is the malloc() block itself, with no header of
//   ours: release classes it by malloc_usable_size (release_record by the
//   size of its record type, which the block holds at least), so any
//   block, whoever allocated it, may be kept, and a block a list hands out
//   is always at least as large as its class. Built with a sanitizer (or
//   -DVESK_NO_POOL) the lists are compiled out, so that the sanitizers see
//   each record.
// - allocate_c, release_c: memory handed over to a caller who releases it
//   with free(); never kept on a list.
//
// Several copies of this file live in one process (each shared library of
// the tree keeps its own, hidden); their lists are separate, and since
// every block is a malloc() block, a block made by one copy may be
// released by another.
//
// When the test seam is on (seam_control.h), every block is a plain
// malloc() block, each allocation is counted, an armed failure makes the
// chosen allocation return null with errno set to ENOMEM, and live() tells
// how many blocks are outstanding (so a test releases through it only
// blocks it counted). The seam is turned on before the first
// allocation of a process and never off. Turned off, it costs one
// well-predicted branch on a flag in release; allocate needs none, since
// with the seam on no block ever enters a list, so the lists stay empty
// and every allocation takes the slow path, which tests the flag.

#ifndef VESK_INTERNAL_ALLOC_H
#define VESK_INTERNAL_ALLOC_H

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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

// Size classes of 16, 32, 56, 64, 128 and 256 bytes: 56 is the size of a
// binding, 16, 32 and 64 those of the other records. A released block
// joins the list of the largest class it holds: of its type's size when the
// releaser knows it holds a record of a class's size, else of its usable
// size (16 to 511 bytes; others go straight back to free()).
inline constexpr int kClasses = 6;
inline constexpr std::size_t kClassSize[kClasses] = {16, 32, 56, 64, 128, 256};
inline constexpr std::size_t kSmallest = kClassSize[0];
inline constexpr std::size_t kLargest = kClassSize[kClasses - 1];
inline constexpr std::size_t kKeptLimit = 2 * kLargest;  // usable sizes kept: below this
// Blocks a thread keeps per class; beyond that they go back to free().
inline constexpr std::uint32_t kKeep = 512;

struct Block {
  Block *next;
};

// A thread's lists. room[c] is how many more blocks list c may take: kKeep
// less its length while the thread is registered (its lists are released
// when it ends), 0 before and after. So the one test of room tells a
// release whether the block may be kept.
struct Lists {
  Block *head[kClasses];
  std::uint32_t room[kClasses];
  // registered: the lists are released when the thread ends. ended: they
  // have been, and the thread keeps no more blocks.
  bool registered;
  bool ended;
};

// constinit and trivially destructible: zero-initialised, so that no use
// needs a check for a thread-local initialiser. What releases the lists
// when the thread ends is a thread_local of its own (alloc.cc).
extern constinit thread_local Lists t_lists __attribute__((tls_model("initial-exec")));

void *allocate_slow(std::size_t size);
void release_slow(void *block, unsigned c);

constexpr std::size_t class_size(int c) { return kClassSize[c]; }

// The classes of the sizes up to 64, by eighths: for a request of s bytes
// kRequestClass[(s + 7) / 8], for a block of u usable bytes kBlockClass[u / 8].
inline constexpr unsigned char kRequestClass[9] = {0, 0, 0, 1, 1, 2, 2, 2, 3};
inline constexpr unsigned char kBlockClass[8] = {0, 0, 0, 0, 1, 1, 1, 2};

// class_of is the class a request of size bytes (0 to kLargest) is served
// from: the smallest c with size <= class_size(c); by eighths up to 64,
// then by bit length.
constexpr int class_of(std::size_t size) {
  return size <= 64 ? kRequestClass[(size + 7) / 8] : 61 - __builtin_clzll(size - 1);
}

// kept_class is the class of a released block of usable bytes (kSmallest
// to kKeptLimit - 1): the largest c with class_size(c) <= usable.
constexpr unsigned kept_class(std::size_t usable) {
  return usable < 64 ? kBlockClass[usable / 8]
                     : 60u - static_cast<unsigned>(__builtin_clzll(usable));
}

constexpr bool classes_agree() {
  for (std::size_t n = 0; n <= kLargest; ++n) {
    const int c = class_of(n);
    if (n > class_size(c) || (c > 0 && n <= class_size(c - 1))) return false;
  }
  for (std::size_t u = kSmallest; u < kKeptLimit; ++u) {
    const unsigned c = kept_class(u);
    if (c >= static_cast<unsigned>(kClasses) || class_size(static_cast<int>(c)) > u) return false;
    if (c + 1 < static_cast<unsigned>(kClasses) && class_size(static_cast<int>(c) + 1) <= u)
      return false;
  }
  return class_size(kClasses - 1) == kLargest && class_size(0) == kSmallest;
}
static_assert(classes_agree());

// keep puts block on list c when it has room, else hands it to release_slow.
VESK_ALLOC_INLINE void keep(void *block, unsigned c) {
  Lists &lists = t_lists;
  if (__builtin_expect(lists.room[c] != 0, true)) {
    auto *b = static_cast<Block *>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    --lists.room[c];
    return;
  }
  release_slow(block, c);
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

// release gives back a block from allocate, allocate_c or any malloc();
// null is ignored.
VESK_ALLOC_INLINE void release(void *block) {
  if (block == nullptr) return;
  if (__builtin_expect(seam::g_on, false)) return seam::release_slow(block);
#ifdef VESK_NO_POOL
  std::free(block);
#else
  const std::size_t usable = ::malloc_usable_size(block);
  if (__builtin_expect(usable - pool::kSmallest >= pool::kKeptLimit - pool::kSmallest, false))
    return std::free(block);
  pool::keep(block, pool::kept_class(usable));
#endif
}

// release_record is release for a block that holds a T (a record of the
// value model, whoever allocated it): the block is at least sizeof(T)
// bytes, so when that is the size of a class, the block is kept in that
// class without asking malloc for its size.
template <class T>
VESK_ALLOC_INLINE void release_record(T *record) {
  static_assert(std::is_class_v<T>, "for records; buffers go to release");
#ifndef VESK_NO_POOL
  constexpr unsigned c = pool::kept_class(sizeof(T) < pool::kSmallest ? pool::kSmallest : sizeof(T));
  if constexpr (sizeof(T) < pool::kKeptLimit && pool::class_size(c) == sizeof(T)) {
    if (record == nullptr) return;
    if (__builtin_expect(seam::g_on, false)) return seam::release_slow(record);
    pool::keep(record, c);
    return;
  }
#endif
  release(record);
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
  if (count > SIZE_MAX / sizeof(T)) return nullptr;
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
