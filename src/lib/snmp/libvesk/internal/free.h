// The bodies of FreeOctetString and FreeOID, inlined where the library
// releases a string or an identifier itself. Each accepts null.

#ifndef VESK_INTERNAL_FREE_H
#define VESK_INTERNAL_FREE_H

#include "internal/alloc.h"
#include "vesk/value.h"

namespace vesk {

inline __attribute__((always_inline)) void free_string(OctetString *os) {
  if (os == nullptr) return;
  release(os->octet_ptr);
  release_record(os);
}

inline __attribute__((always_inline)) void free_oid(OID *oid) {
  if (oid == nullptr) return;
  release(oid->oid_ptr);
  release_record(oid);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_FREE_H
