// The door-call stand-in: a door is a UNIX-domain SOCK_SEQPACKET socket at
// the door's path, a call one request message and one reply message on a
// connection of its own (see orv_door.h).

#include "orv_door.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/clock.h"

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

// A bound on a wait: the moment it ends, or none.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : bounded_(timeout_ms >= 0),
        end_(vesk::clock::now_ms() + (timeout_ms < 0 ? 0 : timeout_ms)) {}
  bool bounded() const { return bounded_; }
  // left_ms is what remains of the wait, 0 once it has passed.
  int left_ms() const {
    const std::int64_t left = end_ - vesk::clock::now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
  }

 private:
  bool bounded_;
  std::int64_t end_;
};

// connect_within connects d to address; a server whose queue of
// connections is full keeps it waiting until the deadline (the socket's
// send time-out bounds a UNIX-domain connect).
int connect_within(int d, const sockaddr_un &address, const Deadline &deadline) {
  for (;;) {
    if (deadline.bounded()) {
      // A time-out of zero would mean none: a wait that has run out still
      // tries once, for the shortest time the socket can wait.
      const int left = deadline.left_ms();
      const timeval bound{left / 1000, left == 0 ? 1 : (left % 1000) * 1000};
      if (setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return -1;
    }
    if (connect(d, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    // A blocking connect gives EAGAIN only when its send time-out ran out.
    if (errno == EAGAIN && deadline.bounded()) errno = ETIMEDOUT;
    return -1;
  }
  if (deadline.bounded()) {
    // The calls that follow wait as the door's own.
    const timeval none{0, 0};
    if (setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) return -1;
  }
  return 0;
}

// wait_for_reply waits until the reply (or the server's end) can be read.
int wait_for_reply(int d, const Deadline &deadline) {
  if (!deadline.bounded()) return 0;  // the read itself waits
  for (;;) {
    pollfd ready{d, POLLIN, 0};
    const int n = vesk::clock::poll_ms(&ready, 1, deadline.left_ms());
    if (n > 0) return 0;
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

// reply_size waits for the reply and returns its full size without taking
// it, or -1 with errno (ECONNRESET when the server closed without a reply).
ssize_t reply_size(int d, const Deadline &deadline) {
  if (wait_for_reply(d, deadline) != 0) return -1;
  const ssize_t n = retrying([d] { return recv(d, nullptr, 0, MSG_PEEK | MSG_TRUNC); });
  if (n == 0) {
    // An orderly close, or an empty record, which no server sends: either
    // way there is no reply.
    errno = ECONNRESET;
    return -1;
  }
  return n;
}

int door_open(const char *path, const Deadline &deadline) {
  sockaddr_un address;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (!fill_address(path, &address)) return -1;
  const int d = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (d < 0) return -1;
  if (connect_within(d, address, deadline) != 0) {
    const int saved = errno;
    close(d);
    errno = saved;
    return -1;
  }
  return d;
}

int door_call(int d, orv_door_arg_t *arg, const Deadline &deadline) {
  if (arg == nullptr || arg->data_ptr == nullptr || arg->data_size == 0 ||
      arg->desc_ptr != nullptr || arg->desc_num != 0) {
    errno = EINVAL;
    return -1;
  }
  if (retrying([&] { return send(d, arg->data_ptr, arg->data_size, MSG_NOSIGNAL); }) < 0)
    return -1;

  const ssize_t size = reply_size(d, deadline);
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

}  // namespace

extern "C" int orv_door_open(const char *path) { return door_open(path, Deadline(-1)); }

extern "C" int orv_door_open_within(const char *path, int timeout_ms) {
  return door_open(path, Deadline(timeout_ms));
}

extern "C" int orv_door_call(int d, orv_door_arg_t *arg) { return door_call(d, arg, Deadline(-1)); }

extern "C" int orv_door_call_within(int d, orv_door_arg_t *arg, int timeout_ms) {
  return door_call(d, arg, Deadline(timeout_ms));
}
