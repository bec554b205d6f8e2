// Octet counts of the BER forms the codec writes. The size functions and the
// writers both use these, so a size computed and the octets written cannot
// drift apart.

#ifndef VESK_INTERNAL_BER_H
#define VESK_INTERNAL_BER_H

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk/value.h"

namespace vesk::ber {

// Longest content a definite length of at most three octets after 0x8n can
// describe; the codec never writes the four-octet form.
inline constexpr std::int64_t kMaxContent = 0xFFFFFF;

// length_octets is the number of length octets for content of len octets:
// 1 to 4, or -1 when len is beyond kMaxContent. Negative lengths count 1.
constexpr int length_octets(std::int64_t len) {
  return len < 0x80 ? 1 : len <= 0xFF ? 2 : len <= 0xFFFF ? 3 : len <= kMaxContent ? 4 : -1;
}

// int_octets is the length of the shortest two's-complement form of v.
constexpr int int_octets(std::int32_t v) {
  return (v >= -0x80 && v <= 0x7F)         ? 1
         : (v >= -0x8000 && v <= 0x7FFF)   ? 2
         : (v >= -0x800000 && v <= 0x7FFFFF) ? 3
                                             : 4;
}

// uint_octets is the length of v as a non-negative two's-complement number.
constexpr int uint_octets(std::uint32_t v) {
  return v <= 0x7F ? 1 : v <= 0x7FFF ? 2 : v <= 0x7FFFFF ? 3 : v <= 0x7FFFFFFF ? 4 : 5;
}

// subid_octets is the length of the base-128 form of one sub-identifier.
constexpr int subid_octets(std::uint32_t v) {
  return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : v < 0x10000000 ? 4 : 5;
}

// or_sids is the count (at least one) sub-identifiers at s ORed together.
// Four at a time where the target has SSE2, the last four overlapping those
// before them rather than a loop over the rest.
inline std::uint32_t or_sids(const std::uint32_t *s, std::int32_t count) {
#if defined(__SSE2__)
  if (count >= 4) {
    __m128i any = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + count - 4));
    for (std::int32_t i = 0; i < count - 4; i += 4)
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i)));
    any = _mm_or_si128(any, _mm_srli_si128(any, 8));
    any = _mm_or_si128(any, _mm_srli_si128(any, 4));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(any));
  }
#endif
  std::uint32_t any = 0;
  for (std::int32_t i = 0; i < count; ++i) any |= s[i];
  return any;
}

// oid_content_octets is the content length of an identifier: one octet for
// the first two sub-identifiers together, then each further one in base 128.
// When every sub-identifier after the first two is below 0x80, as in most
// names, each takes one octet and the count needs no sum.
inline std::int64_t oid_content_octets(const OID &oid) {
  const std::int32_t n = oid.length;
  const std::uint32_t *sids = oid.oid_ptr;
  if (n > 2 && or_sids(sids + 2, n - 2) < 0x80) return n - 1;
  if (n <= 2) return 1;
  std::int64_t count = 1;
  for (std::int32_t i = 2; i < n; ++i) count += subid_octets(sids[i]);
  return count;
}

// element_size is the whole size of an element with content of len octets,
// or -1 when the length cannot be written.
constexpr std::int64_t element_size(std::int64_t len) {
  const int lenlen = length_octets(len);
  return lenlen < 0 ? -1 : 1 + lenlen + len;
}

static_assert(length_octets(-5) == 1 && length_octets(127) == 1 && length_octets(128) == 2);
static_assert(length_octets(255) == 2 && length_octets(256) == 3 && length_octets(65535) == 3);
static_assert(length_octets(65536) == 4 && length_octets(0xFFFFFF) == 4);
static_assert(length_octets(0x1000000) == -1);
static_assert(int_octets(-128) == 1 && int_octets(-129) == 2 && int_octets(128) == 2);
static_assert(int_octets(INT32_MIN) == 4 && int_octets(INT32_MAX) == 4);
static_assert(uint_octets(0) == 1 && uint_octets(128) == 2 && uint_octets(0x80000000u) == 5);
static_assert(int_octets(0) == 1 && int_octets(127) == 1 && int_octets(-1) == 1);
static_assert(int_octets(0x7FFF) == 2 && int_octets(0x8000) == 3 && int_octets(-0x8000) == 2);
static_assert(int_octets(-0x8001) == 3 && int_octets(0x7FFFFF) == 3 && int_octets(0x800000) == 4);
static_assert(int_octets(-0x800000) == 3 && int_octets(-0x800001) == 4);
static_assert(uint_octets(127) == 1 && uint_octets(0x7FFF) == 2 && uint_octets(0x8000) == 3);
static_assert(uint_octets(0x7FFFFF) == 3 && uint_octets(0x800000) == 4);
static_assert(uint_octets(0x7FFFFFFF) == 4 && uint_octets(0xFFFFFFFFu) == 5);
static_assert(subid_octets(127) == 1 && subid_octets(128) == 2 && subid_octets(0xFFFFFFFFu) == 5);

}  // namespace vesk::ber

#endif  // VESK_INTERNAL_BER_H
