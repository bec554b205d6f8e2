// Writer: the encoder's write position and the room left after it.
//
// Every unit of output (a whole primitive element, the identifier and length
// octets of a constructed one, a run of copied octets, or a run of such
// elements whose size the caller has counted) is reserved before its first
// octet is stored. A unit that does not fit is not written at
// all: the writer is marked failed and writes nothing more, so it never
// stores outside the room it was given. The encoder sizes its buffer first
// and at the end requires ok() and room() == 0: the octets written equal
// the size computed.
//
// The element writers here check nothing but room; the checked writers with
// their diagnostics (bld_pkt.cc) decide first that an element can be
// written. The octet counts come from ber.h, which the size functions use
// too.

#ifndef VESK_INTERNAL_WRITER_H
#define VESK_INTERNAL_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/ber.h"
#include "internal/copy.h"
#include "vesk/value.h"

namespace vesk::ber {

// oid_first_octet is the value of an identifier's first content octet before
// it is cut to 8 bits: the first sub-identifier times 40 plus the second (one
// sub-identifier: that one times 40). oid must have at least one.
constexpr std::uint64_t oid_first_octet(const OID &oid) {
  return std::uint64_t{oid.oid_ptr[0]} * 40 + (oid.length > 1 ? oid.oid_ptr[1] : 0);
}

// oid_element_size is the size of oid's element when it can be written
// exactly, else -1: it must have sub-identifiers, its first two must combine
// into one octet below 0x80 (the first octet is never split), and its
// contents must fit a length.
inline std::int64_t oid_element_size(const OID *oid) {
  if (oid == nullptr || oid->length <= 0 || oid_first_octet(*oid) >= 0x80) return -1;
  return element_size(oid_content_octets(*oid));
}

// string_element_size is the size of os's element when it can be written
// (a length of 0 to kMaxContent), else -1.
constexpr std::int64_t string_element_size(const OctetString *os) {
  return os == nullptr || os->length < 0 ? -1 : element_size(os->length);
}

// element_content is the content length of an element of size octets in
// all (the inverse of element_size), for sizes element_size can give.
constexpr std::int64_t element_content(std::int64_t size) {
  return size <= 0x7F + 2 ? size - 2 : size <= 0xFF + 3 ? size - 3 : size <= 0xFFFF + 4 ? size - 4 : size - 5;
}

static_assert(element_content(element_size(0)) == 0 && element_content(element_size(127)) == 127);
static_assert(element_content(element_size(128)) == 128 && element_content(element_size(255)) == 255);
static_assert(element_content(element_size(256)) == 256 && element_content(element_size(65535)) == 65535);
static_assert(element_content(element_size(65536)) == 65536);
static_assert(element_content(element_size(kMaxContent)) == kMaxContent);

// The octet stores below write at p and return the position after them.

// put_be stores the low n (1 to 5) octets of value, most significant first;
// a fifth octet above 32 bits is 0x00.
inline unsigned char *put_be(unsigned char *p, std::uint32_t value, int n) {
  if (n == 1) {  // most values
    *p++ = static_cast<unsigned char>(value);
    return p;
  }
  switch (n) {
    case 5:
      *p++ = 0;
      [[fallthrough]];
    case 4:
      *p++ = static_cast<unsigned char>(value >> 24);
      [[fallthrough]];
    case 3:
      *p++ = static_cast<unsigned char>(value >> 16);
      [[fallthrough]];
    case 2:
      *p++ = static_cast<unsigned char>(value >> 8);
      [[fallthrough]];
    default:
      *p++ = static_cast<unsigned char>(value);
  }
  return p;
}

// put_bytes copies n bytes to p (copy.h).
inline void put_bytes(unsigned char *p, const unsigned char *bytes, std::size_t n) {
  copy_bytes(p, bytes, n);
}

// put_length stores the length octets of len in lenlen (1 to 4) octets: one
// octet, or 0x80 + lenlen - 1 and the low lenlen - 1 octets of len.
inline unsigned char *put_length(unsigned char *p, int lenlen, std::uint32_t len) {
  if (lenlen == 1) {
    *p++ = static_cast<unsigned char>(len);
    return p;
  }
  *p++ = static_cast<unsigned char>(0x80 + lenlen - 1);
  return put_be(p, len, lenlen - 1);
}

// put_subid stores one sub-identifier in base 128, bit 7 set on every octet
// but the last.
inline unsigned char *put_subid(unsigned char *p, std::uint32_t v) {
  if (v < 0x80) {
    *p++ = static_cast<unsigned char>(v);
    return p;
  }
  for (int i = subid_octets(v) - 1; i > 0; --i)
    *p++ = static_cast<unsigned char>(0x80 | ((v >> (7 * i)) & 0x7F));
  *p++ = static_cast<unsigned char>(v & 0x7F);
  return p;
}

// put_small_sids stores count sub-identifiers at s, each below 0x80, as one
// octet each. Four at a time where the target has SSE2 (the last four
// overlapping those before them), each four narrowed to octets in
// registers; the count octets at p are all that is stored.
inline void put_small_sids(unsigned char *p, const std::uint32_t *s, std::int32_t count) {
#if defined(__SSE2__)
  if (count >= 4) {
    const auto four = [](unsigned char *to, const std::uint32_t *from) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
      v = _mm_packs_epi32(v, v);   // below 0x80: unchanged
      v = _mm_packus_epi16(v, v);  // likewise
      const int octets = _mm_cvtsi128_si32(v);
      std::memcpy(to, &octets, 4);
    };
    for (std::int32_t i = 0; i < count - 4; i += 4) four(p + i, s + i);
    four(p + count - 4, s + count - 4);
    return;
  }
#endif
  for (std::int32_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(s[i]);
}

// The element stores: each writes a whole element at p, which must have
// room for it (its size as the size functions count it), and returns the
// position after it. The Writer reserves that room first.

// put_header stores an identifier octet and the length octets of len (0 to
// kMaxContent; a negative len is written as its low 8 bits), the start of a
// constructed element.
inline unsigned char *put_header(unsigned char *p, int tag, std::int64_t len) {
  *p = static_cast<unsigned char>(tag);
  return put_length(p + 1, length_octets(len), static_cast<std::uint32_t>(len));
}

// put_integer stores an INTEGER element: the shortest two's-complement form.
inline unsigned char *put_integer(unsigned char *p, int tag, std::int32_t value) {
  const int n = int_octets(value);
  p[0] = static_cast<unsigned char>(tag);
  p[1] = static_cast<unsigned char>(n);
  return put_be(p + 2, static_cast<std::uint32_t>(value), n);
}

// put_uinteger stores an unsigned element: the value as a non-negative
// two's-complement number, 1 to 5 octets.
inline unsigned char *put_uinteger(unsigned char *p, int tag, std::uint32_t value) {
  const int n = uint_octets(value);
  p[0] = static_cast<unsigned char>(tag);
  p[1] = static_cast<unsigned char>(n);
  return put_be(p + 2, value, n);
}

// put_null stores the identifier octet and a zero length.
inline unsigned char *put_null(unsigned char *p, int tag) {
  p[0] = static_cast<unsigned char>(tag);
  p[1] = 0;
  return p + 2;
}

// put_octets stores an element whose contents are n (0 to kMaxContent)
// bytes.
inline unsigned char *put_octets(unsigned char *p, int tag, const unsigned char *bytes,
                                 std::int32_t n) {
  *p = static_cast<unsigned char>(tag);
  p = put_length(p + 1, length_octets(n), static_cast<std::uint32_t>(n));
  put_bytes(p, bytes, static_cast<std::size_t>(n));
  return p + n;
}

// put_oid stores an OBJECT IDENTIFIER element of content octets (its
// oid_content_octets, at most kMaxContent); oid has sub-identifiers and a
// first octet below 0x80.
inline __attribute__((always_inline)) unsigned char *put_oid(unsigned char *p, int tag,
                                                             const OID &oid, std::int64_t content) {
  // Locals, since the octets stored could alias the record's members.
  const std::uint32_t *sids = oid.oid_ptr;
  const std::int32_t count = oid.length;
  const auto first = static_cast<unsigned char>(oid_first_octet(oid));
  *p = static_cast<unsigned char>(tag);
  p = put_length(p + 1, length_octets(content), static_cast<std::uint32_t>(content));
  *p++ = first;
  if (content == count - 1) {
    // One octet for each sub-identifier after the first two: each is below
    // 0x80 (content counts at least one octet for each).
    put_small_sids(p, sids + 2, count - 2);
    return p + (count - 2);
  }
  for (std::int32_t i = 2; i < count; ++i) p = put_subid(p, sids[i]);
  return p;
}

class Writer {
 public:
  // Unbounded is the room of a writer over a caller's buffer whose end it is
  // not told: the exported cursor writers, for buffers sized beforehand.
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  Writer(unsigned char *p, std::size_t room) : p_(p), room_(room) {}

