// vesk-doord: the agent's door, served for hosts without the platform.
//
//   vesk-doord [--path PATH] [--status N] [--trap-port PORT]
//              [--community C] [--reply-bytes N] [--request-wait MS]
//
// Serves the door at PATH (default: VESK_DOOR_PATH, else the agent's own
// path) as a UNIX-domain SOCK_SEQPACKET socket. Every request of 4 bytes (a
// failover code, host order) gets one reply of 8 bytes: the code, then the
// status N (default 0), host order. With --trap-port, an accepted request
// (status 0) first sends an SNMPv1 trap to 127.0.0.1:PORT: enterprise
// specific, the code as its specific trap number and one binding
// platformOrvFailoverCode.0 holding it, with the community C (default:
// VESK_COMMUNITY, else "harvel"). --reply-bytes (4 to 64) makes the replies
// that long instead, for testing callers against a broken server.
//
// The socket appears at PATH only once it is listening. Connections are
// served side by side: one that sends nothing is dropped after MS
// milliseconds (--request-wait, 100 to 60000, default 2000), and
// beyond 64 waiting connections the one that has waited longest is
// dropped. A second server for the same door (however its path is spelt)
// refuses to start: the first holds a lock on PATH.lock. SIGTERM or SIGINT
// removes the socket and the lock file and ends the server with status 0.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "doord_trap.h"
#include "veskmon/helpers.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kStartError = 1;
// How long a connected client may take to send its request (by default),
// and how many connections may wait for theirs at once.
constexpr int kRequestWaitMs = 2000;
constexpr std::size_t kMostWaiting = 64;
constexpr int kBacklog = 64;
constexpr std::size_t kRequestSize = 4;

const char kUsage[] =
    "usage: vesk-doord [--path PATH] [--status N] [--trap-port PORT]\n"
    "                  [--community C] [--reply-bytes N] [--request-wait MS]\n";

struct Options {
  std::string path;
  std::int32_t status = 0;
  int trap_port = 0;  // 0: no trap
  std::string community;
  std::size_t reply_bytes = 8;
  int request_wait_ms = kRequestWaitMs;
};

void complain(const char *format, const char *a = "", const char *b = "") {
  std::fprintf(stderr, "vesk-doord: ");
  std::fprintf(stderr, format, a, b);
  std::fputc('\n', stderr);
}

bool parse_number(const char *text, long low, long high, long *out) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

const char *setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

// parse_options fills options, or returns false after saying why.
bool parse_options(int argc, char **argv, Options *options) {
  static const option kLong[] = {{"path", required_argument, nullptr, 'p'},
                                 {"status", required_argument, nullptr, 's'},
                                 {"trap-port", required_argument, nullptr, 't'},
                                 {"community", required_argument, nullptr, 'c'},
                                 {"reply-bytes", required_argument, nullptr, 'r'},
                                 {"request-wait", required_argument, nullptr, 'w'},
                                 {nullptr, 0, nullptr, 0}};
  options->path = setting("VESK_DOOR_PATH", VESK_DOOR_DEFAULT_PATH);
  options->community = setting("VESK_COMMUNITY", VESK_DEFAULT_COMMUNITY);
  int ch;
  long value;
  while ((ch = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (ch) {
      case 'p':
        options->path = optarg;
        break;
      case 's':
        if (!parse_number(optarg, INT32_MIN, INT32_MAX, &value)) {
          complain("bad status %s", optarg);
          return false;
        }
        options->status = static_cast<std::int32_t>(value);
        break;
      case 't':
        if (!parse_number(optarg, 1, 65535, &value)) {
          complain("bad trap port %s", optarg);
          return false;
        }
        options->trap_port = static_cast<int>(value);
        break;
      case 'c':
        options->community = optarg;
        break;
      case 'r':
        if (!parse_number(optarg, 4, 64, &value)) {
          complain("bad reply size %s (4 to 64)", optarg);
          return false;
        }
        options->reply_bytes = static_cast<std::size_t>(value);
        break;
      case 'w':
        if (!parse_number(optarg, 100, 60000, &value)) {
          complain("bad request wait %s (100 to 60000 ms)", optarg);
          return false;
        }
        options->request_wait_ms = static_cast<int>(value);
        break;
      default:
        return false;
    }
  }
  if (optind != argc) {
    complain("unexpected argument %s", argv[optind]);
    return false;
  }
  if (options->path.empty()) {
    complain("empty door path");
    return false;
  }
  return true;
}

bool fill_address(const std::string &name, sockaddr_un *address, socklen_t *length) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (name.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return true;
}

// canonical_door gives the door's path with its directory resolved
// (symbolic links, "." and "..", doubled slashes), so that every spelling
// of one door names one door; false after saying why.
bool canonical_door(const std::string &path, std::string *out) {
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    complain("door path names a directory: %s", path.c_str());
    return false;
  }
  char *real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    complain("cannot serve %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::string resolved = real;
  std::free(real);
  *out = (resolved == "/" ? "" : resolved) + "/" + base;
  return true;
}

// lock_door takes the guard against a second server: an exclusive lock on
// the file DOOR.lock beside the door, which the door's directory protects
// as it protects the door, and which the system lets go when this process
// ends. Returns the lock's descriptor; -1 when another server holds it
// (*held set) or it cannot be taken (said why).
int lock_door(const std::string &lock, bool *held) {
  *held = false;
  // A server that ends removes its lock file: a lock taken on a file that
  // is no longer at the path guards nothing, and is taken again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int d = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat own, there;
    if (d < 0 || fstat(d, &own) != 0 || !S_ISREG(own.st_mode)) {
      const int error = d < 0 ? errno : EINVAL;
      if (d >= 0) close(d);
      complain("cannot lock %s: %s", lock.c_str(), std::strerror(error));
      return -1;
    }
    if (flock(d, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(d);
      if (error == EWOULDBLOCK) {
        *held = true;
      } else {
        complain("cannot lock %s: %s", lock.c_str(), std::strerror(error));
      }
      return -1;
    }
    if (lstat(lock.c_str(), &there) == 0 && there.st_dev == own.st_dev &&
        there.st_ino == own.st_ino)
      return d;
    close(d);
  }
  complain("cannot lock %s: it keeps being replaced", lock.c_str());
  return -1;
}

// listen_at makes the listening socket and puts it at path in one step
// (bound under a name of its own, then renamed), so that a client never
// finds a socket there that does not listen yet. Stores the socket's inode.
int listen_at(const std::string &path, ino_t *inode) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    complain("%s exists and is not a socket", path.c_str());
    return -1;
  }
  const std::string staging = path + "." + std::to_string(getpid());
  sockaddr_un address;
  socklen_t length;
  if (!fill_address(staging, &address, &length)) {
    complain("door path too long: %s", path.c_str());
    return -1;
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    complain("socket: %s", std::strerror(errno));
    return -1;
  }
  unlink(staging.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
      listen(listener, kBacklog) != 0 || rename(staging.c_str(), path.c_str()) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    complain("cannot serve %s: %s", path.c_str(), std::strerror(errno));
    unlink(staging.c_str());
    close(listener);
    return -1;
  }
  *inode = st.st_ino;
  return listener;
}

