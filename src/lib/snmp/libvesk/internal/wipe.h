// wipe: clearing the bytes of a block that held the session's community (a
// community string, or a whole encoded message, which carries it) before
// the block is released. A released block keeps its bytes: in malloc's
// free memory, or on one of this library's free lists (alloc.h), where
// only the first word is overwritten. Only such blocks are wiped; the
// value model's other records are released as they are.

#ifndef VESK_INTERNAL_WIPE_H
#define VESK_INTERNAL_WIPE_H

#include <cstddef>
#include <cstring>

#include "internal/free.h"
#include "vesk/value.h"

namespace vesk {

// wipe zeroes the size bytes at block (which holds them) with stores that
// the compiler may not drop, although nothing reads the block again before
// it is released: the empty asm after the stores tells the compiler that
// the block may be read there. The blocks are mostly small (a community, a
// request's message): up to kInlineWipe bytes the stores are inline, of 16
// bytes or fewer, overlapping where the size is not a multiple, rather
// than a call.
inline constexpr std::size_t kInlineWipe = 256;

inline __attribute__((always_inline)) void wipe(void *block, std::size_t size) {
  auto *p = static_cast<unsigned char *>(block);
  const unsigned char zero[16] = {};
  if (size <= 16) {
    if (size >= 8) {
      std::memcpy(p, zero, 8);
      std::memcpy(p + (size - 8), zero, 8);
    } else if (size >= 4) {
      std::memcpy(p, zero, 4);
      std::memcpy(p + (size - 4), zero, 4);
    } else if (size != 0) {
      p[0] = 0;  // 1 to 3 bytes
      p[size / 2] = 0;
      p[size - 1] = 0;
    }
  } else if (size <= 64) {
    unsigned char *const end = p + size;
    std::memcpy(p, zero, 16);
    std::memcpy(end - 16, zero, 16);
    if (size > 32) {
      std::memcpy(p + 16, zero, 16);
      std::memcpy(end - 32, zero, 16);
    }
  } else if (size <= kInlineWipe) {
    // 32 bytes a turn while more than 32 are left, then the last 32.
    unsigned char *const end = p + size;
    for (; end - p > 32; p += 32) {
      std::memcpy(p, zero, 16);
      std::memcpy(p + 16, zero, 16);
      asm volatile("" : : "r"(p) : "memory");  // the stores stay stores, not memset
    }
    std::memcpy(end - 32, zero, 16);
    std::memcpy(end - 16, zero, 16);
  } else {
    std::memset(p, 0, size);
  }
  asm volatile("" : : "r"(block) : "memory");
}

// wipe_string wipes the bytes of a string (length of them; a string's
// buffer holds at least that many).
inline __attribute__((always_inline)) void wipe_string(OctetString *os) {
  if (os != nullptr && os->length > 0 && os->octet_ptr != nullptr)
    wipe(os->octet_ptr, static_cast<std::size_t>(os->length));
}

// free_secret is free_string for a string that holds a community: wiped
// first. (The members are read once: after a wipe the compiler must assume
// that memory changed.)
inline __attribute__((always_inline)) void free_secret(OctetString *os) {
  if (os == nullptr) return;
  unsigned char *const bytes = os->octet_ptr;
  if (os->length > 0 && bytes != nullptr) wipe(bytes, static_cast<std::size_t>(os->length));
  release(bytes);
  release_record(os);
}

// free_message is free_string for a message record's packlet: wiped first
// when it is a whole message (BuildAuthentication's, which begins with the
// message's SEQUENCE identifier and carries the community). The packlet of
// a parsed record is the PDU alone, which begins with the PDU's identifier:
// it holds no community and is released as it is.
inline __attribute__((always_inline)) void free_message(OctetString *os) {
  if (os == nullptr) return;
  unsigned char *const bytes = os->octet_ptr;
  if (os->length > 0 && bytes != nullptr && bytes[0] == SEQUENCE_TYPE)
    wipe(bytes, static_cast<std::size_t>(os->length));
  release(bytes);
  release_record(os);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_WIPE_H
