// The trap sink's sockets and loop.

#include "sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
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

// Datagrams and connections taken per wake-up, so that clients are served
// between bursts and a peer that connects in a loop cannot hold the loop.
constexpr int kDatagramsPerWake = 64;
constexpr int kAcceptsPerWake = 16;

// Repeated events of one kind are written at most once in this time.
constexpr std::int64_t kRepeatMs = 1000;
// The kernel's drop count is reported at most once in this time.
constexpr std::int64_t kDropReportMs = 10000;
// Long before any clock reading: nothing has happened yet.
constexpr std::int64_t kNever = INT64_MIN / 2;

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

// The kinds of event a peer can make repeat at its own pace.
enum Kind {
  kConnected,
  kDisconnected,
  kRefused,
  kEmptyDatagram,
  kOversized,
  kClientDropped,
  kAcceptFailed,
  kReceiveFailed,
  kHandedOver,
  kKinds
};

// RepeatLimit writes at most one line a second per kind. The first event of
// a kind that has been quiet for a second is written at once; the ones that
// follow within the second are held, and once the second is over the latest
// of them is written with the count of the others folded in.
class RepeatLimit {
 public:
  void note(Kind kind, int level, int line, std::int64_t now, const char *format, ...)
      __attribute__((format(printf, 6, 7)));
  // flush writes the held events whose second is over, or all of them.
  void flush(std::int64_t now, bool all);
  // due_ms is the time until the next held event is to be written, or -1.
  std::int64_t due_ms(std::int64_t now) const;

 private:
  struct Slot {
    std::int64_t written_ms = kNever;  // when the last line of this kind went out
    std::uint64_t held = 0;            // events since then not written
    int level = 0;
    int line = 0;
    char text[320] = "";  // the latest of them
  };
  static void write(const Slot &slot, std::uint64_t more);
  Slot slots_[kKinds];
};

void RepeatLimit::write(const Slot &slot, std::uint64_t more) {
  logger_mt_lock(slot.level, "trapsink", slot.line);
  if (more == 0)
    logger_locked_event("%s", slot.text);
  else
    logger_locked_event("%s (%" PRIu64 " more suppressed)", slot.text, more);
}

void RepeatLimit::note(Kind kind, int level, int line, std::int64_t now, const char *format,
                       ...) {
  Slot &slot = slots_[kind];
  if (slot.held > 0 && now - slot.written_ms >= kRepeatMs) {
    write(slot, slot.held - 1);
    slot.written_ms = now;
    slot.held = 0;
  }
  slot.level = level;
  slot.line = line;
  va_list args;
  va_start(args, format);
  std::vsnprintf(slot.text, sizeof slot.text, format, args);
  va_end(args);
  if (now - slot.written_ms >= kRepeatMs) {
    write(slot, 0);
    slot.written_ms = now;
  } else {
    ++slot.held;
  }
}

void RepeatLimit::flush(std::int64_t now, bool all) {
  for (Slot &slot : slots_) {
    if (slot.held == 0 || (!all && now - slot.written_ms < kRepeatMs)) continue;
    write(slot, slot.held - 1);
    slot.written_ms = now;
    slot.held = 0;
  }
}

std::int64_t RepeatLimit::due_ms(std::int64_t now) const {
  std::int64_t due = -1;
  for (const Slot &slot : slots_) {
    if (slot.held == 0) continue;
    const std::int64_t left = std::max<std::int64_t>(slot.written_ms + kRepeatMs - now, 0);
    if (due < 0 || left < due) due = left;
  }
  return due;
}

// Backlog holds the bytes accepted for one client and not yet sent, in a
// ring that grows on demand up to the client's limit and never past it.
class Backlog {
 public:
  std::size_t size() const { return count_; }
  // push appends n bytes; the caller keeps size() + n within limit.
  void push(const std::uint8_t *bytes, std::size_t n, std::size_t limit);
  // segments points iov at the bytes to send next (one or two pieces) and
  // returns how many pieces there are.
  int segments(iovec iov[2]);
  // consume forgets the first n bytes, which have been sent.
  void consume(std::size_t n);

 private:
  static constexpr std::size_t kFirstCapacity = 64 * 1024;
  std::vector<std::uint8_t> ring_;  // its size is the ring's capacity
  std::size_t head_ = 0;            // offset of the first byte
  std::size_t count_ = 0;
};