  unsigned char *pos() const { return p_; }
  std::size_t room() const { return room_; }
  bool ok() const { return ok_; }

  // length stores the length octets of len in lenlen octets (1 to 4).
  void length(int lenlen, std::uint32_t len) {
    if (unsigned char *p = take(static_cast<std::size_t>(lenlen))) put_length(p, lenlen, len);
  }

  // The element writers: put_header and the others above, each once its
  // whole element fits.
  void header(int tag, std::int64_t len) {
    if (unsigned char *p = take(1 + static_cast<std::size_t>(length_octets(len))))
      put_header(p, tag, len);
  }

  void integer(int tag, std::int32_t value) {
    if (unsigned char *p = take(2 + static_cast<std::size_t>(int_octets(value))))
      put_integer(p, tag, value);
  }

  void uinteger(int tag, std::uint32_t value) {
    if (unsigned char *p = take(2 + static_cast<std::size_t>(uint_octets(value))))
      put_uinteger(p, tag, value);
  }

  void null(int tag) {
    if (unsigned char *p = take(2)) put_null(p, tag);
  }

  void octets(int tag, const unsigned char *bytes, std::int32_t n) {
    if (unsigned char *p = take(1 + static_cast<std::size_t>(length_octets(n)) +
                                static_cast<std::size_t>(n)))
      put_octets(p, tag, bytes, n);
  }