// remove_if_ours unlinks path when it is still the socket this server made.
void remove_if_ours(const std::string &path, ino_t inode) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
}

std::uint32_t uptime_ticks(const timespec &start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long cs =
      (now.tv_sec - start.tv_sec) * 100LL + (now.tv_nsec - start.tv_nsec) / 10'000'000LL;
  return static_cast<std::uint32_t>(cs < 0 ? 0 : cs);
}

// answer reads the request that has come on a connection and replies.
void answer(int connection, const Options &options, const timespec &start) {
  unsigned char request[kRequestSize + 1];
  const ssize_t n = recv(connection, request, sizeof request, MSG_TRUNC | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kRequestSize)) {
    if (n > 0) std::fprintf(stderr, "vesk-doord: request of %zd bytes refused\n", n);
    return;
  }
  std::int32_t code;
  std::memcpy(&code, request, sizeof code);
  if (options.trap_port != 0 && options.status == 0 &&
      !vesk::doord::send_failover_trap(options.trap_port, options.community, code,
                                       uptime_ticks(start))) {
    std::fprintf(stderr, "vesk-doord: trap for code %d not sent\n", code);
  }
  unsigned char reply[64] = {};
  std::memcpy(reply, &code, sizeof code);
  std::memcpy(reply + 4, &options.status, sizeof options.status);
  send(connection, reply, options.reply_bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The connections waiting for their request, oldest first.
struct Waiting {
  int fd;
  std::int64_t until_ms;  // when it is dropped unanswered
};

// serve runs the server until SIGTERM or SIGINT: one loop that watches the
// listener, the stop signals and every connection that has not sent its
// request, so that no connection holds up another.
void serve(int listener, int signals, const Options &options) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::deque<Waiting> waiting;
  std::vector<pollfd> watch;
  for (;;) {
    const std::int64_t now = now_ms();
    // Connections whose time is up are dropped.
    while (!waiting.empty() && waiting.front().until_ms <= now) {
      close(waiting.front().fd);
      waiting.pop_front();
    }
    watch.assign({{listener, POLLIN, 0}, {signals, POLLIN, 0}});
    for (const Waiting &w : waiting) watch.push_back({w.fd, POLLIN, 0});
    const int timeout =
        waiting.empty() ? -1 : static_cast<int>(waiting.front().until_ms - now);
    if (poll(watch.data(), watch.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      complain("poll: %s", std::strerror(errno));
      return;
    }
    if (watch[1].revents != 0) return;
    // Requests (or ends) first, then the new connections behind them.
    std::deque<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (watch[i + 2].revents == 0) {
        still.push_back(waiting[i]);
        continue;
      }
      if ((watch[i + 2].revents & POLLIN) != 0) answer(waiting[i].fd, options, start);
      close(waiting[i].fd);
    }
    waiting.swap(still);
    if ((watch[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) break;
      // At the cap, the connection that has waited longest makes room.
      if (waiting.size() == kMostWaiting) {
        close(waiting.front().fd);
        waiting.pop_front();
      }
      waiting.push_back({connection, now_ms() + options.request_wait_ms});
    }
  }
}

// stop_signals blocks SIGTERM and SIGINT and returns a descriptor that
// reads them, so that the loop below sees them between two connections.
int stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  signal(SIGPIPE, SIG_IGN);
  const int signals = stop_signals();
  if (signals < 0) {
    complain("signals: %s", std::strerror(errno));
    return kStartError;
  }
  std::string door;
  if (!canonical_door(options.path, &door)) return kStartError;
  const std::string lock = door + ".lock";
  bool held = false;
  const int guard = lock_door(lock, &held);
  if (guard < 0) {
    if (held) complain("a server already answers at %s", options.path.c_str());
    return kStartError;
  }
  ino_t inode = 0;
  const int listener = listen_at(door, &inode);
  if (listener < 0) {
    unlink(lock.c_str());
    close(guard);
    return kStartError;
  }
  serve(listener, signals, options);
  remove_if_ours(door, inode);
  close(listener);
  // The lock file goes while it is still held (see lock_door).
  unlink(lock.c_str());
  close(guard);
  return 0;
}