void Backlog::push(const std::uint8_t *bytes, std::size_t n, std::size_t limit) {
  if (n == 0) return;
  if (count_ + n > ring_.size()) {
    const std::size_t wanted = std::max({count_ + n, 2 * ring_.size(), kFirstCapacity});
    std::vector<std::uint8_t> grown(std::max(std::min(wanted, limit), count_ + n));
    iovec iov[2];
    const int pieces = segments(iov);
    std::size_t at = 0;
    for (int i = 0; i < pieces; ++i) {
      std::memcpy(grown.data() + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    ring_.swap(grown);
    head_ = 0;
  }
  std::size_t tail = (head_ + count_) % ring_.size();
  const std::size_t first = std::min(n, ring_.size() - tail);
  std::memcpy(ring_.data() + tail, bytes, first);
  std::memcpy(ring_.data(), bytes + first, n - first);
  count_ += n;
}

int Backlog::segments(iovec iov[2]) {
  if (count_ == 0) return 0;
  const std::size_t first = std::min(count_, ring_.size() - head_);
  iov[0] = {ring_.data() + head_, first};
  if (first == count_) return 1;
  iov[1] = {ring_.data(), count_ - first};
  return 2;
}

void Backlog::consume(std::size_t n) {
  count_ -= n;
  head_ = count_ == 0 ? 0 : (head_ + n) % ring_.size();
}

struct Client {
  int id;
  Fd fd;
  Backlog backlog;                    // bytes accepted for this client, not yet sent
  std::int64_t last_progress_ms = 0;  // when backlog last shrank or started

  std::size_t pending() const { return backlog.size(); }
};

class Sink {
 public:
  explicit Sink(const Options &options) : options_(options) {}
  ~Sink() { teardown(); }

  bool setup();
  void loop();

 private:
  bool open_udp();
  void size_receive_buffer();
  bool open_listener();
  bool claim_path();
  bool write_port_file();
  void teardown();

  void accept_clients(std::int64_t now);
  // reap_departed removes the clients whose end of stream or error shows
  // now, without waiting for the next round.
  void reap_departed(std::int64_t now);
  void receive_datagrams();
  // count_kernel_drops takes the kernel's running count of dropped
  // datagrams that came with a datagram.
  void count_kernel_drops(std::uint32_t count);
  void report_kernel_drops(std::int64_t now, bool last);
  void forward(const std::uint8_t *record, std::size_t size);
  // keep holds a record that reached no client for the first one to come.
  void keep(const std::uint8_t *record, std::size_t size, std::int64_t now);
  // expire_kept drops the kept records older than the window.
  void expire_kept(std::int64_t now);
  // hand_kept gives a client that has just connected the kept records.
  void hand_kept(Client &client, std::int64_t now);
  void report_unheard(std::int64_t now, bool last);
  // Sends what the client's backlog holds; false when the client must go.
  bool flush(Client &client, std::int64_t now);
  void serve_client(Client &client, short revents, std::int64_t now);
  void drop(Client &client, const char *why, std::int64_t now);
  void departed(Client &client, std::int64_t now);
  void lost(Client &client, int error, std::int64_t now);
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
  RepeatLimit repeats_;
  std::uint32_t kernel_count_ = 0;    // the kernel's count on the last datagram
  std::uint64_t kernel_drops_ = 0;    // datagrams it dropped since the start
  std::uint64_t drops_reported_ = 0;  // of which reported
  std::int64_t drops_report_ms_ = kNever;
  // The records that reached no client, kept for the first one that
  // connects: their bytes in order, and when each came and its size.
  struct Kept {
    std::int64_t at_ms;
    std::size_t size;
  };
  Backlog kept_;
  std::deque<Kept> kept_records_;
  std::uint64_t unheard_old_ = 0;   // dropped as older than the window, not yet told
  std::uint64_t unheard_full_ = 0;  // dropped for the byte bound, not yet told
  std::int64_t unheard_report_ms_ = kNever;
};

// A repeated event of a kind, through the limit.
#define SINK_NOTE(kind, level, now, ...) \
  repeats_.note((kind), (level), __LINE__, (now), __VA_ARGS__)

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
  size_receive_buffer();
  // Each datagram then comes with the kernel's count of the ones it dropped
  // on this socket.
  const int on = 1;
  if (setsockopt(udp_.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
    SINK_LOG(kWarning, "dropped datagrams will not be counted: %s", std::strerror(errno));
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

// size_receive_buffer asks for the receive buffer of the options. Past the
// system's ceiling (net.core.rmem_max) only a privileged process gets it;
// any other gets the ceiling.
void Sink::size_receive_buffer() {
  const int asked = options_.receive_buffer;
  if (setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0 &&
      setsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0) {
    SINK_LOG(kWarning, "receive buffer not set: %s", std::strerror(errno));
    return;
  }
  int doubled = 0;
  socklen_t length = sizeof doubled;
  if (getsockopt(udp_.get(), SOL_SOCKET, SO_RCVBUF, &doubled, &length) != 0) return;
  // The kernel reports twice what it granted: the other half is its own
  // bookkeeping.
  const int granted = doubled / 2;
  if (granted >= asked) {
    SINK_LOG(kInfo, "receive buffer %d bytes", granted);
    return;
  }
  // Only a size the operator chose is worth a warning.
  SINK_LOG(options_.receive_buffer_given ? kWarning : kInfo,
           "receive buffer %d bytes, less than the %d asked for", granted, asked);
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

void Sink::accept_clients(std::int64_t now) {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        SINK_NOTE(kAcceptFailed, kError, now, "accept failed: %s", std::strerror(error));
      return;
    }
    // The cap counts live clients: those gone since the round began make
    // room first.
    if (static_cast<int>(clients_.size()) >= options_.max_clients) reap_departed(now);
    if (static_cast<int>(clients_.size()) >= options_.max_clients) {
      SINK_NOTE(kRefused, kWarning, now, "too many clients (%d); connection refused",
                options_.max_clients);
      close(fd);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->id = next_client_id_++;
    client->fd.reset(fd);
    SINK_NOTE(kConnected, kDebug, now, "client %d connected", client->id);
    if (!kept_records_.empty()) hand_kept(*client, now);
    if (client->fd.get() >= 0) clients_.push_back(std::move(client));
  }
}

void Sink::reap_departed(std::int64_t now) {
  std::vector<pollfd> fds;
  fds.reserve(clients_.size());
  for (const auto &client : clients_) fds.push_back({client->fd.get(), POLLIN | POLLRDHUP, 0});
  if (poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < clients_.size(); ++i)
    if (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))
      serve_client(*clients_[i], fds[i].revents, now);
  std::erase_if(clients_, [](const auto &c) { return c->fd.get() < 0; });
}

void Sink::receive_datagrams() {
  // The message goes straight after the header, so each record is built in
  // place and handed to every client as one buffer.
  std::uint8_t record[kHeaderSize + kMaxMessage];
  for (int taken = 0; taken < kDatagramsPerWake; ++taken) {
    sockaddr_in from{};
    iovec into{record + kHeaderSize, kMaxMessage};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &into;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes the result the datagram's full size, so an oversized
    // one is recognised instead of being forwarded cut.
    const ssize_t n = recvmsg(udp_.get(), &message, MSG_TRUNC);
    const std::int64_t now = now_ms();
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        SINK_NOTE(kReceiveFailed, kError, now, "receive failed: %s", std::strerror(error));
      return;
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL ||
          c->cmsg_len < CMSG_LEN(sizeof(std::uint32_t)))
        continue;
      std::uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      count_kernel_drops(count);
    }
    char sender[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    if (n == 0) {
      SINK_NOTE(kEmptyDatagram, kWarning, now, "dropped an empty datagram from %s:%u", sender,
                static_cast<unsigned>(ntohs(from.sin_port)));
      continue;
    }
    if (static_cast<std::size_t>(n) > kMaxMessage) {
      SINK_NOTE(kOversized, kWarning, now,
                "dropped a datagram of %zd bytes from %s:%u: more than %zu bytes", n, sender,
                static_cast<unsigned>(ntohs(from.sin_port)), kMaxMessage);
      continue;
    }
    const std::int32_t length = static_cast<std::int32_t>(n);
    std::memcpy(record, &from.sin_addr.s_addr, 4);
    std::memcpy(record + 4, &from.sin_port, 2);
    std::memcpy(record + 6, &length, 4);
    forward(record, kHeaderSize + static_cast<std::size_t>(n));
  }
}

// The kernel's count runs on from the socket's creation and wraps; a count
// older than the last one seen (a datagram queued before it) adds nothing.
void Sink::count_kernel_drops(std::uint32_t count) {
  const std::uint32_t more = count - kernel_count_;
  if (more == 0 || more > UINT32_MAX / 2) return;
  kernel_count_ = count;
  kernel_drops_ += more;
}

void Sink::report_kernel_drops(std::int64_t now, bool last) {
  if (last) {
    // Drops after the last datagram read came with no datagram; the
    // socket's own count has them.
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    if (getsockopt(udp_.get(), SOL_SOCKET, SO_MEMINFO, memory, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof memory[0])
      count_kernel_drops(memory[SK_MEMINFO_DROPS]);
  }
  if (kernel_drops_ == drops_reported_) return;
  if (!last && now - drops_report_ms_ < kDropReportMs) return;
  SINK_LOG(kWarning,
           "kernel dropped %" PRIu64 " datagrams before they were read (%" PRIu64
           " since the start)",
           kernel_drops_ - drops_reported_, kernel_drops_);
  drops_reported_ = kernel_drops_;
  drops_report_ms_ = now;
}

void Sink::forward(const std::uint8_t *record, std::size_t size) {
  const std::int64_t now = now_ms();
  bool heard = false;  // some client took the record, whole or into its backlog
  for (auto &client : clients_) {
    if (client->fd.get() < 0) continue;
    if (client->pending() == 0) {
      // The usual case: the whole record in one send.
      const ssize_t n = send(client->fd.get(), record, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(size)) {
        heard = true;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        lost(*client, errno, now);
        continue;
      }
      const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
      client->backlog.push(record + done, size - done, options_.backlog_limit);
      client->last_progress_ms = now;
      heard = true;
      continue;
    }
    if (client->pending() + size > options_.backlog_limit) {
      char why[64];
      std::snprintf(why, sizeof why, "backlog over %zu bytes", options_.backlog_limit);
      drop(*client, why, now);
      continue;
    }
    client->backlog.push(record, size, options_.backlog_limit);
    heard = true;
  }
  std::erase_if(clients_, [](const auto &c) { return c->fd.get() < 0; });
  // No client, or only ones that turned out to be gone.
  if (!heard) keep(record, size, now);
}

void Sink::keep(const std::uint8_t *record, std::size_t size, std::int64_t now) {
  if (options_.keep_ms <= 0) return;
  expire_kept(now);
  const std::size_t bound = options_.backlog_limit / 2;
  while (!kept_records_.empty() && kept_.size() + size > bound) {
    kept_.consume(kept_records_.front().size);
    kept_records_.pop_front();
    ++unheard_full_;
  }
  kept_.push(record, size, bound);
  kept_records_.push_back({now, size});
}

void Sink::expire_kept(std::int64_t now) {
  while (!kept_records_.empty() && now - kept_records_.front().at_ms >= options_.keep_ms) {
    kept_.consume(kept_records_.front().size);
    kept_records_.pop_front();
    ++unheard_old_;
  }
  if (kept_records_.empty()) kept_ = Backlog{};  // its memory given back
}

// The kept records go into the client's backlog (they fit: at most half
// its limit), ahead of any record that comes after, and their memory is
// given back.
void Sink::hand_kept(Client &client, std::int64_t now) {
  expire_kept(now);
  if (kept_records_.empty()) return;
  iovec pieces[2];
  const int count = kept_.segments(pieces);
  for (int i = 0; i < count; ++i)
    client.backlog.push(static_cast<const std::uint8_t *>(pieces[i].iov_base), pieces[i].iov_len,
                        options_.backlog_limit);
  client.last_progress_ms = now;
  SINK_NOTE(kHandedOver, kInfo, now,
            "client %d given the records kept while no client was connected: %zu", client.id,
            kept_records_.size());
  kept_ = Backlog{};
  kept_records_ = {};
  flush(client, now);
}

// The records dropped unheard are told at most once a second; at the stop,
// the ones still kept are told too.
void Sink::report_unheard(std::int64_t now, bool last) {
  if (unheard_old_ + unheard_full_ > 0 && (last || now - unheard_report_ms_ >= kRepeatMs)) {
    SINK_LOG(kWarning,
             "dropped records no client heard: %" PRIu64 " older than %d s, %" PRIu64
             " beyond the %zu bytes kept",
             unheard_old_, options_.keep_ms / 1000, unheard_full_, options_.backlog_limit / 2);
    unheard_old_ = unheard_full_ = 0;
    unheard_report_ms_ = now;
  }
  if (last && !kept_records_.empty())
    SINK_LOG(kWarning, "stopping; records kept that no client heard: %zu", kept_records_.size());
}

bool Sink::flush(Client &client, std::int64_t now) {
  while (client.pending() > 0) {
    msghdr message{};
    iovec pieces[2];
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<std::size_t>(client.backlog.segments(pieces));
    const ssize_t n = sendmsg(client.fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      lost(client, errno, now);
      return false;
    }
    client.backlog.consume(static_cast<std::size_t>(n));
    client.last_progress_ms = now;
  }
  return true;
}

void Sink::serve_client(Client &client, short revents, std::int64_t now) {
  // Clients have nothing to say, and the end of their stream is their
  // departure, whatever they left unread (which the kernel reports as an
  // error beside the hang-up).
  if (revents & (POLLHUP | POLLRDHUP)) {
    departed(client, now);
    return;
  }
  if (revents & (POLLERR | POLLNVAL)) {
    drop(client, "socket error", now);
    return;
  }
  if (revents & POLLIN) {
    // Whatever a client sends is read and ignored.
    std::uint8_t discard[512];
    const ssize_t n = recv(client.fd.get(), discard, sizeof discard, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      departed(client, now);
      return;
    }
  }
  if ((revents & POLLOUT) && !flush(client, now)) return;
  if (client.pending() > 0 && now - client.last_progress_ms >= options_.stall_ms) {
    char why[64];
    std::snprintf(why, sizeof why, "took no data for %d ms", options_.stall_ms);
    drop(client, why, now);
  }
}

void Sink::drop(Client &client, const char *why, std::int64_t now) {
  SINK_NOTE(kClientDropped, kWarning, now, "client %d dropped: %s", client.id, why);
  client.fd.reset();
}

// A send that fails because the client has closed its end is its
// departure, seen before its end of stream was polled; any other failure
// drops it.
void Sink::lost(Client &client, int error, std::int64_t now) {
  if (error == EPIPE || error == ECONNRESET)
    departed(client, now);
  else
    drop(client, std::strerror(error), now);
}

void Sink::departed(Client &client, std::int64_t now) {
  SINK_NOTE(kDisconnected, kDebug, now, "client %d disconnected", client.id);
  client.fd.reset();
}

// The loop sleeps until something arrives, or until the earliest moment a
// stalled client is due to be dropped, a held event to be written or the
// kernel's drops to be reported.
int Sink::poll_timeout_ms(std::int64_t now) const {
  std::int64_t timeout = repeats_.due_ms(now);
  const auto earlier = [&](std::int64_t left) {
    left = std::max<std::int64_t>(left, 0);
    if (timeout < 0 || left < timeout) timeout = left;
  };
  for (const auto &client : clients_)
    if (client->pending() > 0) earlier(client->last_progress_ms + options_.stall_ms - now);
  if (kernel_drops_ != drops_reported_) earlier(drops_report_ms_ + kDropReportMs - now);
  if (unheard_old_ + unheard_full_ > 0) earlier(unheard_report_ms_ + kRepeatMs - now);
  return static_cast<int>(timeout);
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
      fds.push_back({client->fd.get(),
                     static_cast<short>(POLLIN | POLLRDHUP | (client->pending() ? POLLOUT : 0)),
                     0});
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
    if (fds[0].revents & POLLIN) accept_clients(now);
    if (fds[1].revents & POLLIN) receive_datagrams();
    const std::int64_t after = now_ms();
    repeats_.flush(after, false);
    report_kernel_drops(after, false);
    report_unheard(after, false);
  }
  // Nothing counted is left untold.
  repeats_.flush(now_ms(), true);
  report_kernel_drops(now_ms(), true);
  report_unheard(now_ms(), true);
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
