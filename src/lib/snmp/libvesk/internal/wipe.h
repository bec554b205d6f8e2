// wipe: clearing the bytes of a block that held the session's community (a
// community string, or a whole encoded message, which carries it) before
// the block is released. A released block keeps its bytes: in malloc's
// free memory, or on one of this library's free lists (alloc.h), where
// only the first word is overwritten. Only such blocks are wiped; the
// value model's other records are released as they are.

#ifndef VESK_INTERNAL_WIPE_H
#define VESK_INTERNAL_WIPE_H

#include <string.h>

#include <cstddef>

#include "internal/free.h"
#include "vesk/value.h"

namespace vesk {

// wipe zeroes size bytes at block. The C library's explicit_bzero is a
// store that the compiler may not drop, although nothing reads the block
// again before it is released.
inline void wipe(void *block, std::size_t size) {
  if (block != nullptr && size != 0) ::explicit_bzero(block, size);
}

// wipe_string wipes the bytes of a string (length of them; a string's
// buffer holds at least that many).
inline void wipe_string(OctetString *os) {
  if (os != nullptr && os->length > 0) wipe(os->octet_ptr, static_cast<std::size_t>(os->length));
}

// free_secret is free_string for a string that holds a community or an
// encoded message: wiped first.
inline void free_secret(OctetString *os) {
  wipe_string(os);
  free_string(os);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_WIPE_H
