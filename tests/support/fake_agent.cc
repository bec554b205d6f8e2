/*
 * Forks a child process that plays an SNMP agent and drives it from the test process over a Unix
 * stream socket. The parent sends one command per line and waits for an "OK"; the child also
 * writes a "REQ" line for each datagram it receives, so both kinds of line share one stream and
 * the parent sorts them as it reads. In the child a single poll loop runs commands, delayed
 * answers and requests in turn, so the store and the script need no locks. A request is decoded,
 * reported, matched with a behaviour and then answered from the store.
 */
#include "support/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <sstream>

#include "support/encode_message.h"
#include "vesk.h"

namespace vesk::test {

// googletest finds this by argument-dependent lookup when an assertion fails, so it has to stay in
// the namespace of SeenRequest.
void PrintTo(const SeenRequest &r, std::ostream *os) {
  *os << "{type " << r.type << ", id " << r.request_id << ", community \"" << r.community
      << "\", names";
  for (const auto &n : r.names) *os << " " << n;
  *os << "}";
}

namespace {

using Arcs = std::vector<uint32_t>;

// Two lowercase digits per byte: {0x0a, 0xff} gives "0aff". Empty input gives "-", because the
// fields of a line are split at spaces and an empty one would vanish.
std::string to_hex(const std::vector<std::uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

// Reads whole pairs and ignores an odd last digit. The one-character "-" therefore decodes to no
// bytes, which the "raw" command relies on, as it does not test for it.
std::vector<std::uint8_t> from_hex(const std::string &text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Empty parts are skipped, so ".1.3" and "1.3" give the same store key.
Arcs arcs_of(const std::string &dotted) {
  Arcs arcs;
  std::istringstream in(dotted);
  std::string part;
  while (std::getline(in, part, '.'))
    if (!part.empty()) arcs.push_back(static_cast<uint32_t>(std::stoul(part)));
  return arcs;
}

std::string dotted(const OID *oid) {
  std::string out;
  for (int32_t i = 0; oid != nullptr && i < oid->length; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

// The monotonic clock keeps deadlines unaffected by changes of the wall clock.
std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A value of the store: an INTEGER or an OCTET STRING, or none (NULL).
struct Value {
  int type = NULL_TYPE;
  int32_t number = 0;
  std::string text;
};

struct Binding {
  Arcs name;
  Value value;
};

// encode builds a GetResponse message.
std::vector<std::uint8_t> encode(int32_t id, const std::string &community, int status, int index,
                                 const std::vector<Binding> &bindings) {
  // There is no FreePdu here because EncodeMessage releases the PDU whether or not encoding
  // succeeds.
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, id, status, index, nullptr, nullptr, 0, 0, 0);
  for (const auto &b : bindings) {
    OID *name = MakeOID(b.name.data(), static_cast<int32_t>(b.name.size()));
    VarBind *vb = nullptr;
    if (b.value.type == INTEGER_TYPE) {
      int32_t n = b.value.number;
      vb = MakeVarBindWithValue(name, nullptr, INTEGER_TYPE, &n);
    } else if (b.value.type == OCTET_STRING_TYPE) {
      OctetString *os =
          MakeOctetString(reinterpret_cast<const unsigned char *>(b.value.text.data()),
                          static_cast<int32_t>(b.value.text.size()));
      vb = MakeVarBindWithValue(name, nullptr, OCTET_STRING_TYPE, os);
    } else {
      // Every other type goes out as NULL, including a name that a Get did not find and that came
      // with a NULL value.
      vb = MakeVarBindWithNull(name, nullptr);
    }
    FreeOID(name);
    LinkVarBind(pdu, vb);
  }
  return EncodeMessage(pdu, community);
}

using Behaviour = FakeAgent::Behaviour;

class Child {
 public:
  Child(int control, int udp, int other) : control_(control), udp_(udp), other_(other) {}

  void Run() {
    for (;;) {
      // -1 lets poll block until something arrives. With an answer queued, the wait is the time
      // left for the front one: due at 1300 and now 1000 gives 300. A result below zero is raised
      // to 0, since poll would take it as no time limit.
      int wait = -1;
      if (!later_.empty()) {
        wait = static_cast<int>(later_.front().at - now_ms());
        if (wait < 0) wait = 0;
      }
      pollfd fds[2] = {{control_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
      SendDue();
      // Commands first: a script written before a request is in place when
      // the request is read.
      if (fds[0].revents != 0 && !ReadCommands()) return;
      if (fds[1].revents != 0) Receive();
    }
  }

 private:
  struct Later {
    std::int64_t at;
    std::vector<std::uint8_t> bytes;
    sockaddr_in to;
  };

  void Send(int socket, const std::vector<std::uint8_t> &bytes, const sockaddr_in &to) {
    sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
  }

  void SendDue() {
    // Only the front is examined, so delayed answers leave in the order they were queued.
    while (!later_.empty() && later_.front().at <= now_ms()) {
      Send(udp_, later_.front().bytes, later_.front().to);
      later_.pop_front();
    }
  }

  void Report(const std::string &line) {
    const std::string text = line + "\n";
    if (write(control_, text.data(), text.size()) < 0) _exit(1);
  }

  bool ReadCommands() {
    char chunk[4096];
    const ssize_t n = read(control_, chunk, sizeof chunk);
    // End of file means the parent's end is closed. Returning false ends Run, and the process with
    // it.
    if (n <= 0) return false;
    input_.append(chunk, static_cast<std::size_t>(n));
    // A stream socket keeps no message boundaries: one read may hold several commands or part of
    // one. An unfinished line stays in input_ until its newline arrives.
    for (std::size_t end; (end = input_.find('\n')) != std::string::npos;) {
      const std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      if (!Execute(line)) return false;
      Report("OK");
    }
    return true;
  }

  // Returns false for "quit" alone, which therefore gets no "OK". An unknown verb does nothing and
  // is still acknowledged.
  bool Execute(const std::string &line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") return false;
    if (verb == "script" || verb == "cycle") {
      int kind = 0;
      Behaviour b;
      std::string hex;
      in >> kind >> b.a >> b.b >> hex;
      // The enum travels as its number. Both ends agree on it because the child is a fork of the
      // same program.
      b.kind = static_cast<Behaviour::Kind>(kind);
      if (hex != "-") b.bytes = from_hex(hex);
      if (verb == "script")
        script_.push_back(b);
      else
        cycle_.push_back(b);
    } else if (verb == "int") {
      std::string name;
      Value v;
      v.type = INTEGER_TYPE;
      in >> name >> v.number;
      store_[arcs_of(name)] = v;
    } else if (verb == "str") {
      std::string name, hex;
      in >> name >> hex;
      Value v;
      v.type = OCTET_STRING_TYPE;
      if (hex != "-") {
        const auto bytes = from_hex(hex);
        v.text.assign(bytes.begin(), bytes.end());
      }
      store_[arcs_of(name)] = v;
    } else if (verb == "raw") {
      std::string hex;
      in >> hex;
      Send(udp_, from_hex(hex), last_);
    } else if (verb == "resp") {
      int32_t id = 0;
      in >> id;
      Send(udp_, encode(id, last_community_, 0, 0, {}), last_);
    }
    return true;
  }

  void Receive() {
    // Larger than the largest UDP payload, so no datagram is cut short.
    unsigned char buffer[65536];
    sockaddr_in sender{};
    socklen_t size = sizeof sender;
    const ssize_t n =
        recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &size);
    if (n < 0) return;
    // Set before decoding, so a datagram that cannot be decoded also makes its sender the target
    // of "raw" and "resp". The community for "resp" changes only with a decoded request.
    last_ = sender;
    int32_t error = 0;
    Authentication *auth = ParseAuthentication(buffer, static_cast<int32_t>(n), &error);
    Pdu *pdu = auth != nullptr ? ParsePdu(auth) : nullptr;
    // An undecodable datagram is reported with type -1 but gets no answer and uses up no behaviour
    // of the script or cycle.
    if (pdu == nullptr) {
      Report("REQ -1 0 -");
      FreeAuthentication(auth);
      return;
    }
    const std::string community(reinterpret_cast<const char *>(auth->community->octet_ptr),
                                static_cast<std::size_t>(auth->community->length));
    last_community_ = community;
    std::string report = "REQ " + std::to_string(pdu->type) + " " +
                         std::to_string(pdu->request_id) + " " +
                         to_hex({community.begin(), community.end()});
    std::vector<Binding> request;
    for (VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next) {
      report += " " + dotted(vb->name);
      Binding b;
      b.name.assign(vb->name->oid_ptr, vb->name->oid_ptr + vb->name->length);
      // A type other than INTEGER or OCTET STRING keeps its tag but no contents, and encode later
      // sends it as NULL.
      b.value.type = vb->value.type;
      if (vb->value.type == INTEGER_TYPE) b.value.number = vb->value.sl_value;
      if (vb->value.type == OCTET_STRING_TYPE)
        b.value.text.assign(reinterpret_cast<const char *>(vb->value.os_value->octet_ptr),
                            static_cast<std::size_t>(vb->value.os_value->length));
      request.push_back(b);
    }
    // Reported before it is answered, so a test that holds the answer can already read the request
    // from the control socket.
    Report(report);
    Behaviour behaviour;
    if (!script_.empty()) {
      behaviour = script_.front();
      script_.pop_front();
    } else if (!cycle_.empty()) {
      behaviour = cycle_[next_in_cycle_];
      // With three behaviours the index runs 0, 1, 2, 0. The division is reached only when cycle_
      // is not empty.
      next_in_cycle_ = (next_in_cycle_ + 1) % cycle_.size();
    }
    Answer(behaviour, pdu->type, pdu->request_id, community, request, sender);
    FreePdu(pdu);
    FreeAuthentication(auth);
  }

  void Answer(const Behaviour &behaviour, int type, int32_t id, const std::string &community,
              std::vector<Binding> bindings, const sockaddr_in &to) {
    int status = 0;
    int index = 0;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      Binding &b = bindings[i];
      bool found = false;
      if (type == GET_REQUEST_TYPE) {
        auto it = store_.find(b.name);
        if ((found = it != store_.end())) b.value = it->second;
      } else if (type == GET_NEXT_REQUEST_TYPE) {
        // upper_bound gives the first key strictly after the name, which need not be in the store
        // itself. With 1.3.1 and 1.3.2 stored, 1.3 leads to 1.3.1, and 1.3.1 to 1.3.2. Both the
        // name and the value of the binding are replaced.
        auto it = store_.upper_bound(b.name);
        if ((found = it != store_.end())) b = {it->first, it->second};
      } else if (type == SET_REQUEST_TYPE) {
        found = true;
        // The store changes before the behaviour is applied, so a Set that gets no answer or a
        // scripted error still takes effect.
        store_[b.name] = b.value;
      }
      // The first binding not found decides the status, and its index counts from 1: if the second
      // and third of three are missing, the index is 2. Request types other than the three above
      // find nothing and end here too.
      if (!found && status == 0) {
        status = 2;
        index = static_cast<int>(i) + 1;
      }
    }
    // Replaces whatever status the store lookup gave; the bindings stay as the lookup left them.
    if (behaviour.kind == Behaviour::kError) {
      status = behaviour.a;
      index = behaviour.b;
    }
    const int32_t answer_id = behaviour.kind == Behaviour::kOtherId ? id + behaviour.a : id;
    const auto answer = encode(answer_id, community, status, index, bindings);
    switch (behaviour.kind) {
      case Behaviour::kLate:
        later_.push_back({now_ms() + behaviour.a, answer, to});
        break;
      case Behaviour::kTwice:
        Send(udp_, answer, to);
        Send(udp_, answer, to);
        break;
      case Behaviour::kOtherPort:
        Send(other_, answer, to);
        break;
      case Behaviour::kGarbageFirst:
        Send(udp_, {0x01, 0x02, 0x03, 0x04}, to);
        Send(udp_, answer, to);
        break;
      case Behaviour::kNever:
        break;
      case Behaviour::kRaw:
        Send(udp_, behaviour.bytes, to);
        break;
      // Plain answers, kOtherId and kError meet here; the latter two differ only in the identifier
      // or status already encoded above.
      default:
        Send(udp_, answer, to);
    }
  }

  int control_, udp_, other_;
  std::string input_;
  // Arcs compare number by number, so 1.3.9 comes before 1.3.10, as GetNext needs; dotted text
  // would sort the other way.
  std::map<Arcs, Value> store_;
  std::deque<Behaviour> script_;
  std::vector<Behaviour> cycle_;
  std::size_t next_in_cycle_ = 0;
  std::deque<Later> later_;
  sockaddr_in last_{};
  std::string last_community_;
};

// The port left at 0 makes the kernel choose a free one, and getsockname reads it back, so agents
// can run side by side. On failure it returns -1 with nothing left open.
int udp_socket(std::uint16_t *port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  if (port != nullptr) *port = ntohs(address.sin_port);
  return s;
}

}  // namespace

// The sockets are bound before the fork, so the parent knows the port and a request sent right
// after construction waits in the socket until the child reads it. Any failure leaves pid_ at or
// below 0, which ok() reports.
FakeAgent::FakeAgent() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  const int udp = udp_socket(&port_);
  const int other = udp_socket(nullptr);
  if (udp < 0 || other < 0) {
    for (int s : {pair[0], pair[1], udp, other})
      if (s >= 0) close(s);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died before prctl took effect, for which no death signal would come.
    // That is why its pid is taken before the fork.
    if (getppid() != parent) _exit(1);
    close(pair[0]);
    Child(pair[1], udp, other).Run();
    // _exit skips the exit handlers and the unflushed stdio buffers inherited from the test
    // process, which would otherwise run or print twice.
    _exit(0);
  }
  // The parent drops its copies of the child's descriptors. Holding pair[1] would keep it from
  // seeing end of file when the child ends, and holding udp would keep the port bound.
  close(pair[1]);
  close(udp);
  close(other);
  control_ = pair[0];
  if (pid_ < 0) {
    close(control_);
    control_ = -1;
  }
}

FakeAgent::~FakeAgent() {
  if (pid_ <= 0) return;
  const std::string quit = "quit\n";
  if (write(control_, quit.data(), quit.size()) < 0) {
  }
  close(control_);
  // A bounded wait for the clean end, then the hard one.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    // 200 rounds of 10 ms give the child about two seconds before SIGKILL.
    usleep(10'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Waits up to timeout_ms for the first data only, then drains without waiting. It may return after
// any kind of line, so callers check their own condition and call again with the time left.
void FakeAgent::ReadReports(int timeout_ms) {
  // Everything reported by now, not one read's worth: an agent whose
  // reports are not read waits for room to report, and answers nothing.
  for (int wait = timeout_ms;; wait = 0) {
    pollfd watch = {control_, POLLIN, 0};
    if (poll(&watch, 1, wait) <= 0) return;
    char chunk[4096];
    const ssize_t n = read(control_, chunk, sizeof chunk);
    if (n <= 0) return;
    pending_.append(chunk, static_cast<std::size_t>(n));
    TakeReports();
  }
}

// Requests can be reported between a command and its "OK", so both are sorted out here and neither
// is lost while the other is awaited. "REQ -1 0 -" becomes type -1, identifier 0 and an empty
// community.
void FakeAgent::TakeReports() {
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    std::istringstream in(pending_.substr(0, end));
    pending_.erase(0, end + 1);
    std::string tag;
    in >> tag;
    if (tag == "OK") {
      ++acks_;
      continue;
    }
    SeenRequest r{};
    std::string community;
    in >> r.type >> r.request_id >> community;
    if (community != "-") {
      const auto bytes = from_hex(community);
      r.community.assign(bytes.begin(), bytes.end());
    }
    for (std::string name; in >> name;) r.names.push_back(name);
    // Counted even when keep_ is off, so count_ may exceed the size of seen_.
    ++count_;
    if (keep_) seen_.push_back(r);
  }
}

bool FakeAgent::Command(const std::string &line) {
  if (pid_ <= 0) return false;
  const std::string text = line + "\n";
  if (write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  // acks_ moves only in TakeReports, so reading it after the write cannot miss the
  // acknowledgement.
  const int want = acks_ + 1;
  const std::int64_t deadline = now_ms() + 3000;
  while (acks_ < want && now_ms() < deadline) ReadReports(static_cast<int>(deadline - now_ms()));
  return acks_ >= want;
}

void FakeAgent::Script(const std::vector<Behaviour> &behaviours) { Send("script", behaviours); }

void FakeAgent::Cycle(const std::vector<Behaviour> &behaviours) { Send("cycle", behaviours); }

// Sends one command per behaviour and waits for each in turn. The order of the fields must match
// what Execute extracts.
void FakeAgent::Send(const std::string &verb, const std::vector<Behaviour> &behaviours) {
  for (const auto &b : behaviours)
    Command(verb + " " + std::to_string(static_cast<int>(b.kind)) + " " + std::to_string(b.a) +
            " " + std::to_string(b.b) + " " + to_hex(b.bytes));
}

void FakeAgent::SetInteger(const std::string &name, int32_t value) {
  Command("int " + name + " " + std::to_string(value));
}

// Hex keeps spaces and newlines in the value from splitting the command.
void FakeAgent::SetString(const std::string &name, const std::string &value) {
  Command("str " + name + " " + to_hex({value.begin(), value.end()}));
}

void FakeAgent::SendRaw(const std::vector<std::uint8_t> &bytes) { Command("raw " + to_hex(bytes)); }

void FakeAgent::SendResponse(int32_t request_id) {
  Command("resp " + std::to_string(request_id));
}

std::vector<SeenRequest> FakeAgent::Requests() {
  ReadReports(0);
  return seen_;
}

std::size_t FakeAgent::RequestCount() {
  ReadReports(0);
  return count_;
}

std::size_t FakeAgent::WaitRequestCount(std::size_t count, int timeout_ms) {
  const std::int64_t deadline = now_ms() + timeout_ms;
  // Collects what has already arrived even when timeout_ms is 0. The count is returned on a
  // timeout too, so the caller has to compare it.
  ReadReports(0);
  while (count_ < count && now_ms() < deadline) ReadReports(static_cast<int>(deadline - now_ms()));
  return count_;
}

std::vector<SeenRequest> FakeAgent::WaitRequests(std::size_t count, int timeout_ms) {
  const std::int64_t deadline = now_ms() + timeout_ms;
  ReadReports(0);
  // Waits on the kept requests, not on count_: after CountOnly new ones no longer add to seen_,
  // and WaitRequestCount is the one to use.
  while (seen_.size() < count && now_ms() < deadline)
    ReadReports(static_cast<int>(deadline - now_ms()));
  return seen_;
}

}  // namespace vesk::test
