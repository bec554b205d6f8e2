// The scripted trap channel: its encoder and its writer thread.

#include "support/trap_records.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;

void put_address(Bytes &out, std::string_view address) {
  in_addr a{};
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) std::abort();  // a test's typo
  const auto *p = reinterpret_cast<const std::uint8_t *>(&a.s_addr);
  out.insert(out.end(), p, p + 4);
}

}  // namespace

// Fields are appended one at a time, so no struct padding can slip in. Port 162 becomes 00 A2 on
// any host, while the length keeps the host's byte order: -5 is FB FF FF FF on a little-endian
// machine.
Bytes header(std::string_view address, std::uint16_t port, std::int32_t length) {
  Bytes out;
  put_address(out, address);
  const std::uint16_t net_port = htons(port);
  const auto *p = reinterpret_cast<const std::uint8_t *>(&net_port);
  out.insert(out.end(), p, p + 2);
  const auto *n = reinterpret_cast<const std::uint8_t *>(&length);
  out.insert(out.end(), n, n + 4);
  return out;
}

Bytes record(std::string_view address, std::uint16_t port, const Bytes &message) {
  Bytes out = header(address, port, static_cast<std::int32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::vector<Bytes> pieces(const Bytes &bytes, std::initializer_list<std::size_t> sizes) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    // The offset at never passes the end, so the subtraction cannot wrap. Twelve bytes cut by {4,
    // 2, 3} give parts of 4, 2, 3 and a rest of 3; a size met after the bytes are used up gives an
    // empty part.
    const std::size_t n = std::min(size, bytes.size() - at);
    out.emplace_back(bytes.begin() + static_cast<long>(at),
                     bytes.begin() + static_cast<long>(at + n));
    at += n;
  }
  if (at < bytes.size()) out.emplace_back(bytes.begin() + static_cast<long>(at), bytes.end());
  return out;
}

std::vector<Step> Split(const Bytes &bytes, std::initializer_list<std::size_t> sizes,
                        int pause_ms) {
  std::vector<Step> steps;
  for (Bytes &piece : pieces(bytes, sizes)) {
    // Nothing has been written before the first piece, so it needs no wait. Three pieces with a
    // pause of 20 become Write, Drained, Pause, Write, Drained, Pause, Write.
    if (!steps.empty()) {
      steps.push_back(Step::Drained());
      if (pause_ms > 0) steps.push_back(Step::Pause(pause_ms));
    }
    steps.push_back(Step::Write(std::move(piece)));
  }
  return steps;
}

TrapChannel::TrapChannel() : TrapChannel(Options{}) {}

TrapChannel::TrapChannel(Options options) : options_(options) {
  char pattern[] = "/tmp/trapchan.XXXXXX";
  // mkdtemp fills in the X characters of pattern in place. On failure the listener stays at -1, so
  // ok() is false and error() holds the reason.
  if (mkdtemp(pattern) == nullptr) {
    fail(std::string("mkdtemp: ") + std::strerror(errno));
    return;
  }
  temp_dir_ = pattern;
  path_ = temp_dir_ + "/draxl";
  listen_at_path();
}

TrapChannel::TrapChannel(std::string path, Options options)
    : options_(options), path_(std::move(path)) {
  listen_at_path();
}

TrapChannel::~TrapChannel() {
  // The join comes first because the player thread uses both descriptors without taking the lock;
  // closing them under a running step would pull them away from it.
  if (player_.joinable()) player_.join();
  close_connection();
  // The path is removed only while this object listens. After a failed bind the file there may
  // belong to someone else, and after StopListening it has already been removed.
  if (listener_ >= 0) {
    close(listener_);
    unlink(path_.c_str());
  }
  if (!temp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

bool TrapChannel::listen_at_path() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, hence >= rather than >. With the 108 bytes Linux
  // gives it, 107 characters is the longest path that fits.
  if (path_.size() >= sizeof address.sun_path) return fail("path too long: " + path_);
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0) {
    // close may change errno, so the cause of the failed bind or listen is kept before the
    // descriptor is given up.
    const int saved = errno;
    close(listener_);
    listener_ = -1;
    return fail("listen at " + path_ + ": " + std::strerror(saved));
  }
  return true;
}

void TrapChannel::Play(std::vector<Step> steps) {
  // Assigning to a std::thread that is still joinable ends the program, so an earlier play is
  // joined first. Its failure is not cleared: once a step has failed, Finish returns false for
  // later plays too.
  if (player_.joinable()) player_.join();
  player_ = std::thread([this, steps = std::move(steps)] {
    for (const Step &step : steps)
      if (!run_step(step)) return;
  });
}

