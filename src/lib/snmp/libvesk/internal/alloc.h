// The one allocation point of the library.
//
// Every allocation and release of the library goes through allocate() and
// release(), which are malloc() and free() unless the test seam is on: then
// each allocation is counted, an armed failure makes the chosen allocation
// return null with errno set to ENOMEM, and live() tells how many blocks
// are outstanding. Turned off, the seam costs one well-predicted branch on
// a flag. Memory from allocate() may be released with free() by a caller
// that owns it: it is the C allocator's.

#ifndef VESK_INTERNAL_ALLOC_H
#define VESK_INTERNAL_ALLOC_H

#include <cstddef>
#include <cstdlib>

namespace vesk {

namespace seam {
extern bool g_on;
void *allocate_slow(std::size_t size);
void release_slow(void *block);
}  // namespace seam

// allocate returns an uninitialised block of size bytes (at least one), or
// null with errno set.
[[nodiscard]] inline void *allocate(std::size_t size) {
  if (__builtin_expect(seam::g_on, false)) return seam::allocate_slow(size);
  return std::malloc(size != 0 ? size : 1);
}

// allocate_zeroed is allocate with every byte zero.
[[nodiscard]] void *allocate_zeroed(std::size_t size);

// release gives back a block from allocate; null is ignored.
inline void release(void *block) {
  if (__builtin_expect(seam::g_on, false)) return seam::release_slow(block);
  std::free(block);
}

// make<T> returns a zero-filled T, or null.
template <class T>
[[nodiscard]] T *make() {
  return static_cast<T *>(allocate_zeroed(sizeof(T)));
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
