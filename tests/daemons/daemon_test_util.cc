// Small helpers of the daemon tests.

#include "daemon_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace daemons {

using Clock = std::chrono::steady_clock;

// The clamp matters because poll() takes a negative timeout as "wait forever". Callers fix one
// deadline and ask again before each poll, so retries and partial reads do not restart the wait.
// Fractions are cut off: 0.9 ms left gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

Socket &Socket::operator=(Socket &&other) noexcept {
  // Without this test, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Socket ConnectUnix(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is already refused.
  if (path.size() >= sizeof address.sun_path) return Socket();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0 ||
      connect(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return Socket();
  return s;
}

Socket UdpSender(std::uint16_t *port) {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, which lets the kernel pick a free one; getsockname then writes
  // the chosen port back into address.
  if (s.get() < 0 || bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return Socket();
  *port = ntohs(address.sin_port);
  return s;
}

bool SendTo(const Socket &udp, std::uint16_t port, const Bytes &message) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return sendto(udp.get(), message.data(), message.size(), 0,
                reinterpret_cast<sockaddr *>(&address),
                sizeof address) == static_cast<ssize_t>(message.size());
}

// A stream may deliver the bytes in pieces: for n = 8, a first read of 3 is followed by a request
// for 5 at offset 3. If the stream ends, fails or times out early, the bytes already read are
// dropped. With n = 0 the socket is not touched.
std::optional<Bytes> ReadExact(const Socket &s, std::size_t n, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{s.get(), POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t r = read(s.get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

Bytes ReadToEnd(const Socket &s, bool *ended, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes out;
  *ended = false;
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    const int ready = poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Bytes received before a timeout are still returned, with *ended left false.
    if (ready <= 0) return out;
    std::uint8_t chunk[4096];
    const ssize_t r = read(s.get(), chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    // 0 is an orderly end and a negative result an error such as a reset; both count as ended.
    if (r <= 0) {
      *ended = true;
      return out;
    }
    out.insert(out.end(), chunk, chunk + r);
  }
}

std::vector<LogLine> LogLines(const std::string &path) {
  // "2026-01-02 03:04:05 [pid] module:line <level> text"
  static const std::regex kLine(R"(^(\S+ \S+) \[\d+\] (\S+):\d+ <(\d+)> (.*)$)");
  std::vector<LogLine> lines;
  std::ifstream in(path);
  std::string line;
  std::smatch m;
  // Lines of another shape are skipped, and a file that cannot be opened gives an empty list. The
  // process id and the source line number must be present but are not kept.
  while (std::getline(in, line))
    if (std::regex_match(line, m, kLine))
      lines.push_back({m[1].str(), {std::atoi(m[3].str().c_str()), m[2].str(), m[4].str()}});
  return lines;
}

vesk::test::Events LogEvents(const std::string &path) {
  vesk::test::Events events;
  for (LogLine &line : LogLines(path)) events.push_back(std::move(line.event));
  return events;
}

// Each pass reads the whole file again, so an event logged before the call counts, and a line
// caught half written is seen complete later. The file is checked at least once, even with a
// timeout of 0.
bool WaitForEvent(const std::string &path, const vesk::test::Event &event, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (const auto &e : LogEvents(path))
      if (e == event) return true;
    if (Clock::now() >= deadline) return false;
    usleep(10000);
  }
}

bool PathExists(const std::string &path) {
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  return lstat(path.c_str(), &info) == 0;
}

// The kernel gives the figure in kB: "VmRSS:  2048 kB" becomes 2097152. The result is -1 if the
// process is gone or its status has no such line, as for a zombie.
long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  return -1;
}

ConnectLoop::ConnectLoop(std::string path, int threads) : path_(std::move(path)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

// Clearing the list lets the destructor call Stop again after an explicit call; joining a thread
// twice would throw.
void ConnectLoop::Stop() {
  stop_ = true;
  for (std::thread &t : threads_) t.join();
  threads_.clear();
}

void ConnectLoop::Run() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  while (!stop_) {
    // Non-blocking, so that a full queue of the listener never holds the
    // thread past its stop.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Failure to get a descriptor ends this thread for good, while the others carry on.
    if (fd < 0) return;
    // A refused or full listener costs a 1 ms pause rather than a busy loop, and only successful
    // connects are counted.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
      ++connects_;
    else
      usleep(1000);
    close(fd);
  }
}

}  // namespace daemons
