// The trap sink's sockets and loop.

#include "sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "tolk.h"

// Every diagnostic is one event of the logger, module "trapsink".
#define SINK_LOG(level, ...)                       \
  do {                                             \
    logger_mt_lock((level), "trapsink", __LINE__); \
    logger_locked_event(__VA_ARGS__);              \
  } while (0)

namespace trapsink {
namespace {

constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

// Datagrams taken per wake-up, so that clients are served between bursts.
constexpr int kDatagramsPerWake = 64;

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signo) { g_stop_signal = signo; }

std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Client {
  int id;
  Fd fd;
  std::vector<std::uint8_t> backlog;  // bytes accepted for this client, not yet sent
  std::size_t sent = 0;               // bytes of backlog already sent
  std::int64_t last_progress_ms = 0;  // when backlog last shrank or started

  std::size_t pending() const { return backlog.size() - sent; }
};

class Sink {
 public:
  explicit Sink(const Options &options) : options_(options) {}
  ~Sink() { teardown(); }

  bool setup();
  void loop();

 private:
  bool open_udp();
  bool open_listener();
  bool claim_path();
  bool write_port_file();
  void teardown();

  void accept_clients();
  void receive_datagrams();
  void forward(const std::uint8_t *record, std::size_t size);
  // Sends what the client's backlog holds; false when the client must go.
  bool flush(Client &client, std::int64_t now);
  void serve_client(Client &client, short revents, std::int64_t now);
  void drop(Client &client, const char *why);
  int poll_timeout_ms(std::int64_t now) const;