bool TrapChannel::Finish() {
  if (player_.joinable()) player_.join();
  std::lock_guard<std::mutex> hold(lock_);
  return !failed_;
}

std::string TrapChannel::error() const {
  std::lock_guard<std::mutex> hold(lock_);
  return error_;
}

int TrapChannel::accepted() const {
  std::lock_guard<std::mutex> hold(lock_);
  return accepted_;
}

// Returning false lets a caller write "return fail(...)". The first message is kept, because later
// failures tend to be consequences of it.
bool TrapChannel::fail(std::string what) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!failed_) error_ = std::move(what);
  failed_ = true;
  return false;
}

void TrapChannel::close_connection() {
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
}

bool TrapChannel::wait_for(int fd, short events, const char *what) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = poll(&p, 1, options_.timeout_ms);
    // A positive result can also mean an error or hang-up on the descriptor; the accept or send
    // that follows then reports it. A poll interrupted by a signal starts again with the full
    // timeout.
    if (ready > 0) return true;
    if (ready == 0) return fail(std::string(what) + ": timed out");
    if (errno != EINTR) return fail(std::string(what) + ": " + std::strerror(errno));
  }
}

bool TrapChannel::run_step(const Step &step) {
  using Kind = Step::Kind;
  const bool needs_connection = step.kind == Kind::kWrite || step.kind == Kind::kDrained ||
                                step.kind == Kind::kClose || step.kind == Kind::kReset;
  if (needs_connection && connection_ < 0) return fail("no connection to write to");
  switch (step.kind) {
    case Kind::kAccept: {
      if (listener_ < 0) return fail("accept: not listening");
      if (!wait_for(listener_, POLLIN, "accept")) return false;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return fail(std::string("accept: ") + std::strerror(errno));
      // The old connection is closed after the new one has been accepted, so a failed accept
      // leaves the current one in place.
      close_connection();
      connection_ = fd;
      std::lock_guard<std::mutex> hold(lock_);
      ++accepted_;
      return true;
    }
    case Kind::kWrite: {
      std::size_t done = 0;
      while (done < step.bytes.size()) {
        if (!wait_for(connection_, POLLOUT, "write")) return false;
        // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that would
        // end the test program. MSG_DONTWAIT keeps send from blocking past the bound set by
        // wait_for. A short send advances done and the loop sends the rest.
        const ssize_t n = send(connection_, step.bytes.data() + done, step.bytes.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return fail(std::string("write: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    case Kind::kPause:
      std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
      return true;
    case Kind::kDrained: {
      // The bytes a UNIX-domain stream socket has sent stay charged to it
      // until the reader has taken them.
      const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
      for (;;) {
        int unread = 0;
        if (ioctl(connection_, SIOCOUTQ, &unread) != 0)
          return fail(std::string("drained: ") + std::strerror(errno));
        if (unread == 0) return true;
        if (Clock::now() >= deadline) return fail("drained: the reader left bytes unread");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    case Kind::kClose: {
      // Input left unread would turn the close into a reset.
      std::uint8_t discard[256];
      // MSG_DONTWAIT makes recv return -1 once the queue is empty, so this loop ends without
      // waiting for the reader to close.
      while (recv(connection_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
      }
      shutdown(connection_, SHUT_RDWR);
      close_connection();
      return true;
    }
    case Kind::kReset: {
      const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
      for (;;) {
        int unread = 0;
        // FIONREAD counts the waiting bytes without taking them. They have to remain in the queue,
        // since it is the unread input at close that gives the reader its reset.
        if (ioctl(connection_, FIONREAD, &unread) != 0)
          return fail(std::string("reset: ") + std::strerror(errno));
        if (unread > 0) break;
        if (Clock::now() >= deadline)
          return fail("reset: the reader wrote nothing to leave unread");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const linger abort_close{1, 0};
      setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
      close_connection();
      return true;
    }
    case Kind::kStopListening:
      // An accepted connection is left open. Removing the path makes new connects fail and lets a
      // later kListen bind the same name again.
      if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
        unlink(path_.c_str());
      }
      return true;
    case Kind::kListen:
      if (listener_ >= 0) return true;
      return listen_at_path();
  }
  return fail("unknown step");
}

}  // namespace vesk::test
