// Small helpers of the daemon tests: temporary directories, sockets with
// bounded reads, and the events a daemon wrote to its log file.

#ifndef VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H
#define VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace daemons {

using Bytes = std::vector<std::uint8_t>;

// A directory under /tmp, removed with its contents at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A descriptor closed at the end of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket &operator=(Socket &&other) noexcept;
  Socket(const Socket &) = delete;
  ~Socket();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// ConnectUnix connects a stream socket to path (an invalid Socket on failure).
Socket ConnectUnix(const std::string &path);
// UdpSender returns a UDP socket bound to 127.0.0.1 at a free port; *port
// receives the port.
Socket UdpSender(std::uint16_t *port);
// SendTo sends one datagram to 127.0.0.1:port.
bool SendTo(const Socket &udp, std::uint16_t port, const Bytes &message);

// ReadExact reads exactly n bytes, waiting at most timeout_ms in all.
std::optional<Bytes> ReadExact(const Socket &s, std::size_t n, int timeout_ms = 5000);
// ReadToEnd reads until the end of the stream or an error, bounded; *ended
// says whether the end (or a reset) was seen.
Bytes ReadToEnd(const Socket &s, bool *ended, int timeout_ms = 5000);

// LogEvents reads the events of a file written by the event logger
// (TOLK_LOG=path).
vesk::test::Events LogEvents(const std::string &path);

// WaitForEvent waits up to timeout_ms for the log file to hold `event`.
bool WaitForEvent(const std::string &path, const vesk::test::Event &event,
                  int timeout_ms = 5000);

// PathExists says whether anything (of any kind) is at path.
bool PathExists(const std::string &path);

}  // namespace daemons

#endif  // VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H
