// Peers that misbehave on purpose, for the reliability suites: an agent
// that answers each request as a script says (late, twice, from another
// port, with garbage first, not at all), and a trap-sink daemon that
// writes whatever bytes a script gives each connection.
//
// Both run on a thread of their own with every signal blocked (so that the
// library's input signal and a test's alarms reach the test thread), use
// 127.0.0.1 and free ports or a private directory, and stop in their
// destructor. They encode and decode with a small BER of their own rather
// than the library's codec, so that they never allocate through the
// allocation seam while a test fails allocations, and they make their
// system calls on their own thread, where the system-call interposer does
// not touch them.

#ifndef VESK_TESTS_RELIABILITY_HOSTILE_PEERS_H
#define VESK_TESTS_RELIABILITY_HOSTILE_PEERS_H

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

// --- A small SNMPv1 BER ---------------------------------------------------

// A request as the agent saw it.
struct Request {
  int pdu_type = 0;  // 0xA0 GetRequest, 0xA1 GetNextRequest, 0xA3 SetRequest
  std::int32_t id = 0;
  std::string community;
  std::vector<Bytes> names;  // content octets of each binding's identifier
};

std::optional<Request> ParseRequest(const std::uint8_t *data, std::size_t n);

// A binding to encode: identifier content octets and an INTEGER value.
struct IntBinding {
  Bytes name;
  std::int32_t value;
};

// Message encodes a community message holding a request or response PDU.
Bytes Message(int pdu_type, std::int32_t id, std::int32_t error_status, std::int32_t error_index,
              const std::vector<IntBinding> &bindings, const std::string &community = "public");
// TrapMessage encodes a community message holding a Trap PDU.
Bytes TrapMessage(std::int32_t generic, std::int32_t specific,
                  const std::vector<IntBinding> &bindings, const std::string &community = "public");
// Answer is the GetResponse to request: same identifier and names, each
// with value.
Bytes Answer(const Request &request, std::int32_t value = 42);
// TrapRecord frames a message as the trap-sink daemon does: 4 bytes of
// address, 2 of port, the length in host order, the message.
Bytes TrapRecord(const Bytes &message);
Bytes TrapRecordHeader(std::int32_t length);

// --- The agent ------------------------------------------------------------

// One datagram the agent sends in reply.
struct Reply {
  Bytes bytes;
  int delay_ms = 0;         // real milliseconds after the request
  bool other_port = false;  // sent from a second socket, not the agent's
};

class HostileAgent {
 public:
  // A script decides the replies to each request (the nth, from 1).
  using Script = std::function<std::vector<Reply>(const Request &, long nth)>;

  explicit HostileAgent(Script script);
  ~HostileAgent();
  HostileAgent(const HostileAgent &) = delete;
  HostileAgent &operator=(const HostileAgent &) = delete;

  int port() const { return port_; }
  // requests is the number of requests received; ids their identifiers.
  long requests() const { return requests_.load(); }
  std::vector<std::int32_t> ids();
  // record_ids(false) stops keeping the identifiers (a long run's own
  // memory would otherwise grow with them).
  void record_ids(bool on) { record_ids_ = on; }
  // last_request is the last request received, if any.
  std::optional<Request> last_request();
  // Post sends replies to the client that sent the last request, as if
  // they answered it (delay counted from now).
  void Post(std::vector<Reply> replies);
  // sent is the number of datagrams sent so far; WaitSent waits (at most
  // timeout_ms real) until that many have gone out.
  long sent() const { return sent_.load(); }
  bool WaitSent(long count, int timeout_ms);
  // Stop ends the thread (the destructor does too); Start runs the agent
  // again on the same port, as a restarted agent would.
  void Stop();
  void Start();

 private:
  void Run();
  void SendDue(bool all);

  Script script_;
  int sock_ = -1;
  int other_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> requests_{0};
  std::atomic<long> sent_{0};
  std::mutex lock_;
  std::vector<std::int32_t> ids_;
  std::optional<Request> last_;
  std::atomic<bool> record_ids_{true};
  sockaddr_in client_{};
  bool have_client_ = false;
  std::multimap<std::int64_t, Reply> pending_;  // by the time they are due
};

// Idle is the script of a daemon that has no traps to forward.
bool Idle(int connection, long nth);

// Replies for the common scripts.
std::vector<Reply> Once(const Request &r, long nth = 0);
std::vector<Reply> Never(const Request &r, long nth = 0);

// --- The trap-sink daemon --------------------------------------------------

class HostileTrapSink {
 public:
  // A script writes to the nth connection (from 1) and returns whether to
  // keep it open (idle) until the next connection or the end; otherwise
  // the sink closes it.
  using Script = std::function<bool(int connection, long nth)>;

  // The sink listens at path, or at a path in a private directory of its
  // own when path is empty.
  explicit HostileTrapSink(Script script, const std::string &path = "");
  ~HostileTrapSink();
  HostileTrapSink(const HostileTrapSink &) = delete;
  HostileTrapSink &operator=(const HostileTrapSink &) = delete;

  const std::string &path() const { return path_; }
  long connections() const { return connections_.load(); }
  // WaitConnections waits (at most timeout_ms real) for count connections
  // to have been served by the script.
  bool WaitConnections(long count, int timeout_ms);
  // Stop closes the listener and every connection and removes the path:
  // the daemon is gone.
  void Stop();

 private:
  void Run();

  Script script_;
  std::string dir_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<long> connections_{0};
  std::atomic<long> served_{0};
  std::vector<int> kept_;
};

// WriteAll writes every byte, split into pieces of at most `chunk` bytes
// (each its own write); false when the reader went away.
bool WriteAll(int fd, const Bytes &bytes, std::size_t chunk = 0);

}  // namespace vesk::test

#endif  // VESK_TESTS_RELIABILITY_HOSTILE_PEERS_H
