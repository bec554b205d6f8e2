// A session of the library to the hostile peers, for the reliability
// suites: the environment it needs (TARQ_HOSTNAME, a MIB description, an
// ORVETC directory), its configuration, and a clean end whatever the test
// did.
//
// The MIB description is loaded once before the first test (the loaded
// table stays allocated for the life of the process, and each later load
// of the same file replaces it block for block), so that every test starts
// and ends with the same blocks allocated.

#ifndef VESK_TESTS_RELIABILITY_SESSION_ENV_H
#define VESK_TESTS_RELIABILITY_SESSION_ENV_H

#include <cstdint>
#include <string>
#include <vector>

#include "veskmon/session.h"

namespace vesk::test {

// The object every request of the suites asks for, its identifier's content
// octets as the agent sees them, and the description that names it.
inline constexpr char kObject[] = "sysUpTime";
const std::string &MibPath();
const std::string &EtcDir();  // ORVETC: snmp/<type>.dat, platform.conf
// WritePlatformConf names agent_port as the agent's port for every host,
// for a session opened with the defaults.
void WritePlatformConf(int agent_port);
// LocalNameIsLoopback tells whether the local host name resolves to
// 127.0.0.1, so that a session opened with the defaults reaches the
// loopback agent.
bool LocalNameIsLoopback();
// DefaultTrapPath is the trap channel of a session opened with the
// defaults.
std::string DefaultTrapPath();

class Session {
 public:
  // The session's configuration: the agent at 127.0.0.1:agent_port, the
  // trap channel at trap_path, a time-out of 60 seconds.
  Session(int agent_port, const std::string &trap_path);
  // The end closes every use of the session, removes the trap handler,
  // puts the working mode back to synchronous, empties the queue and turns
  // the fake clock off.
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  int Open();  // Snmp_Open with the configuration
  SnmpConfig &config() { return config_; }
  int32_t fd() const { return descriptors_[0]; }
  int32_t trap_fd() const { return descriptors_[1]; }

  // List is a new one-binding list for kObject.0 (the session must be
  // open); the caller releases it with Snmp_FreeVarBindList.
  static Snmp_VarBind *List();

  // QueueLength is the number of responses waiting in the queue.
  static int QueueLength();
  // Drain takes every queued response without waiting and returns their
  // request identifiers, oldest first.
  static std::vector<int32_t> Drain();
  // CloseAll ends every use of the session.
  static void CloseAll();

 private:
  std::string community_ = "public";
  std::string host_ = "127.0.0.1";
  std::string trap_path_;
  SnmpConfig config_{};
  int32_t descriptors_[2] = {-1, -1};
};

}  // namespace vesk::test

#endif  // VESK_TESTS_RELIABILITY_SESSION_ENV_H
