/*
 * Runs other programs as children of a test: an SNMP agent with its own directory and port, a
 * background program read line by line, and one-shot tools. Each child is forked and then set up
 * in exec_child, and each wait is bounded by a deadline on the monotonic clock, with SIGKILL as
 * the last resort. The agent's constructor returns only after the agent has answered a real
 * request or the attempts are used up, so callers check ok() first.
 */
#include "support/snmpd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/encode_message.h"
#include "vesk.h"

namespace vesk::test {
namespace {

// The monotonic clock keeps deadlines right when the system time is changed during a wait.
std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// wait_for ends a child within timeout_ms: true when it ended by itself.
bool wait_for(pid_t pid, int timeout_ms, int *status) {
  // The loop checks before it looks at the clock, so even a timeout of 0 gets one check. On true
  // the child has been reaped and status is filled in; on false it is still the caller's to kill
  // and reap.
  const std::int64_t deadline = now_ms() + timeout_ms;
  do {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    usleep(5'000);
  } while (now_ms() < deadline);
  return false;
}

void stop_child(pid_t pid) {
  int status = 0;
  kill(pid, SIGTERM);
  if (wait_for(pid, 5000, &status)) return;
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block: it only collects the child and leaves no
  // zombie.
  waitpid(pid, &status, 0);
}

// exec_child runs argv in the child with stdout to out (or /dev/null) and
// stderr to /dev/null; it never returns.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, int out,
                             const std::vector<std::pair<std::string, std::string>> &env) {
  // Without this, a test that crashes before its destructors run would leave the child behind. The
  // setting survives the exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  // dup2 clears close-on-exec on the copy, so standard output survives the exec while the pipe's
  // own ends, opened with O_CLOEXEC, are closed by it.
  dup2(out >= 0 ? out : null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // _exit skips the exit handlers and stream buffers that fork copied from the test; 127 is the
  // shell's status for a command not found.
  _exit(127);
}

// get_request encodes a GetRequest for sysUpTime.0.
std::vector<std::uint8_t> get_request(const std::string &community) {
  static const uint32_t kUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 4711, 0, 0, nullptr, nullptr, 0, 0, 0);
  OID *name = MakeOID(kUpTime, 9);
  LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr));
  FreeOID(name);
  return EncodeMessage(pdu, community);
}

}  // namespace

std::uint16_t FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. A failure at
  // any step leaves port at 0, which Start takes as "none".
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  if (s >= 0) close(s);
  return port;
}

Snmpd::Snmpd(Options options) {
  char templ[] = "/tmp/vesk-snmpd-XXXXXX";
  if (mkdtemp(templ) == nullptr) return;
  dir_ = templ;
  // A port taken meanwhile by someone else makes the start fail: try anew.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) ready_ = Start(options);
}

// The agent must end before its directory is removed, because its log and persistent files live
// there.
Snmpd::~Snmpd() {
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// May be called repeatedly. The guard matters: kill with a pid of -1 would signal every process
// the test may signal.
void Snmpd::Stop() {
  if (pid_ > 0) stop_child(pid_);
  pid_ = -1;
  ready_ = false;
}

std::string Snmpd::address() const { return "udp:127.0.0.1:" + std::to_string(port_); }

std::string Snmpd::log() const {
  std::ifstream in(dir_ + "/snmpd.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Snmpd::Start(const Options &options) {
  Stop();
  port_ = FreeUdpPort();
  if (port_ == 0) return false;
  {
    // The block closes the file, and so flushes it, before the fork; the agent would otherwise
    // read an incomplete configuration.
    std::ofstream conf(dir_ + "/snmpd.conf");
    conf << "agentaddress " << address() << "\n"
         << "rwcommunity " << options.community << " 127.0.0.1\n";
    for (const auto &line : options.config) conf << line << "\n";
  }
  // With -f the agent stays in the foreground, so pid_ is the agent itself and not a parent that
  // exits at once.
  const std::vector<std::string> argv = {
      "snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lf", dir_ + "/snmpd.log", "-r", "-I",
      "-smux,mteTrigger,mteTriggerConf,ifTable,ifXTable"};
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0)
    exec_child(argv, -1, {{"SNMP_PERSISTENT_DIR", dir_ + "/persist"}, {"MIBS", ""},
                          {"HOME", dir_}});
  if (Answers(options.community, options.ready_timeout_ms)) return true;
  Stop();
  return false;
}

// A datagram sent before the agent has bound its port is lost, so the request is sent again in
// each round, about every 100 ms. Any datagram received counts as an answer; its content is not
// decoded.
bool Snmpd::Answers(const std::string &community, int timeout_ms) {
  const auto request = get_request(community);
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  bool answered = false;
  const std::int64_t deadline = now_ms() + timeout_ms;
  while (!answered && now_ms() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has ended and been reaped here, so its pid may be reused; forgetting it keeps
      // Stop from signalling a stranger.
      pid_ = -1;
      break;
    }
    sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd watch = {s, POLLIN, 0};
    if (poll(&watch, 1, 100) > 0) {
      unsigned char buffer[2048];
      answered = recv(s, buffer, sizeof buffer, 0) > 0;
    }
  }
  close(s);
  return answered;
}

Daemon::Daemon(const std::vector<std::string> &argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) exec_child(argv, pipe_fds[1], {});
  // The parent must drop its write end, or ReadLine would never see the end of output after the
  // program exits.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

Daemon::~Daemon() {
  Stop();
  if (out_ >= 0) close(out_);
}

int Daemon::Stop(int signo) {
  if (pid_ <= 0) return -1;
  int status = 0;
  kill(pid_, signo);
  int result = -1;
  if (wait_for(pid_, 5000, &status)) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return result;
}

// Output arrives in chunks that ignore line ends. After a chunk "a\nb" this returns "a" and keeps
// "b" in buffered_ for the next call, which looks there before it reads again.
std::string Daemon::ReadLine(int timeout_ms) {
  const std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const std::int64_t left = deadline - now_ms();
    pollfd watch = {out_, POLLIN, 0};
    // left is tested before poll because a negative timeout would make poll wait without limit.
    if (out_ < 0 || left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) return "";
    char chunk[1024];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The output is drained before the child is waited for: a tool that writes more than the pipe
// holds would otherwise block and never exit.
ToolResult RunTool(const std::vector<std::string> &argv, int timeout_ms) {
  ToolResult result{-1, ""};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) exec_child(argv, pipe_fds[1], {{"MIBS", ""}});
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return result;
  }
  const std::int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    const std::int64_t left = deadline - now_ms();
    pollfd watch = {pipe_fds[0], POLLIN, 0};
    if (left <= 0 || poll(&watch, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // The extra 100 ms let a tool that has just closed its output finish exiting. If the deadline
  // passed 20 ms ago, max gives 0 and the wait is 100 ms.
  if (wait_for(pid, static_cast<int>(std::max<std::int64_t>(deadline - now_ms(), 0)) + 100,
               &status)) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return result;
}

}  // namespace vesk::test
