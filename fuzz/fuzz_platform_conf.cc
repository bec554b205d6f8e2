// The platform configuration reader over arbitrary file contents: the
// agent's port is -1 or a port, and the domain and control-board records
// are well formed (a terminated host and type within their fields).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orv.h"

namespace {

std::string g_conf;

// Each record is size bytes: the host has the first type_offset bytes and the type the rest. Each
// search stops at its own field's end, so a zero in the type cannot stand in for one missing from
// the host.
void CheckRecords(const unsigned char *records, int count, std::size_t size,
                  std::size_t type_offset) {
  if (count < 0 || (count > 0 && records == nullptr)) __builtin_trap();
  for (int i = 0; i < count; ++i) {
    const unsigned char *r = records + static_cast<std::size_t>(i) * size;
    if (std::memchr(r, '\0', type_offset) == nullptr) __builtin_trap();
    if (std::memchr(r + type_offset, '\0', size - type_offset) == nullptr) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::quiet_logger();
  const std::string dir = vesk::fuzz::make_temp_dir("vesk_fuzz_conf");
  // Set once, before the first run, to the directory where each run writes its file.
  setenv("ORVETC", dir.c_str(), 1);
  g_conf = dir + "/" + ORV_CONF_FILE;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Mode wb truncates, so no bytes of a longer earlier input remain.
  std::FILE *f = std::fopen(g_conf.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  // Closing flushes the buffered bytes, so the file is complete before the calls below.
  std::fclose(f);
  for (const char *host : {"alpha", "*", ""}) {
    const int port = get_platform_port(ORV_PORT_AGENT, host);
    // Here -1, 1 and 65535 pass, while 0 and 65536 trap.
    if (port != -1 && (port < 1 || port > 65535)) __builtin_trap();
  }
  // Starting from -1 makes records returned without a count trap in CheckRecords.
  int count = -1;
  void *domains = get_domain_config(&count);
  if (domains != nullptr)
    CheckRecords(static_cast<unsigned char *>(domains), count, ORV_DOMAIN_RECORD_SIZE,
                 ORV_DOMAIN_TYPE_OFFSET);
  std::free(domains);
  count = -1;
  void *boards = get_cb_config(&count);
  if (boards != nullptr)
    CheckRecords(static_cast<unsigned char *>(boards), count, ORV_CB_RECORD_SIZE,
                 ORV_CB_TYPE_OFFSET);
  std::free(boards);
  return 0;
}
