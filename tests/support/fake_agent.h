// A scriptable SNMPv1 agent for tests, in a process of its own.
//
//   vesk::test::FakeAgent agent;                 // listens on 127.0.0.1
//   agent.SetInteger("1.3.6.1.2.1.1.7.0", 72);
//   agent.Script({FakeAgent::Late(300), FakeAgent::Twice()});
//   ... requests go to 127.0.0.1:agent.port() ...
//   auto seen = agent.WaitRequests(2);           // what it received
//
// Each request takes the next behaviour of the script; when the script is
// used up, the next of the cycle (see Cycle), and without one requests are
// answered. An answer is a GetResponse with the request's identifier and
// community: for a Get the values of the agent's store, for a GetNext the
// next object of the store, for a Set the values sent (which the store
// keeps); an object it does not have gives noSuchName (2) with the
// binding's index. The agent ends when the object
// is destroyed (SIGKILL after a bounded wait for a clean end).

#ifndef VESK_TESTS_FAKE_AGENT_H
#define VESK_TESTS_FAKE_AGENT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::test {

// One request as the agent received it.
struct SeenRequest {
  int type;                        // PDU tag, or -1 for a datagram it could not decode
  int32_t request_id;
  std::string community;
  std::vector<std::string> names;  // dotted identifiers of the bindings
  bool operator==(const SeenRequest &) const = default;
};

void PrintTo(const SeenRequest &r, std::ostream *os);

class FakeAgent {
 public:
  // What the agent does with one request.
  struct Behaviour {
    enum Kind { kAnswer, kLate, kTwice, kOtherPort, kGarbageFirst, kOtherId, kNever, kRaw, kError };
    Kind kind = kAnswer;
    int a = 0;                        // kLate: ms; kOtherId: id delta; kError: status
    int b = 0;                        // kError: index
    std::vector<std::uint8_t> bytes;  // kRaw: the datagram sent instead of an answer
  };
  static Behaviour Answer() { return {}; }
  static Behaviour Late(int ms) { return Make(Behaviour::kLate, ms); }
  static Behaviour Twice() { return Make(Behaviour::kTwice); }
  static Behaviour FromOtherPort() { return Make(Behaviour::kOtherPort); }
  static Behaviour GarbageFirst() { return Make(Behaviour::kGarbageFirst); }
  static Behaviour WithOtherId(int delta) { return Make(Behaviour::kOtherId, delta); }
  static Behaviour Never() { return Make(Behaviour::kNever); }
  static Behaviour Raw(std::vector<std::uint8_t> bytes) {
    Behaviour b = Make(Behaviour::kRaw);
    b.bytes = std::move(bytes);
    return b;
  }
  static Behaviour Error(int status, int index) { return Make(Behaviour::kError, status, index); }

  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

  // ok tells whether the agent started.
  bool ok() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

  // Script appends behaviours for the next requests, in order.
  void Script(const std::vector<Behaviour> &behaviours);
  // Cycle appends behaviours to the ones the agent takes in turn, over and
  // over, once the script is used up (instead of answering).
  void Cycle(const std::vector<Behaviour> &behaviours);
  // Values of the store, by dotted identifier with instance.
  void SetInteger(const std::string &name, int32_t value);
  void SetString(const std::string &name, const std::string &value);
  // SendRaw sends bytes from the agent's port to the sender of the last
  // request (an unsolicited datagram).
  void SendRaw(const std::vector<std::uint8_t> &bytes);
  // SendResponse sends an unsolicited GetResponse with request_id and no
  // bindings to the sender of the last request.
  void SendResponse(int32_t request_id);

  // Requests returns what the agent has received so far; WaitRequests waits
  // (at most timeout_ms) until it has received at least count.
  std::vector<SeenRequest> Requests();
  std::vector<SeenRequest> WaitRequests(std::size_t count, int timeout_ms = 3000);
  // RequestCount and WaitRequestCount are the same for the number of
  // requests alone, without a copy of them: for runs of many requests,
  // which read the reports often. After CountOnly the agent's reports are
  // counted and not kept (Requests then holds none of the later ones).
  std::size_t RequestCount();
  std::size_t WaitRequestCount(std::size_t count, int timeout_ms = 3000);
  void CountOnly() { keep_ = false; }

 private:
  static Behaviour Make(Behaviour::Kind kind, int a = 0, int b = 0) {
    Behaviour out;
    out.kind = kind;
    out.a = a;
    out.b = b;
    return out;
  }
  bool Command(const std::string &line);
  void Send(const std::string &verb, const std::vector<Behaviour> &behaviours);
  void ReadReports(int timeout_ms);
  void TakeReports();  // the complete lines of pending_

  pid_t pid_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
  std::string pending_;
  std::vector<SeenRequest> seen_;
  std::size_t count_ = 0;  // of the requests reported
  bool keep_ = true;
  int acks_ = 0;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_FAKE_AGENT_H
