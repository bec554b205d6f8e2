/*
 * Two scripted peers for tests, each on its own thread. The agent's thread sleeps in poll until a
 * datagram, a wake byte or the next due reply, decodes what came in, hands it to the script,
 * queues the replies by due time and sends those whose time has come. The trap sink's thread
 * accepts Unix-socket connections one at a time and lets its script write to each. Pipes carry
 * wakeups, a mutex guards the agent's queue, client address and records, and Stop joins the thread
 * before closing the descriptors it polls.
 */
#include "reliability/hostile_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vesk::test {
namespace {

// --- BER writing ---

void PutLength(Bytes &out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  // Long form: a count octet with the high bit set, then the length, high octet first. 300 is
  // 0x012C, so the output is 82 01 2C.
  Bytes digits;
  for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
  out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

Bytes Tlv(std::uint8_t tag, const Bytes &content) {
  Bytes out{tag};
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Int(std::uint8_t tag, std::int32_t value) {
  Bytes content;
  std::uint32_t u = static_cast<std::uint32_t>(value);
  // All four octets go in first, then the redundant ones come off. 128 starts as 00 00 00 80 and
  // ends as 00 80: the last zero stays, since 80 alone would read as -128. -1 shrinks to a single
  // FF.
  for (int shift = 24; shift >= 0; shift -= 8) content.push_back((u >> shift) & 0xFF);
  // Minimal form: drop leading octets that only repeat the sign.
  while (content.size() > 1 && ((content[0] == 0x00 && (content[1] & 0x80) == 0) ||
                                (content[0] == 0xFF && (content[1] & 0x80) != 0)))
    content.erase(content.begin());
  return Tlv(tag, content);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Bindings(const std::vector<IntBinding> &bindings) {
  Bytes list;
  for (const IntBinding &b : bindings) {
    const Bytes one = Tlv(0x30, Cat({Tlv(0x06, b.name), Int(0x02, b.value)}));
    list.insert(list.end(), one.begin(), one.end());
  }
  return Tlv(0x30, list);
}

Bytes Envelope(const std::string &community, const Bytes &pdu) {
  return Tlv(0x30, Cat({Int(0x02, 0), Tlv(0x04, Bytes(community.begin(), community.end())), pdu}));
}

// --- BER reading: just enough for a request ---

struct Reader {
  // Both pointers borrow the caller's buffer, so it must outlive the Reader and the content bounds
  // Next hands out.
  const std::uint8_t *p;
  const std::uint8_t *end;

  // Next reads one element's tag and content bounds.
  bool Next(int &tag, const std::uint8_t *&content, std::size_t &length) {
    // A tag and at least one length octet must be there. After a failure p may already have moved,
    // so callers give up rather than retry.
    if (end - p < 2) return false;
    tag = *p++;
    std::size_t n = *p++;
    if (n & 0x80) {
      const int octets = static_cast<int>(n & 0x7F);
      // Refuses the indefinite form (0x80, no octets) and lengths wider than four octets.
      if (octets == 0 || octets > 4 || end - p < octets) return false;
      n = 0;
      for (int i = 0; i < octets; ++i) n = (n << 8) | *p++;
    }
    // Checked before p moves, so a length that claims more than the buffer holds can't carry the
    // reader past end.
    if (static_cast<std::size_t>(end - p) < n) return false;
    content = p;
    length = n;
    p += n;
    return true;
  }
};

bool ReadInt(Reader &r, std::int32_t &value) {
  int tag;
  const std::uint8_t *c;
  std::size_t n;
  if (!r.Next(tag, c, n) || tag != 0x02 || n == 0 || n > 4) return false;
  // Starting from all ones extends the sign of a short negative: FF 7F gives 0xFFFFFF7F, which is
  // -129, while 00 80 gives 128.
  std::uint32_t u = (c[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (std::size_t i = 0; i < n; ++i) u = (u << 8) | c[i];
  value = static_cast<std::int32_t>(u);
  return true;
}

// The steady clock keeps due times and timeouts unaffected by changes to the wall clock.
std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The mask belongs to the calling thread alone, so each Run calls this itself, first thing.
void BlockSignals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The port is left at zero, which makes the kernel pick a free one; PortOf reads it back.
int BoundUdp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
  return s;
}

int PortOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  return ntohs(a.sin_port);
}

void Wake(int fd) {
  const char byte = 1;
  // Only EINTR is retried. A full pipe fails with EAGAIN and ends the loop, which is fine: the
  // poller already has bytes to wake on.
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  char buf[64];
  // Ends when the pipe is empty only because the pipe is O_NONBLOCK; a blocking one would hang
  // here.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

// Each nested element gets a Reader limited to its parent's content, so an inner length can't
// reach outside it. The version, error fields and binding values are not checked, and an empty
// binding list gives empty names.
std::optional<Request> ParseRequest(const std::uint8_t *data, std::size_t n) {
  Reader top{data, data + n};
  int tag;
  const std::uint8_t *c;
  std::size_t len;
  if (!top.Next(tag, c, len) || tag != 0x30) return std::nullopt;
  Reader msg{c, c + len};
  std::int32_t version;
  if (!ReadInt(msg, version)) return std::nullopt;
  Request r;
  if (!msg.Next(tag, c, len) || tag != 0x04) return std::nullopt;
  r.community.assign(reinterpret_cast<const char *>(c), len);
  // Accepts context-specific constructed tags, 0xA0 to 0xBF, so the script sees PDU types beyond
  // the usual requests too.
  if (!msg.Next(tag, c, len) || (tag & 0xE0) != 0xA0) return std::nullopt;
  r.pdu_type = tag;
  Reader pdu{c, c + len};
  std::int32_t status, index;
  if (!ReadInt(pdu, r.id) || !ReadInt(pdu, status) || !ReadInt(pdu, index)) return std::nullopt;
  if (!pdu.Next(tag, c, len) || tag != 0x30) return std::nullopt;
  Reader list{c, c + len};
  while (list.p < list.end) {
    if (!list.Next(tag, c, len) || tag != 0x30) return std::nullopt;
    Reader binding{c, c + len};
    if (!binding.Next(tag, c, len) || tag != 0x06) return std::nullopt;
    r.names.emplace_back(c, c + len);
  }
  return r;
}

Bytes Message(int pdu_type, std::int32_t id, std::int32_t error_status, std::int32_t error_index,
              const std::vector<IntBinding> &bindings, const std::string &community) {
  const Bytes pdu = Tlv(static_cast<std::uint8_t>(pdu_type),
                        Cat({Int(0x02, id), Int(0x02, error_status), Int(0x02, error_index),
                             Bindings(bindings)}));
  return Envelope(community, pdu);
}

// Built apart from Message because a v1 Trap PDU has no request identifier or error fields.
Bytes TrapMessage(std::int32_t generic, std::int32_t specific,
                  const std::vector<IntBinding> &bindings, const std::string &community) {
  const Bytes enterprise = Tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x2A});
  const Bytes agent = Tlv(0x40, {127, 0, 0, 1});
  const Bytes pdu = Tlv(0xA4, Cat({enterprise, agent, Int(0x02, generic), Int(0x02, specific),
                                   Int(0x43, 100), Bindings(bindings)}));
  return Envelope(community, pdu);
}

Bytes Answer(const Request &request, std::int32_t value) {
  std::vector<IntBinding> bindings;
  for (const Bytes &name : request.names) bindings.push_back({name, value});
  return Message(0xA2, request.id, 0, 0, bindings, request.community);
}

// The length is taken as given, so a script can announce one that doesn't match what follows. The
// port is in network order, and memcpy copes with the unaligned length at offset 6.
Bytes TrapRecordHeader(std::int32_t length) {
  Bytes out(10, 0);
  const std::uint8_t address[4] = {127, 0, 0, 1};
  const std::uint16_t port = htons(162);
  std::memcpy(out.data(), address, 4);
  std::memcpy(out.data() + 4, &port, 2);
  std::memcpy(out.data() + 6, &length, 4);
  return out;
}

Bytes TrapRecord(const Bytes &message) {
  // Header and message in one sized buffer (an insert at the end of the
  // header makes GCC 12 warn of a bound it cannot see).
  const Bytes header = TrapRecordHeader(static_cast<std::int32_t>(message.size()));
  Bytes out(header.size() + message.size());
  std::memcpy(out.data(), header.data(), header.size());
  if (!message.empty()) std::memcpy(out.data() + header.size(), message.data(), message.size());
  return out;
}

std::vector<Reply> Once(const Request &r, long) { return {Reply{Answer(r)}}; }
std::vector<Reply> Never(const Request &, long) { return {}; }

// With 10 bytes and a chunk of 4 the sends are 4, 4 and 2; a chunk of 0 sends everything at once.
// A short send just continues from done.
bool WriteAll(int fd, const Bytes &bytes, std::size_t chunk) {
  std::size_t done = 0;
  if (chunk == 0) chunk = bytes.size();
  while (done < bytes.size()) {
    const std::size_t n = std::min(chunk, bytes.size() - done);
    // MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE that would kill
    // the test.
    const ssize_t w = ::send(fd, bytes.data() + done, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// --- HostileAgent ---

HostileAgent::HostileAgent(Script script) : script_(std::move(script)) {
  sock_ = BoundUdp();
  other_ = BoundUdp();
  port_ = PortOf(sock_);
  Start();
}

HostileAgent::~HostileAgent() {
  Stop();
  ::close(sock_);
  ::close(other_);
}

void HostileAgent::Start() {
  // Does nothing while the thread runs. Counters and recorded ids carry on across a restart, so
  // nth does not begin again at 1.
  if (thread_.joinable()) return;
  if (sock_ < 0) {
    // Rebind the same port, as a restarted agent does.
    sock_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
  }
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  // Must be cleared before the thread exists, or Run would leave its loop at once after a restart.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void HostileAgent::Stop() {
  if (!thread_.joinable()) return;
  // Set before the wake byte, so the thread that wakes sees it and doesn't poll again.
  stop_ = true;
  Wake(wake_[1]);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  // The socket goes with the agent: what arrives meanwhile is lost, and
  // the port answers nothing until Start.
  ::close(sock_);
  sock_ = -1;
  std::lock_guard<std::mutex> hold(lock_);
  pending_.clear();
}

std::vector<std::int32_t> HostileAgent::ids() {
  std::lock_guard<std::mutex> hold(lock_);
  return ids_;
}

std::optional<Request> HostileAgent::last_request() {
  std::lock_guard<std::mutex> hold(lock_);
  return last_;
}

// Runs on the test thread and on the agent's own, from Run. The lock is released before Wake,
// which cuts a poll short so that its timeout is worked out again with the new due times.
void HostileAgent::Post(std::vector<Reply> replies) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::int64_t now = NowUs();
    // One now serves the whole batch, and a multimap keeps equal keys in insertion order, so
    // replies with the same delay leave in the script's order.
    for (Reply &r : replies) pending_.emplace(now + r.delay_ms * 1000LL, std::move(r));
  }
  Wake(wake_[1]);
}

bool HostileAgent::WaitSent(long count, int timeout_ms) {
  const std::int64_t until = NowUs() + timeout_ms * 1000LL;
  // The count is a total since construction, not since this call.
  while (sent_.load() < count) {
    if (NowUs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Due replies are moved out under the lock and sent without it. They go to the latest client, even
// if an earlier one's request caused them; with no client yet they stay queued.
void HostileAgent::SendDue(bool all) {
  std::vector<Reply> due;
  sockaddr_in to{};
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!have_client_) return;
    to = client_;
    const auto end = all ? pending_.end() : pending_.upper_bound(NowUs());
    for (auto it = pending_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    pending_.erase(pending_.begin(), end);
  }
  for (const Reply &r : due) {
    const int from = r.other_port ? other_ : sock_;
    ::sendto(from, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
             sizeof to);
    ++sent_;
  }
}

void HostileAgent::Run() {
  BlockSignals();
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    int timeout = 50;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!pending_.empty()) {
        // Rounds up to whole milliseconds: 1500 us waits 2 ms. Rounding down would wake too early
        // and spin on zero timeouts until the reply was due. An overdue reply gives 0, and the cap
        // is 50.
        const std::int64_t wait = (pending_.begin()->first - NowUs() + 999) / 1000;
        timeout = std::max(0, std::min<int>(timeout, static_cast<int>(wait)));
      }
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) Drain(wake_[0]);
    if (fds[0].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // MSG_DONTWAIT keeps the thread from blocking if the datagram poll announced is not there
      // after all.
      const ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&peer), &len);
      if (n > 0) {
        // Counted before parsing, so a datagram that doesn't parse uses up an nth without reaching
        // the script.
        const long nth = ++requests_;
        std::optional<Request> request = ParseRequest(buf.data(), static_cast<std::size_t>(n));
        {
          std::lock_guard<std::mutex> hold(lock_);
          client_ = peer;
          have_client_ = true;
          if (request) {
            if (record_ids_) ids_.push_back(request->id);
            last_ = request;
          }
        }
        // The script runs without the lock, so it may call ids, last_request or Post. It must not
        // call Stop, which would join its own thread.
        if (request) Post(script_(*request, nth));
      }
    }
    SendDue(false);
  }
}

// --- HostileTrapSink ---

bool Idle(int, long) { return true; }

HostileTrapSink::HostileTrapSink(Script script, const std::string &path)
    : script_(std::move(script)) {
  if (path.empty()) {
    char dir[] = "/tmp/vesk_trapsink_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/draxl";
  } else {
    path_ = path;
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  // bind refuses a path that already exists, so a sink reusing a path needs the earlier one
  // stopped first. Listening begins before the thread starts, so clients can connect once the
  // constructor returns.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listener_, 64) != 0 || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0)
    std::abort();
  thread_ = std::thread([this] { Run(); });
}

HostileTrapSink::~HostileTrapSink() {
  // Must come first: rmdir removes only an empty directory, and Stop unlinks the socket in it.
  Stop();
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void HostileTrapSink::Stop() {
  if (!thread_.joinable()) return;
  Wake(wake_[1]);
  // Waits for a script still running. After the join, kept_ has no other user and needs no lock.
  thread_.join();
  for (int c : kept_) ::close(c);
  kept_.clear();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

bool HostileTrapSink::WaitConnections(long count, int timeout_ms) {
  const std::int64_t until = NowUs() + timeout_ms * 1000LL;
  // Waits on served_, since connections_ already rises before the script has run.
  while (served_.load() < count) {
    if (NowUs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void HostileTrapSink::Run() {
  BlockSignals();
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    // The byte is left unread: it is the only stop signal here, and it wins over a connection
    // waiting at the same time.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) continue;
    // A new connection replaces the one kept idle: the reader has gone
    // to the new one.
    for (int k : kept_) ::close(k);
    kept_.clear();
    const long nth = ++connections_;
    if (script_(c, nth))
      kept_.push_back(c);
    else
      ::close(c);
    // Raised last, so a waiter that sees the count knows the script has returned and a connection
    // not kept is closed.
    ++served_;
  }
}

}  // namespace vesk::test
