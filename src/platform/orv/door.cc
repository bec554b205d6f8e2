// The door-call stand-in: a door is a UNIX-domain SOCK_SEQPACKET socket at
// the door's path, a call one request message and one reply message on a
// connection of its own (see orv_door.h).

#include "orv_door.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// fill_address puts path into a UNIX-domain address; false (errno
// ENAMETOOLONG) when it does not fit with its NUL.
bool fill_address(const char *path, sockaddr_un *address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const std::size_t n = std::strlen(path);
  if (n >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path, n + 1);
  return true;
}

// retrying runs a socket call again for as long as a signal cuts it short.
template <class Call>
ssize_t retrying(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

// reply_size waits for the reply and returns its full size without taking
// it, or -1 with errno (ECONNRESET when the server closed without a reply).
ssize_t reply_size(int d) {
  const ssize_t n = retrying([d] { return recv(d, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
  if (n == 0) {
    // An orderly close, or an empty record, which no server sends: either
    // way there is no reply.
    errno = ECONNRESET;
    return -1;
  }
  return n;
}

}  // namespace

extern "C" int orv_door_open(const char *path) {
  sockaddr_un address;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!fill_address(path, &address)) return -1;
  const int d = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (d < 0) return -1;
  if (retrying([&] {
        return static_cast<ssize_t>(
            connect(d, reinterpret_cast<const sockaddr *>(&address), sizeof address));
      }) != 0) {
    const int saved = errno;
    close(d);
    errno = saved;
    return -1;
  }
  return d;
}

extern "C" int orv_door_call(int d, orv_door_arg_t *arg) {
  if (arg == nullptr || arg->data_ptr == nullptr || arg->data_size == 0 ||
      arg->desc_ptr != nullptr || arg->desc_num != 0) {
    errno = EINVAL;
    return -1;
  }
  if (retrying([&] { return send(d, arg->data_ptr, arg->data_size, MSG_NOSIGNAL); }) < 0)
    return -1;

  const ssize_t size = reply_size(d);
  if (size < 0) return -1;
  const auto n = static_cast<std::size_t>(size);

  // The caller's buffer when the reply fits, else new memory of its own.
  char *place = arg->rbuf;
  const bool mapped = place == nullptr || arg->rsize < n;
  if (mapped) {
    void *block = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      errno = ENOMEM;
      return -1;
    }
    place = static_cast<char *>(block);
  }
  const ssize_t got = retrying([&] { return recv(d, place, n, 0); });
  if (got != size) {
    const int saved = got < 0 ? errno : ECONNRESET;
    if (mapped) munmap(place, n);
    errno = saved;
    return -1;
  }
  arg->rbuf = place;
  arg->rsize = n;
  return 0;
}
