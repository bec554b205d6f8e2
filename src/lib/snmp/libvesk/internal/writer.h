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

class Writer {
 public:
  // Unbounded is the room of a writer over a caller's buffer whose end it is
  // not told: the exported cursor writers, for buffers sized beforehand.
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  Writer(unsigned char *p, std::size_t room) : p_(p), room_(room) {}

  unsigned char *pos() const { return p_; }
  std::size_t room() const { return room_; }
  bool ok() const { return ok_; }

  // length stores the length octets of len in lenlen octets (1 to 4): one
  // octet, or 0x80 + lenlen - 1 and the low lenlen - 1 octets of len, most
  // significant first.
  void length(int lenlen, std::uint32_t len) {
    if (!reserve(static_cast<std::size_t>(lenlen))) return;
    put_length(lenlen, len);
  }

  // header stores an identifier octet and the length octets of len (0 to
  // kMaxContent), the start of a constructed element.
  void header(int tag, std::int64_t len) {
    const int lenlen = length_octets(len);
    if (!reserve(1 + static_cast<std::size_t>(lenlen))) return;
    put(tag);
    put_length(lenlen, static_cast<std::uint32_t>(len));
  }

  // integer stores an INTEGER element: the shortest two's-complement form.
  void integer(int tag, std::int32_t value) {
    const int n = int_octets(value);
    if (!reserve(2 + static_cast<std::size_t>(n))) return;
    put(tag);
    put(n);
    put_be(static_cast<std::uint32_t>(value), n);
  }

  // uinteger stores an unsigned element: the value as a non-negative
  // two's-complement number, 1 to 5 octets.
  void uinteger(int tag, std::uint32_t value) {
    const int n = uint_octets(value);
    if (!reserve(2 + static_cast<std::size_t>(n))) return;
    put(tag);
    put(n);
    put_be(value, n);
  }

  // null stores the identifier octet and a zero length.
  void null(int tag) {
    if (!reserve(2)) return;
    put(tag);
    put(0);
  }

  // octets stores an element whose contents are n (0 to kMaxContent) bytes.
  void octets(int tag, const unsigned char *bytes, std::int32_t n) {
    const int lenlen = length_octets(n);
    if (!reserve(1 + static_cast<std::size_t>(lenlen) + static_cast<std::size_t>(n))) return;
    put(tag);
    put_length(lenlen, static_cast<std::uint32_t>(n));
    if (n > 0) std::memcpy(p_, bytes, static_cast<std::size_t>(n));
    p_ += n;
  }

  // oid stores an OBJECT IDENTIFIER element of content octets (its
  // oid_content_octets, at most kMaxContent); oid has sub-identifiers and a
  // first octet below 0x80.
  void oid(int tag, const OID &oid, std::int64_t content) {
    const int lenlen = length_octets(content);
    if (!reserve(1 + static_cast<std::size_t>(lenlen) + static_cast<std::size_t>(content))) return;
    put(tag);
    put_length(lenlen, static_cast<std::uint32_t>(content));
    put(static_cast<int>(oid_first_octet(oid)));
    for (std::int32_t i = 2; i < oid.length; ++i) put_subid(oid.oid_ptr[i]);
  }

  // raw stores n bytes unchanged.
  void raw(const unsigned char *bytes, std::size_t n) {
    if (!reserve(n)) return;
    if (n > 0) std::memcpy(p_, bytes, n);
    p_ += n;
  }

 private:
  // reserve takes n octets of the room, or fails the writer for good.
  [[nodiscard]] bool reserve(std::size_t n) {
    if (!ok_ || n > room_) {
      ok_ = false;
      room_ = 0;
      return false;
    }
    room_ -= n;
    return true;
  }

  void put(int octet) { *p_++ = static_cast<unsigned char>(octet); }

  // put_be stores the low n (1 to 5) octets of value, most significant first;
  // a fifth octet above 32 bits is 0x00.
  void put_be(std::uint32_t value, int n) {
    const std::uint64_t wide = value;
    for (int i = n - 1; i >= 0; --i) put(static_cast<int>((wide >> (8 * i)) & 0xFF));
  }

  void put_length(int lenlen, std::uint32_t len) {
    if (lenlen == 1) {
      put(static_cast<int>(len & 0xFF));
      return;
    }
    put(0x80 + lenlen - 1);
    put_be(len, lenlen - 1);
  }

  // put_subid stores one sub-identifier in base 128, bit 7 set on every
  // octet but the last.
  void put_subid(std::uint32_t v) {
    const int n = subid_octets(v);
    for (int i = n - 1; i > 0; --i) put(static_cast<int>(0x80 | ((v >> (7 * i)) & 0x7F)));
    put(static_cast<int>(v & 0x7F));
  }

  unsigned char *p_;
  std::size_t room_;
  bool ok_ = true;
};

}  // namespace vesk::ber

#endif  // VESK_INTERNAL_WRITER_H