  const Options &options_;
  Fd udp_;
  Fd listener_;
  bool own_path_ = false;
  ino_t path_inode_ = 0;
  dev_t path_device_ = 0;
  bool wrote_port_file_ = false;
  int port_ = 0;
  int next_client_id_ = 1;
  std::deque<std::unique_ptr<Client>> clients_;
};

bool Sink::open_udp() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
    SINK_LOG(kError, "%s is not a dotted IPv4 address", options_.address.c_str());
    return false;
  }
  udp_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (udp_.get() < 0) {
    SINK_LOG(kError, "UDP socket not created: %s", std::strerror(errno));
    return false;
  }
  if (bind(udp_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    SINK_LOG(kError, "bind %s:%d failed: %s", options_.address.c_str(), options_.port,
             std::strerror(errno));
    return false;
  }
  socklen_t length = sizeof address;
  if (getsockname(udp_.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    SINK_LOG(kError, "getsockname failed: %s", std::strerror(errno));
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

// fill_path fills a UNIX-domain address with path and its NUL; false when
// the path does not fit.
bool fill_path(sockaddr_un &address, const std::string &path) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket file whose owner is gone refuses connections; one whose owner
// lives accepts them.
bool someone_listens(const sockaddr_un &address) {
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  return connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
         0;
}

// claim_path binds the listener to the clients' path. A socket file that
// nobody listens on is what a crashed sink leaves behind; it is removed and
// taken. A live socket, or a file of another kind, is left alone.
bool Sink::claim_path() {
  sockaddr_un address;
  const std::string &path = options_.path;
  if (!fill_path(address, path)) {
    SINK_LOG(kError, "socket path too long (%zu bytes, at most %zu): %s", path.size(),
             sizeof address.sun_path - 1, path.c_str());
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const mode_t old_mask = umask(~options_.mode & 0777);
    const int bound =
        bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int bind_error = errno;
    umask(old_mask);
    if (bound == 0) return true;
    if (bind_error != EADDRINUSE || attempt == 1) {
      SINK_LOG(kError, "bind %s failed: %s", path.c_str(), std::strerror(bind_error));
      return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;  // gone meanwhile: try again
    if (!S_ISSOCK(info.st_mode)) {
      SINK_LOG(kError, "%s exists and is not a socket", path.c_str());
      return false;
    }
    if (someone_listens(address)) {
      SINK_LOG(kError, "another trap sink is listening at %s", path.c_str());
      return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      SINK_LOG(kError, "stale socket %s not removed: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    SINK_LOG(kWarning, "removed stale socket %s", path.c_str());
  }
  return false;
}

bool Sink::open_listener() {
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) {
    SINK_LOG(kError, "UNIX-domain socket not created: %s", std::strerror(errno));
    return false;
  }
  if (!claim_path()) return false;
  own_path_ = true;
  struct stat info {};
  if (stat(options_.path.c_str(), &info) == 0) {
    path_inode_ = info.st_ino;
    path_device_ = info.st_dev;
  }
  if (listen(listener_.get(), 16) != 0) {
    SINK_LOG(kError, "listen %s failed: %s", options_.path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The port goes to a temporary file first and is renamed into place, so a
// reader never sees a half-written number.
bool Sink::write_port_file() {
  if (options_.port_file.empty()) return true;
  const std::string temporary = options_.port_file + ".tmp";
  FILE *out = std::fopen(temporary.c_str(), "we");
  bool ok = out != nullptr && std::fprintf(out, "%d\n", port_) > 0;
  if (out != nullptr && std::fclose(out) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), options_.port_file.c_str()) != 0) ok = false;
  if (!ok) {
    SINK_LOG(kError, "port file %s not written: %s", options_.port_file.c_str(),
             std::strerror(errno));
    std::remove(temporary.c_str());
    return false;
  }
  wrote_port_file_ = true;
  return true;
}

bool Sink::setup() {
  if (!open_udp() || !open_listener() || !write_port_file()) return false;
  SINK_LOG(kInfo, "listening on %s:%d, forwarding to %s", options_.address.c_str(), port_,
           options_.path.c_str());
  std::printf("ready %s:%d %s\n", options_.address.c_str(), port_, options_.path.c_str());
  std::fflush(stdout);
  return true;
}

// teardown removes the socket only while it is still the one this sink
// bound: a successor that took over the path keeps its socket.
void Sink::teardown() {
  clients_.clear();
  listener_.reset();
  udp_.reset();
  if (own_path_) {
    struct stat info {};
    if (stat(options_.path.c_str(), &info) == 0 && info.st_ino == path_inode_ &&
        info.st_dev == path_device_)
      unlink(options_.path.c_str());
    own_path_ = false;
  }
  if (wrote_port_file_) {
    std::remove(options_.port_file.c_str());
    wrote_port_file_ = false;
  }
}

void Sink::accept_clients() {
  for (;;) {
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        SINK_LOG(kError, "accept failed: %s", std::strerror(errno));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (static_cast<int>(clients_.size()) >= options_.max_clients) {
      SINK_LOG(kWarning, "too many clients (%d); connection refused", options_.max_clients);
      close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->id = next_client_id_++;
    client->fd.reset(fd);
    SINK_LOG(kDebug, "client %d connected", client->id);
    clients_.push_back(std::move(client));
  }
}

void Sink::receive_datagrams() {
  // The message goes straight after the header, so each record is built in
  // place and handed to every client as one buffer.
  std::uint8_t record[kHeaderSize + kMaxMessage];
  for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes the result the datagram's full size, so an oversized
    // one is recognised instead of being forwarded cut.
    const ssize_t n = recvfrom(udp_.get(), record + kHeaderSize, kMaxMessage, MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        SINK_LOG(kError, "receive failed: %s", std::strerror(errno));
      return;
    }
    char sender[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    if (n == 0) {
      SINK_LOG(kWarning, "dropped an empty datagram from %s:%u", sender,
               static_cast<unsigned>(ntohs(from.sin_port)));
      continue;
    }
    if (static_cast<std::size_t>(n) > kMaxMessage) {
      SINK_LOG(kWarning, "dropped a datagram of %zd bytes from %s:%u: more than %zu bytes", n,
               sender, static_cast<unsigned>(ntohs(from.sin_port)), kMaxMessage);
      continue;
    }
    const std::int32_t length = static_cast<std::int32_t>(n);
    std::memcpy(record, &from.sin_addr.s_addr, 4);
    std::memcpy(record + 4, &from.sin_port, 2);
    std::memcpy(record + 6, &length, 4);
    forward(record, kHeaderSize + static_cast<std::size_t>(n));
  }
}

void Sink::forward(const std::uint8_t *record, std::size_t size) {
  const std::int64_t now = now_ms();
  for (auto &client : clients_) {
    if (client->fd.get() < 0) continue;
    if (client->pending() == 0) {
      // The usual case: the whole record in one send.
      const ssize_t n = send(client->fd.get(), record, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(size)) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop(*client, std::strerror(errno));
        continue;
      }
      const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
      client->backlog.assign(record + done, record + size);
      client->sent = 0;
      client->last_progress_ms = now;
      continue;
    }
    if (client->pending() + size > options_.backlog_limit) {
      char why[64];
      std::snprintf(why, sizeof why, "backlog over %zu bytes", options_.backlog_limit);
      drop(*client, why);
      continue;
    }
    client->backlog.insert(client->backlog.end(), record, record + size);
  }
  std::erase_if(clients_, [](const auto &c) { return c->fd.get() < 0; });
}

bool Sink::flush(Client &client, std::int64_t now) {
  while (client.pending() > 0) {
    const ssize_t n = send(client.fd.get(), client.backlog.data() + client.sent,
                           client.pending(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      drop(client, std::strerror(errno));
      return false;
    }
    client.sent += static_cast<std::size_t>(n);
    client.last_progress_ms = now;
  }
  client.backlog.clear();
  client.sent = 0;
  return true;
}

void Sink::serve_client(Client &client, short revents, std::int64_t now) {
  if (revents & (POLLERR | POLLNVAL)) {
    drop(client, "socket error");
    return;
  }
  if (revents & (POLLIN | POLLHUP)) {
    // Clients have nothing to say; whatever they send is read and ignored,
    // and the end of their stream is their departure.
    std::uint8_t discard[512];
    const ssize_t n = recv(client.fd.get(), discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      SINK_LOG(kDebug, "client %d disconnected", client.id);
      client.fd.reset();
      return;
    }
  }
  if ((revents & POLLOUT) && !flush(client, now)) return;
  if (client.pending() > 0 && now - client.last_progress_ms >= options_.stall_ms) {
    char why[64];
    std::snprintf(why, sizeof why, "took no data for %d ms", options_.stall_ms);
    drop(client, why);
  }
}

void Sink::drop(Client &client, const char *why) {
  SINK_LOG(kWarning, "client %d dropped: %s", client.id, why);
  client.fd.reset();
}

// The loop sleeps until something arrives, or until the earliest moment a
// stalled client is due to be dropped.
int Sink::poll_timeout_ms(std::int64_t now) const {
  int timeout = -1;
  for (const auto &client : clients_) {
    if (client->pending() == 0) continue;
    const std::int64_t left = client->last_progress_ms + options_.stall_ms - now;
    const int wait = left > 0 ? static_cast<int>(left) : 0;
    if (timeout < 0 || wait < timeout) timeout = wait;
  }
  return timeout;
}

void Sink::loop() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signo);
  // The stop signals are blocked except inside ppoll, so one that arrives
  // between two waits ends the next wait instead of being missed.
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&wait_mask, signo);

  std::vector<pollfd> fds;
  while (g_stop_signal == 0) {
    fds.clear();
    fds.push_back({listener_.get(), POLLIN, 0});
    fds.push_back({udp_.get(), POLLIN, 0});
    for (const auto &client : clients_)
      fds.push_back(
          {client->fd.get(), static_cast<short>(POLLIN | (client->pending() ? POLLOUT : 0)), 0});
    const int timeout = poll_timeout_ms(now_ms());
    timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
    const int ready = ppoll(fds.data(), fds.size(), timeout < 0 ? nullptr : &ts, &wait_mask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SINK_LOG(kError, "poll failed: %s", std::strerror(errno));
      break;
    }
    const std::int64_t now = now_ms();
    // Clients first: one whose connection is already queued gets the
    // datagram that woke this round.
    for (std::size_t i = 0; i < clients_.size(); ++i)
      serve_client(*clients_[i], fds[i + 2].revents, now);
    std::erase_if(clients_, [](const auto &c) { return c->fd.get() < 0; });
    if (fds[0].revents & POLLIN) accept_clients();
    if (fds[1].revents & POLLIN) receive_datagrams();
  }
  if (g_stop_signal != 0) SINK_LOG(kInfo, "stopping on signal %d", static_cast<int>(g_stop_signal));
  sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
}

}  // namespace

int run(const Options &options) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Sink sink(options);
  if (!sink.setup()) return 1;
  sink.loop();
  return 0;
}

}  // namespace trapsink
