// Writer: the encoder's write position and the room left after it.
//
// Every unit of output (a whole primitive element, the identifier and length
// octets of a constructed one, a run of copied octets) is reserved before
// its first octet is stored. A unit that does not fit is not written at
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

  // header stores an identifier octet and the length octets of len (0 to
  // kMaxContent; a negative len is written as its low 8 bits), the start
  // of a constructed element.
  void header(int tag, std::int64_t len) {
    const int lenlen = length_octets(len);
    if (unsigned char *p = take(1 + static_cast<std::size_t>(lenlen))) {
      *p = static_cast<unsigned char>(tag);
      put_length(p + 1, lenlen, static_cast<std::uint32_t>(len));
    }
  }

  // integer stores an INTEGER element: the shortest two's-complement form.
  void integer(int tag, std::int32_t value) {
    const int n = int_octets(value);
    if (unsigned char *p = take(2 + static_cast<std::size_t>(n))) {
      p[0] = static_cast<unsigned char>(tag);
      p[1] = static_cast<unsigned char>(n);
      put_be(p + 2, static_cast<std::uint32_t>(value), n);
    }
  }

  // uinteger stores an unsigned element: the value as a non-negative
  // two's-complement number, 1 to 5 octets.
  void uinteger(int tag, std::uint32_t value) {
    const int n = uint_octets(value);
    if (unsigned char *p = take(2 + static_cast<std::size_t>(n))) {
      p[0] = static_cast<unsigned char>(tag);
      p[1] = static_cast<unsigned char>(n);
      put_be(p + 2, value, n);
    }
  }

  // null stores the identifier octet and a zero length.
  void null(int tag) {
    if (unsigned char *p = take(2)) {
      p[0] = static_cast<unsigned char>(tag);
      p[1] = 0;
    }
  }

  // octets stores an element whose contents are n (0 to kMaxContent) bytes.
  void octets(int tag, const unsigned char *bytes, std::int32_t n) {
    const int lenlen = length_octets(n);
    const auto size = static_cast<std::size_t>(n);
    if (unsigned char *p = take(1 + static_cast<std::size_t>(lenlen) + size)) {
      *p = static_cast<unsigned char>(tag);
      p = put_length(p + 1, lenlen, static_cast<std::uint32_t>(n));
      if (size > 0) std::memcpy(p, bytes, size);
    }
  }

  // oid stores an OBJECT IDENTIFIER element of content octets (its
  // oid_content_octets, at most kMaxContent); oid has sub-identifiers and a
  // first octet below 0x80.
  void oid(int tag, const OID &oid, std::int64_t content) {
    const int lenlen = length_octets(content);
    if (unsigned char *p = take(1 + static_cast<std::size_t>(lenlen) +
                                static_cast<std::size_t>(content))) {
      *p = static_cast<unsigned char>(tag);
      p = put_length(p + 1, lenlen, static_cast<std::uint32_t>(content));
      *p++ = static_cast<unsigned char>(oid_first_octet(oid));
      // Locals, since the octets stored could alias the record's members.
      const std::uint32_t *sids = oid.oid_ptr;
      const std::int32_t count = oid.length;
      for (std::int32_t i = 2; i < count; ++i) p = put_subid(p, sids[i]);
    }
  }

  // raw stores n bytes unchanged.
  void raw(const unsigned char *bytes, std::size_t n) {
    if (unsigned char *p = take(n)) {
      if (n > 0) std::memcpy(p, bytes, n);
    }
  }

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
