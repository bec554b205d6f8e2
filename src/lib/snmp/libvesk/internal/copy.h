// copy_bytes: memcpy for the short runs of a message (a community, a small
// string or identifier), stored without a call; longer runs go to memcpy.

#ifndef VESK_INTERNAL_COPY_H
#define VESK_INTERNAL_COPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk {

// copy_bytes copies n bytes from bytes to p; the two do not overlap. With n
// of 0 neither is read or written.
inline void copy_bytes(unsigned char *p, const unsigned char *bytes, std::size_t n) {
  if (n <= 16) {
    // Two stores that overlap in the middle cover every length from 4 to 16.
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, bytes, 8);
      std::memcpy(&b, bytes + n - 8, 8);
      std::memcpy(p, &a, 8);
      std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, bytes, 4);
      std::memcpy(&b, bytes + n - 4, 4);
      std::memcpy(p, &a, 4);
      std::memcpy(p + n - 4, &b, 4);
    } else {
      for (std::size_t i = 0; i < n; ++i) p[i] = bytes[i];
    }
    return;
  }
  std::memcpy(p, bytes, n);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_COPY_H
