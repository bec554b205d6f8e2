// ReadSnmpInitEntry over arbitrary file contents: every record of the file
// is read into an entry that sits alone in a block of its own size, and each
// text member must end within its member.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vesk/fileio.h"

namespace {

// Members a record does not set keep this pattern.
constexpr unsigned char kPattern = 0xa5;

bool untouched(const void *member, std::size_t size) {
  const unsigned char *p = static_cast<const unsigned char *>(member);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != kPattern) return false;
  return true;
}

void check(const SnmpInitEntry &e) {
  switch (e.type) {
    case SNMP_INIT_ENABLE_AUTHEN_TRAPS:
      break;
    case SNMP_INIT_COMMUNITY:
      if (std::memchr(e.value.text, 0, sizeof e.value.text) == nullptr) std::abort();
      if (std::memchr(e.last.word, 0, sizeof e.last.word) == nullptr) std::abort();
      break;
    case SNMP_INIT_TRAP:
      if (std::memchr(e.value.text, 0, sizeof e.value.text) == nullptr) std::abort();
      break;
    default:  // text records set value only
      if (std::memchr(e.value.text, 0, sizeof e.value.text) == nullptr) std::abort();
      if (!untouched(&e.address, sizeof e.address) || !untouched(&e.last, sizeof e.last))
        std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static bool once = (vesk::fuzz::quiet_logger(), true);
  (void)once;

  // The file: a copy of the input in memory.
  void *copy = std::malloc(size != 0 ? size : 1);
  if (size != 0) std::memcpy(copy, data, size);
  ConfigFile file{};
  file.stream = fmemopen(copy, size, "r");
  if (file.stream == nullptr) {
    std::free(copy);
    return 0;
  }
  ConfigFile *const saved = sfp;
  sfp = &file;

  auto *entry = static_cast<SnmpInitEntry *>(std::malloc(sizeof(SnmpInitEntry)));
  for (std::size_t reads = 0;; ++reads) {
    std::memset(entry, kPattern, sizeof *entry);
    const int r = ReadSnmpInitEntry(entry);
    if (r == SNMP_INIT_END) break;
    if (r == SNMP_INIT_RECORD) check(*entry);
    else if (r != SNMP_INIT_BAD_LINE) std::abort();
    // Each call reads at least one line of at least one byte.
    if (reads > size) std::abort();
  }
  if (file.line_count < 0 || static_cast<std::size_t>(file.line_count) > size) std::abort();
  std::free(entry);
  std::fclose(file.stream);
  std::free(copy);
  sfp = saved;
  return 0;
}
