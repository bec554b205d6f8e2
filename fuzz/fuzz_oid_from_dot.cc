// MakeOIDFromDot over arbitrary text, with a small description loaded: an
// identifier it makes has 1 to 128 arcs, and its dotted text, when it fits,
// makes the same identifier again.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "orv.h"

namespace {

// The last entry has the single arc 4294967295, the largest value 32 bits hold, under a name with
// a hyphen and an underscore.
constexpr char kDescription[] =
    "sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n"
    "ifIndex 1.3.6.1.2.1.2.2.1.1 INTEGER read-only\n"
    "platformAmbientTemp 1.3.6.1.4.1.32473.2.16.1.1.3 INTEGER read-only\n"
    "a-b_c 4294967295 Opaque write-only\n";

// Lengths are compared first, so memcmp never reads past the shorter array; each arc takes 4
// bytes, so 9 arcs compare 36.
bool same(const OID *a, const OID *b) {
  return a->length == b->length &&
         std::memcmp(a->oid_ptr, b->oid_ptr, static_cast<std::size_t>(a->length) * 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::quiet_logger();
  const int fd = memfd_create("mib", 0);
  if (fd < 0 || write(fd, kDescription, sizeof kDescription - 1) < 0) std::abort();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (NewMIBFromFile(path) != 0) std::abort();
  // The path names this descriptor through /proc, so it must stay open until the load returns.
  close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  char *text = static_cast<char *>(std::malloc(size + 1));
  if (text == nullptr) return 0;
  std::memcpy(text, data, size);
  // The terminator makes the input a C string; a zero byte inside it ends the text earlier.
  text[size] = '\0';
  OID *oid = MakeOIDFromDot(text);
  std::free(text);
  if (oid == nullptr) return 0;
  if (oid->length < 1 || oid->length > OID_MAX_SUBIDS) std::abort();
  char dotted[ORV_DOT_BUFFER_SIZE];
  // A nonzero result skips the round trip and is not counted as a failure.
  if (MakeDotFromOID(oid, dotted) == 0) {
    if (std::strlen(dotted) >= sizeof dotted) std::abort();
    OID *again = MakeOIDFromDot(dotted);
    if (again == nullptr || !same(oid, again)) std::abort();
    FreeOID(again);
  }
  FreeOID(oid);
  return 0;
}
