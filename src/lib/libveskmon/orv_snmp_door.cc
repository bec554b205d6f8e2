// fo_send_trap: hands a failover code to the platform agent through its
// door and returns the agent's status.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/diag.h"
#include "orv_door.h"
#include "veskmon/helpers.h"

namespace {

constexpr char kModule[] = "orv_snmp";

// The reply's status is its second 32-bit word.
constexpr std::size_t kStatusOffset = 4;
constexpr std::size_t kReplyMinimum = kStatusOffset + sizeof(std::int32_t);

// door_path is VESK_DOOR_PATH when set and not empty, else the agent's path.
const char *door_path() {
  const char *path = std::getenv("VESK_DOOR_PATH");
  return path != nullptr && path[0] != '\0' ? path : VESK_DOOR_DEFAULT_PATH;
}

}  // namespace

extern "C" int fo_send_trap(int32_t code) {
  const int d = orv_door_open(door_path());
  if (d < 0) {
    VESK_LOG(3, "fo_send_trap: Unable to open door %d", errno);
    return -1;
  }

  std::int32_t request = code;
  orv_door_arg_t arg{};
  arg.data_ptr = reinterpret_cast<char *>(&request);
  arg.data_size = sizeof request;
  arg.desc_ptr = nullptr;
  arg.desc_num = 0;
  arg.rbuf = nullptr;
  arg.rsize = 0;
  const int rc = orv_door_call(d, &arg);
  if (rc != 0) {
    VESK_LOG(3, "fo_send_trap: %d", errno);
    close(d);
    return rc;
  }

  // The reply is in memory of its own (no buffer was offered); a server
  // that answers fewer than the status's bytes is refused, not read past.
  std::int32_t status = -1;
  if (arg.rsize < kReplyMinimum) {
    VESK_LOG(3, "fo_send_trap: door reply of %d bytes is too short", static_cast<int>(arg.rsize));
  } else {
    std::memcpy(&status, arg.rbuf + kStatusOffset, sizeof status);
    if (status != 0) VESK_LOG(3, "fo_send_trap: door returned error %d ", status);
  }
  munmap(arg.rbuf, arg.rsize);
  close(d);
  return status;
}
