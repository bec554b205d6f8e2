// fo_send_trap: hands a failover code to the platform agent through its
// door and returns the agent's status.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/clock.h"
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

// The bound on the whole call, in seconds: VESK_DOOR_TIMEOUT when set.
constexpr int kDefaultTimeoutS = 60;
constexpr long kLongestTimeoutS = 86400;

// door_timeout_s is VESK_DOOR_TIMEOUT when it is a whole number of seconds
// from 1 to a day, the default when unset or empty; another value is
// reported and the default used.
int door_timeout_s() {
  const char *text = std::getenv("VESK_DOOR_TIMEOUT");
  if (text == nullptr || text[0] == '\0') return kDefaultTimeoutS;
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] < '0' || text[0] > '9' || value < 1 ||
      value > kLongestTimeoutS) {
    VESK_LOG(4,
             "fo_send_trap: VESK_DOOR_TIMEOUT '%s' is not a number of seconds from 1 to %ld; "
             "%d s used",
             text, kLongestTimeoutS, kDefaultTimeoutS);
    return kDefaultTimeoutS;
  }
  return static_cast<int>(value);
}

}  // namespace

extern "C" int fo_send_trap(int32_t code) {
  const char *path = door_path();
  const int timeout_s = door_timeout_s();
  const std::int64_t deadline = vesk::clock::now_ms() + timeout_s * 1000LL;
  auto left_ms = [deadline] {
    const std::int64_t left = deadline - vesk::clock::now_ms();
    return static_cast<int>(left < 0 ? 0 : left);
  };
  // A server that does not answer in time fails the call as a failed door
  // call does, naming the door and the wait.
  auto timed_out = [&] {
    VESK_LOG(3, "fo_send_trap: door %s did not answer within %d s", path, timeout_s);
    return -1;
  };

  const int d = orv_door_open_within(path, left_ms());
  if (d < 0) {
    if (errno == ETIMEDOUT) return timed_out();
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
  const int rc = orv_door_call_within(d, &arg, left_ms());
  if (rc != 0) {
    const int error = errno;
    close(d);
    if (error == ETIMEDOUT) return timed_out();
    VESK_LOG(3, "fo_send_trap: %d", error);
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
