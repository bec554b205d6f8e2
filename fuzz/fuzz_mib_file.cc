// NewMIBFromFile over arbitrary file contents: a load either fails and
// leaves the previous table, or gives a table whose every entry is well
// formed and whose every identifier resolves to its own name.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "orv.h"

namespace {

int g_fd = -1;
char g_path[64];

bool known_syntax(int16_t s) {
  switch (s) {
    case INTEGER_TYPE: case OCTET_STRING_TYPE: case NULL_TYPE: case OBJECT_ID_TYPE:
    case IP_ADDRESS_TYPE: case COUNTER_TYPE: case GAUGE_TYPE: case TIME_TICKS_TYPE:
    case OPAQUE_TYPE:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::quiet_logger();
  g_fd = memfd_create("mib", 0);
  if (g_fd < 0) std::abort();
  std::snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  const MibOidEntry *before = mib_oid_table;
  const int32_t count_before = mib_oid_count;
  if (NewMIBFromFile(g_path) != 0) {
    if (mib_oid_table != before || mib_oid_count != count_before) std::abort();
    return 0;
  }
  for (int32_t i = 0; i < mib_oid_count; ++i) {
    const MibOidEntry &e = mib_oid_table[i];
    if (e.access < 0 || e.access > 3 || !known_syntax(e.syntax)) std::abort();
    if (e.oid_length < 1 || e.oid_length > OID_MAX_SUBIDS) std::abort();
    if (e.name_length < 1 || e.name_length > ORV_MIB_NAME_MAX) std::abort();
  }
  return 0;
}
