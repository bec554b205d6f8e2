// new_octet_string: MakeOctetString for the library's own hot paths (the
// decoder's strings and the copy of a parsed message's PDU), inlined where
// it is called. It returns what MakeOctetString returns and logs what it
// logs: a length it refuses goes to MakeOctetString itself, an allocation
// failure to its messages (module make_lib).

#ifndef VESK_INTERNAL_STRINGS_H
#define VESK_INTERNAL_STRINGS_H

#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/copy.h"
#include "vesk/value.h"

namespace vesk {

// string_malloc_failed logs MakeOctetString's message for a failed
// allocation of the record (buffer false) or of its bytes (buffer true),
// with the current errno's text.
[[gnu::cold]] void string_malloc_failed(bool buffer);

// fill_octet_string is the part of MakeOctetString after its checks:
// length is 0 to OCTET_STRING_MAX_LENGTH and bytes is not null unless
// length is 0.
inline __attribute__((always_inline)) OctetString *fill_octet_string(const unsigned char *bytes,
                                                                    std::int32_t length) {
  // Both members are set below; the record needs no clearing.
  auto *os = static_cast<OctetString *>(allocate(sizeof(OctetString)));
  if (__builtin_expect(os == nullptr, false)) {
    string_malloc_failed(false);
    return nullptr;
  }
  const std::size_t room = length != 0 ? static_cast<std::size_t>(length) : 1;
  auto *buffer = static_cast<unsigned char *>(allocate(room));
  if (__builtin_expect(buffer == nullptr, false)) {
    string_malloc_failed(true);
    release_record(os);
    return nullptr;
  }
  copy_bytes(buffer, bytes, static_cast<std::size_t>(length));
  os->octet_ptr = buffer;
  os->length = length;
  return os;
}

inline __attribute__((always_inline)) OctetString *new_octet_string(const unsigned char *bytes,
                                                                   std::int32_t length) {
  if (__builtin_expect(static_cast<std::uint32_t>(length) > OCTET_STRING_MAX_LENGTH ||
                           (bytes == nullptr && length > 0),
                       false))
    return MakeOctetString(bytes, length);  // refused, with its diagnostic
  return fill_octet_string(bytes, length);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_STRINGS_H
