// Small helpers of the daemon tests: temporary directories, sockets with
// bounded reads, and the events a daemon wrote to its log file.

#ifndef VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H
#define VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace daemons {

using Bytes = std::vector<std::uint8_t>;

using vesk::test::TempDir;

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

// RemainingMs is what is left until deadline, in milliseconds for poll(),
// and 0 once it has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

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

// A line of a log file written by the event logger: its time stamp (to
// the second) and its event.
struct LogLine {
  std::string stamp;
  vesk::test::Event event;
};
std::vector<LogLine> LogLines(const std::string &path);

// PathExists says whether anything (of any kind) is at path.
bool PathExists(const std::string &path);

// ResidentBytes is the resident memory of process pid (VmRSS), or -1.
long ResidentBytes(pid_t pid);

// ConnectLoop connects to the stream socket at path and closes at once,
// over and over, from `threads` threads, until Stop (or its end of scope).
class ConnectLoop {
 public:
  ConnectLoop(std::string path, int threads);
  ConnectLoop(const ConnectLoop &) = delete;
  ConnectLoop &operator=(const ConnectLoop &) = delete;
  ~ConnectLoop() { Stop(); }
  void Stop();
  // connects counts the connections made so far.
  long connects() const { return connects_.load(); }

 private:
  void Run();
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::vector<std::thread> threads_;
};

}  // namespace daemons

#endif  // VESK_TESTS_DAEMONS_DAEMON_TEST_UTIL_H