  __attribute__((always_inline)) void oid(int tag, const OID &oid, std::int64_t content) {
    if (unsigned char *p = take(1 + static_cast<std::size_t>(length_octets(content)) +
                                static_cast<std::size_t>(content)))
      put_oid(p, tag, oid, content);
  }

  // raw stores n bytes unchanged.
  void raw(const unsigned char *bytes, std::size_t n) {
    if (unsigned char *p = take(n)) put_bytes(p, bytes, n);
  }

  // unit reserves size octets for a run of elements that the caller stores
  // with the put_ functions and that fill exactly those octets; null when
  // they do not fit, as for any unit.
  [[nodiscard]] unsigned char *unit(std::size_t size) { return take(size); }

 private:
  // take reserves the next n octets and returns where they begin, or null
  // when they do not fit: the writer has then failed for good and takes
  // nothing more.
  [[nodiscard]] unsigned char *take(std::size_t n) {
    if (n > room_) {
      ok_ = false;
      room_ = 0;
      return nullptr;
    }
    room_ -= n;
    unsigned char *p = p_;
    p_ += n;
    return p;
  }

  unsigned char *p_;
  std::size_t room_;
  bool ok_ = true;
};

}  // namespace vesk::ber

#endif  // VESK_INTERNAL_WRITER_H
