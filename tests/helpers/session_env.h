// A platform for the helpers' session, in a fresh directory: ORVETC with
// the platform configuration (the agent's port, the host's platform type),
// the MIB description file of the build and a trap channel that accepts
// every connection (and sends nothing on it), and TARQ_HOSTNAME. On destruction every use of the session still held is
// given up, the process's helper state forgotten and the directory removed.

#ifndef VESK_TESTS_SESSION_ENV_H
#define VESK_TESTS_SESSION_ENV_H

#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vesk::test {

class SessionEnv {
 public:
  explicit SessionEnv(std::uint16_t agent_port);
  ~SessionEnv();
  SessionEnv(const SessionEnv &) = delete;
  SessionEnv &operator=(const SessionEnv &) = delete;

  // SetAgentPort rewrites the configuration: the next opening uses port.
  void SetAgentPort(std::uint16_t port);
  const std::string &dir() const { return sandbox_.path(); }

 private:
  void AcceptTrapConnections();

  TempDir sandbox_;  // removed last, once the listener is closed
  int trap_listener_ = -1;
  int stop_ = -1;  // an eventfd that ends the accepting thread
  std::thread acceptor_;
};

// ForgetSession gives up every use of the session still held, releases
// what a closed session keeps and forgets the helpers' state.
void ForgetSession();

// DescriptorsBesideTrapChannel is the number of descriptors the process has
// open, but for the trap channel's own end of its connections (a
// SessionEnv's); -1 when /proc/self/fd cannot be read.
int DescriptorsBesideTrapChannel();

}  // namespace vesk::test

#endif  // VESK_TESTS_SESSION_ENV_H
