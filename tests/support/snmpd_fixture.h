// Net-SNMP's agent for tests: snmpd started on 127.0.0.1 at a free port
// with a configuration of the test's own, in a directory of its own, and
// stopped (and waited for) when the object goes.
//
//   vesk::test::Snmpd agent({.community = "harvel",
//                            .config = {"override -rw .1.3.6.1.4.1.32473.2.16.1.1.4.0 integer 0"}});
//   ASSERT_TRUE(agent.ok()) << agent.log();
//   ... 127.0.0.1:agent.port() ...
//
// RunTool runs one of Net-SNMP's tools (or any program) with a bounded
// wait and returns its exit status and standard output.

#ifndef VESK_TESTS_SNMPD_FIXTURE_H
#define VESK_TESTS_SNMPD_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <csignal>
#include <string>
#include <vector>

namespace vesk::test {

class Snmpd {
 public:
  struct Options {
    std::string community = "public";   // rwcommunity for 127.0.0.1
    std::vector<std::string> config;    // further lines of snmpd.conf
    int ready_timeout_ms = 10000;       // how long it may take to answer
  };

  explicit Snmpd(Options options);
  ~Snmpd();
  Snmpd(const Snmpd &) = delete;
  Snmpd &operator=(const Snmpd &) = delete;

  // ok tells whether the agent runs and answered.
  bool ok() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // "udp:127.0.0.1:<port>", as the tools take it.
  std::string address() const;
  // log is what the agent logged so far.
  std::string log() const;
  // Stop ends the agent (SIGTERM, then SIGKILL after a bounded wait).
  void Stop();

 private:
  bool Start(const Options &options);
  bool Answers(const std::string &community, int timeout_ms);

  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// A program of the test's running in the background, with its standard
// output on a pipe; stopped (SIGTERM, then SIGKILL after a bounded wait)
// when the object goes.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string> &argv);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  bool started() const { return pid_ > 0; }
  // ReadLine returns the next line of output without its newline, or ""
  // at the end of output or after timeout_ms.
  std::string ReadLine(int timeout_ms = 5000);
  // Stop ends the program with signo; its exit status, or -1 when it had
  // to be killed (or was, by signo).
  int Stop(int signo = SIGTERM);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

struct ToolResult {
  int status;          // exit status, or -1 when it did not end in time
  std::string output;  // standard output
};

ToolResult RunTool(const std::vector<std::string> &argv, int timeout_ms = 10000);

// FreeUdpPort returns a UDP port of 127.0.0.1 that was free a moment ago.
std::uint16_t FreeUdpPort();

}  // namespace vesk::test

#endif  // VESK_TESTS_SNMPD_FIXTURE_H
