// Requests and the rest of the platform support: the message constructor,
// the sender, the millisecond wait and the file names.

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/clock.h"
#include "internal/diag.h"
#include "internal/wipe.h"
#include "orv.h"
#include "veskmon/session.h"

namespace {

// Makes an Authentication from a community string, sends a finished packet, waits in milliseconds
// and fills the file-name buffers. SendRequest needs packlet to hold the encoded bytes and the
// shared address Sin to be set beforehand. The message maker and the sender report failure by
// their result, with the cause in errno.
constexpr char kModule[] = "orv_request";

struct FileName {
  const char *label;
  char *buffer;
  // Points at the default's pointer, not its text, so InitUtilFileNames sees the default in force
  // when it runs.
  const char *const *fallback;
};
const FileName kFileNames[] = {
    {"fn_party_file", fn_party_file, &_fn_party_file},
    {"fn_acl_file", fn_acl_file, &_fn_acl_file},
    {"fn_view_file", fn_view_file, &_fn_view_file},
    {"fn_context_file", fn_context_file, &_fn_context_file},
    {"fn_snmpinfo_dat", fn_snmpinfo_dat, &_fn_snmpinfo_dat},
    {"fn_cluster_file", fn_cluster_file, &_fn_cluster_file},
};

}  // namespace

extern "C" {

Authentication *MakeV1Message(const char *community) {
  if (community == nullptr) {
    VESK_LOG(4, "MakeV1Message: null community\n");
    errno = EINVAL;
    return nullptr;
  }
  // Looking one byte past the limit tells a community of exactly the limit, which passes, from a
  // longer one, without scanning further.
  const std::size_t length = strnlen(community, OCTET_STRING_MAX_LENGTH + 1);
  if (length > OCTET_STRING_MAX_LENGTH) {
    VESK_LOG(4, "MakeV1Message: community longer than %d bytes\n", OCTET_STRING_MAX_LENGTH);
    errno = EINVAL;
    return nullptr;
  }
  OctetString *copy =
      MakeOctetString(reinterpret_cast<const unsigned char *>(community), static_cast<int32_t>(length));
  if (copy == nullptr) return nullptr;
  Authentication *auth = MakeAuthentication(copy);
  if (auth == nullptr) {
    // The copy still belongs to this function here. It is wiped before being freed because a
    // community serves as a password, and errno is kept so that the cleanup cannot hide the cause.
    const int saved = errno;
    vesk::wipe_string(copy);
    FreeOctetString(copy);
    errno = saved;
  }
  return auth;
}

int SendRequest(int fd, Authentication *auth) {
  if (auth == nullptr || auth->packlet == nullptr || auth->packlet->octet_ptr == nullptr ||
      auth->packlet->length <= 0) {
    errno = EINVAL;
    return -1;
  }
  const auto length = static_cast<std::size_t>(auth->packlet->length);
  ssize_t sent;
  do {
    sent = ::sendto(fd, auth->packlet->octet_ptr, length, 0,
                    reinterpret_cast<const struct sockaddr *>(&Sin), sizeof Sin);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -1;
  // A result of 1 thus means the whole packet was handed over.
  if (static_cast<std::size_t>(sent) != length) {
    errno = EMSGSIZE;
    return -1;
  }
  return 1;
}

void milliSleep(int milliseconds) {
  if (milliseconds <= 0) return;
  // The clock's milliseconds are whole ones, cut down: the deadline lies
  // one beyond, so that a wait resumed after a signal never ends early (it
  // may end up to a millisecond late).
  const std::int64_t deadline = vesk::clock::now_ms() + milliseconds + 1;
  // The first sleep is the plain request; only a resumed one uses the deadline. With the clock at
  // 1000 and a wait of 50, the deadline is 1051, so a signal at 1020 leaves 31.
  std::int64_t left = milliseconds;
  while (left > 0) {
    if (vesk::clock::sleep_ms(left) == 0) return;
    if (errno != EINTR) return;
    left = deadline - vesk::clock::now_ms();
  }
}

int InitUtilFileNames(void) {
  int result = 0;
  for (const FileName &f : kFileNames) {
    const char *fallback = *f.fallback;
    // A null default is given the refused length, so it shares the branch for names that are too
    // long.
    const std::size_t length =
        fallback != nullptr ? strnlen(fallback, VESKMON_FILE_NAME_SIZE) : VESKMON_FILE_NAME_SIZE;
    if (length >= VESKMON_FILE_NAME_SIZE) {
      VESK_LOG(3, "InitUtilFileNames: default of %s %s\n", f.label,
               fallback == nullptr ? "is null" : "is too long");
      f.buffer[0] = '\0';
      // One bad default empties its own buffer and fails the result, but the remaining names are
      // still set.
      result = -1;
      continue;
    }
    std::memcpy(f.buffer, fallback, length + 1);
  }
  return result;
}

}  // extern "C"
