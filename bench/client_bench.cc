// Whole synchronous requests, side by side in one run: build, send, wait,
// receive, decode and hand over the response, against two local agents.
//
//   responder  bench_responder, which answers each GetRequest with a
//              GetResponse carrying the same request identifier and bindings
//   snmpd      Net-SNMP's agent, started here with a configuration of its own
//
// and three clients:
//
//   limit      raw sendto and recvfrom of the same datagrams: the round trip
//              of the wire, what no client can beat; limit+select waits in
//              select before recvfrom, limit+sigpoll also has the socket
//              raise SIGPOLL on input, as our session's sockets do, and
//              limit+sigpoll-muted has no one to signal while it waits
//              (F_SETOWN 0 before sending, the process again after);
//              limit+session makes exactly the system calls of our
//              session's synchronous request and nothing else: sendto, the
//              signal's owner held (F_SETOWN_EX), poll on the socket and a
//              second (quiet) stream socket like the trap channel, recvfrom,
//              the owner back: the floor of that design
//   netsnmp    Net-SNMP's snmp_synch_response, version 1, community "public"
//   vesk       Snmp_Get with the wait flag, the session working synchronously
//
// with 1 binding (sysDescr.0) or 10 (1.3.6.1.2.1.1.k.0, k = 1 to 10), and
// the row vesk/1+stale1000: a Get while 1,000 stale responses sit in the
// response queue. The rows +async64 keep 64 requests in flight instead of
// one: netsnmp with snmp_async_send, snmp_select_info, select and
// snmp_read (snmp_timeout when select times out); vesk with Snmp_SendAsync
// and a callback, poll on the descriptors Snmp_LoopSetup gave and
// Snmp_LoopProcess. Each of their timed steps tops the requests in flight
// up to 64 and waits for one more answer to its callback, so their
// latencies are the times between answers, not round trips; the requests
// still in flight at the end of a round are drained untimed.
//
// Each row is a Google Benchmark of a fixed number of requests, repeated for
// a number of rounds; the rounds of all rows run interleaved in random order
// so that a slow moment of the machine falls on every row alike. Every
// request's latency is kept; the closing table gives per row requests per
// second, p50 and p99 latency, the ratios to the limit and to Net-SNMP on
// the same agent with the same bindings, and the processor time this
// process spent per request (user and kernel: the client's side alone).
//
//   client_bench [--rounds=R] [--requests=N] [--pin=CCAA] [benchmark flags...]
//   client_bench --count ROW N
//   client_bench --list-rows
//   client_bench --threads=T [--rounds=R] [--requests=N] [--pin=CCAA]
//
// "--threads=T" measures the session shared by threads instead: in each of
// R rounds (10 unless told), N Gets of responder/vesk/1 by one thread, then
// N by each of T threads at once; it prints both rates over all rounds and
// their ratio (with the spread of the rounds' ratios), and this process's
// processor time and context switches per request.
//
// "--pin=CCAA" runs this client on processor CC and the agents on AA (for a
// quieter measurement on a busy machine; 607: client on 6, agents on 7);
// with --threads, the k-th thread of a run on the k-th processor from CC.
// "--count" only runs N requests of one row (after its set-up), for an
// instruction counter such as callgrind: the difference between two counts
// divided by the difference of N is the client's cost of one request; the
// agents are processes of their own and not counted (scripts/client_bench.sh
// does this).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "interop/netsnmp_quiet.h"
#include "vesk/codec.h"
#include "vesk/value.h"
#include "veskmon/session.h"

#ifndef VESK_RESPONDER
#error "VESK_RESPONDER must name the bench_responder executable"
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using vesk::bench::FreeUdpPort;
using vesk::bench::Loopback;

// Every wait for an agent ends after this long.
constexpr int kWaitMs = 5000;
constexpr const char kCommunity[] = "public";
constexpr const char kSysDescr[] = "Platform controller, firmware 4.2.7-rc12";

// --- Processes ---

std::vector<pid_t> g_children;
// The processor the agents run on (--pin), or -1.
int g_agent_cpu = -1;
// The processor this client runs on (--pin), or -1; with --threads, thread
// k of a run runs on the k-th processor from it.
int g_client_cpu = -1;
std::vector<std::filesystem::path> g_scratch;

void StopChild(pid_t pid) {
  kill(pid, SIGTERM);
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Stops every process started here and removes the scratch directories.
void StopAll() {
  for (pid_t pid : g_children) StopChild(pid);
  g_children.clear();
  std::error_code ignored;
  for (const auto &dir : g_scratch) std::filesystem::remove_all(dir, ignored);
  g_scratch.clear();
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "client_bench: %s\n", what.c_str());
  StopAll();
  std::exit(2);
}

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("cannot pin to processor " + std::to_string(cpu));
}

// Starts argv[0] with standard output on out (or /dev/null when out is -1)
// and the environment variables env added. The child dies with this process.
pid_t Spawn(const std::vector<std::string> &argv, int out,
            const std::vector<std::pair<std::string, std::string>> &env) {
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (g_agent_cpu >= 0) Pin(g_agent_cpu);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(out >= 0 ? out : null, STDOUT_FILENO);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  g_children.push_back(pid);
  return pid;
}

// A new scratch directory, removed at the end.
std::filesystem::path Scratch() {
  char dir_template[] = "/tmp/client_bench.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) die("no scratch directory");
  g_scratch.emplace_back(dir_template);
  return g_scratch.back();
}

// --- Messages and sockets ---

// The names of the bindings: 1.3.6.1.2.1.1.k.0 for k = 1 to n (sysDescr.0
// first).
std::vector<std::vector<uint32_t>> Names(int n) {
  std::vector<std::vector<uint32_t>> out;
  for (int k = 1; k <= n; ++k) out.push_back({1, 3, 6, 1, 2, 1, 1, static_cast<uint32_t>(k), 0});
  return out;
}

// A v1 GetRequest with NULL bindings, encoded by this project's codec.
Bytes GetRequest(int bindings, int32_t request_id) {
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  if (pdu == nullptr) die("MakePdu failed");
  for (auto &sids : Names(bindings)) {
    OID name{static_cast<int32_t>(sids.size()), sids.data()};
    if (LinkVarBind(pdu, MakeVarBindWithNull(&name, nullptr)) != 0) die("binding not made");
  }
  Authentication *auth = MakeAuthentication(
      MakeOctetString(reinterpret_cast<const unsigned char *>(kCommunity), 6));
  if (auth == nullptr || BuildPdu(pdu) != 0 || BuildAuthentication(auth, pdu) != 0)
    die("request not encoded");
  Bytes out(auth->packlet->octet_ptr, auth->packlet->octet_ptr + auth->packlet->length);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return out;
}

// A UDP socket whose receives give up after timeout_ms.
int UdpSocket(int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket failed");
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One exchange of a datagram: false when nothing came back from to in time.
bool Exchange(int fd, const sockaddr_in &to, const Bytes &request, unsigned char *reply,
              size_t room) {
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to),
             sizeof to) != static_cast<ssize_t>(request.size()))
    return false;
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const ssize_t got = recvfrom(fd, reply, room, 0, reinterpret_cast<sockaddr *>(&peer), &size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (peer.sin_port == to.sin_port && peer.sin_addr.s_addr == to.sin_addr.s_addr) return true;
  }
}

// --- Agents ---

struct Agent {
  const char *name;
  int port = 0;
  sockaddr_in addr{};
};

Agent StartResponder() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe failed");
  Spawn({VESK_RESPONDER}, pipe_fds[1], {});
  close(pipe_fds[1]);
  char line[16] = {};
  size_t have = 0;
  pollfd p{pipe_fds[0], POLLIN, 0};
  while (have < sizeof line - 1 && std::strchr(line, '\n') == nullptr) {
    if (poll(&p, 1, kWaitMs) != 1) die("the responder did not report its port");
    const ssize_t got = read(pipe_fds[0], line + have, sizeof line - 1 - have);
    if (got <= 0) die("the responder did not report its port");
    have += static_cast<size_t>(got);
  }
  close(pipe_fds[0]);
  Agent agent{"responder"};
  agent.port = std::atoi(line);
  agent.addr = Loopback(agent.port);
  return agent;
}

// Net-SNMP's agent on 127.0.0.1 at a free port, answering "public" with the
// system group (sysDescr.0 the text above), its files in a scratch
// directory. Ready once it has answered a GetRequest.
Agent StartSnmpd() {
  const std::filesystem::path dir = Scratch();
  {
    std::ofstream conf(dir / "snmpd.conf");
    conf << "rocommunity " << kCommunity << " 127.0.0.1\n"
         << "sysDescr " << kSysDescr << "\n"
         << "sysLocation bench\nsysContact bench\nsysName bench\n"
         << "dontLogTCPWrappersConnects yes\n";
  }
  const Bytes probe = GetRequest(1, 1);
  unsigned char reply[2048];
  for (int attempt = 0; attempt < 3; ++attempt) {
    Agent agent{"snmpd"};
    agent.port = FreeUdpPort();
    if (agent.port < 0) die("no free UDP port");
    agent.addr = Loopback(agent.port);
    const pid_t pid = Spawn({"/usr/sbin/snmpd", "-f", "-Lf", "/dev/null", "-C", "-c",
                             (dir / "snmpd.conf").string(), "-p", (dir / "snmpd.pid").string(),
                             "-M", "/nonexistent", "-m", "",
                             "udp:127.0.0.1:" + std::to_string(agent.port)},
                            -1,
                            {{"SNMP_PERSISTENT_DIR", dir.string()},
                             {"SNMPCONFPATH", dir.string()},
                             {"MIBS", ""},
                             {"MIBDIRS", "/nonexistent"}});
    const int fd = UdpSocket(100);
    bool ready = false, exited = false;
    for (int waited = 0; waited < kWaitMs && !ready && !exited; waited += 100) {
      ready = Exchange(fd, agent.addr, probe, reply, sizeof reply);
      exited = waitpid(pid, nullptr, WNOHANG) == pid;
    }
    close(fd);
    if (ready) return agent;
    if (!exited) die("snmpd did not answer");
    g_children.erase(std::find(g_children.begin(), g_children.end(), pid));
  }
  die("snmpd did not start");
}

// --- Clients ---

class Client {
 public:
  virtual ~Client() = default;
  // Makes the client ready for requests (between rounds, not timed).
  virtual void Prepare() {}
  // One whole request with its response; dies when there is none.
  virtual void Request() = 0;
  // Ends a round (not timed).
  virtual void Finish() {}
};

// The requests in flight of a pipelined client: kept at kDepth, each timed
// step waits for one answer more.
constexpr int kDepth = 64;

// The limit, and steps from it towards what a client built like ours must
// do: wait in select for the socket first, and have the socket raise
// SIGPOLL on input (its handler does nothing); muted, the signal has no
// owner to go to while the client waits, so nothing is delivered. kSession
// makes the system calls of a session that waits in poll on both of its
// descriptors and mutes the signal around each wait; kSessionRead those of
// ours, which waits in the socket's read (with a time-out) while the
// socket's signal stays muted and a stand-in for the trap channel has its
// signal on.
enum class Wait { kPlain, kSelect, kSignal, kSignalMuted, kSession, kSessionRead };

void IgnorePoll(int) {}

class LimitClient : public Client {
 public:
  LimitClient(const Agent &agent, int bindings, Wait wait)
      : to_(agent.addr),
        request_(GetRequest(bindings, 0x12340000)),
        fd_(UdpSocket(kWaitMs)),
        wait_(wait) {
    if (wait_ == Wait::kPlain || wait_ == Wait::kSelect) return;
    struct sigaction action {};
    action.sa_handler = IgnorePoll;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPOLL, &action, nullptr) != 0 || fcntl(fd_, F_SETOWN, getpid()) != 0 ||
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_ASYNC) != 0)
      die("input signal not set up");
    owner_ = getpid();
    if (wait_ != Wait::kSession && wait_ != Wait::kSessionRead) return;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet_) != 0) die("no socket pair");
    tid_ = static_cast<pid_t>(gettid());
    const f_owner_ex self = {F_OWNER_TID, tid_};
    if (fcntl(fd_, F_SETOWN_EX, &self) != 0 || fcntl(quiet_[0], F_SETOWN_EX, &self) != 0 ||
        fcntl(quiet_[0], F_SETFL, fcntl(quiet_[0], F_GETFL) | O_ASYNC) != 0)
      die("input signal not set up");
    if (wait_ == Wait::kSessionRead) {
      const f_owner_ex none = {F_OWNER_PID, 0};
      fcntl(fd_, F_SETOWN_EX, &none);
    }
  }
  ~LimitClient() override {
    close(fd_);
    for (int q : quiet_)
      if (q >= 0) close(q);
  }
  void Request() override {
    if (wait_ == Wait::kPlain || wait_ == Wait::kSessionRead) {
      if (!Exchange(fd_, to_, request_, reply_, sizeof reply_)) die("limit: no response");
      return;
    }
    if (wait_ == Wait::kSession) {
      SessionRequest();
      return;
    }
    if (wait_ == Wait::kSignalMuted) fcntl(fd_, F_SETOWN, 0);
    if (sendto(fd_, request_.data(), request_.size(), 0, reinterpret_cast<const sockaddr *>(&to_),
               sizeof to_) != static_cast<ssize_t>(request_.size()))
      die("limit: not sent");
    for (;;) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(fd_, &ready);
      timeval second{1, 0};
      const int n = select(fd_ + 1, &ready, nullptr, nullptr, &second);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) die("limit: no response");
      break;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (recvfrom(fd_, reply_, sizeof reply_, 0, reinterpret_cast<sockaddr *>(&peer), &size) <= 0)
      die("limit: no response");
    if (wait_ == Wait::kSignalMuted) fcntl(fd_, F_SETOWN, owner_);
  }

 private:
  void SessionRequest() {
    if (sendto(fd_, request_.data(), request_.size(), 0, reinterpret_cast<const sockaddr *>(&to_),
               sizeof to_) != static_cast<ssize_t>(request_.size()))
      die("limit: not sent");
    const f_owner_ex none = {F_OWNER_PID, 0};
    const f_owner_ex self = {F_OWNER_TID, tid_};
    fcntl(fd_, F_SETOWN_EX, &none);
    for (;;) {
      pollfd watch[2] = {{fd_, POLLIN, 0}, {quiet_[0], POLLIN, 0}};
      const int n = poll(watch, 2, 1000);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || watch[0].revents == 0) die("limit: no response");
      break;
    }
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (recvfrom(fd_, reply_, sizeof reply_, 0, reinterpret_cast<sockaddr *>(&peer), &size) <= 0)
      die("limit: no response");
    fcntl(fd_, F_SETOWN_EX, &self);
  }

  sockaddr_in to_;
  Bytes request_;
  int fd_;
  Wait wait_;
  pid_t owner_ = 0;
  pid_t tid_ = 0;
  int quiet_[2] = {-1, -1};  // kSession: the stand-in for the trap channel
  unsigned char reply_[8192];
};

// OpenNetSnmp opens Net-SNMP's session to the agent, version 1, with the
// benchmark's community, one attempt of the benchmark's wait, and the
// callback of an asynchronous client when one is given.
netsnmp_session *OpenNetSnmp(const Agent &agent, netsnmp_callback callback = nullptr,
                             void *magic = nullptr) {
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_1;
  s.community = reinterpret_cast<u_char *>(const_cast<char *>(kCommunity));
  s.community_len = std::strlen(kCommunity);
  const std::string peer = "udp:127.0.0.1:" + std::to_string(agent.port);
  s.peername = const_cast<char *>(peer.c_str());
  s.timeout = kWaitMs * 1000L;
  s.retries = 0;
  s.callback = callback;
  s.callback_magic = magic;
  netsnmp_session *session = snmp_open(&s);
  if (session == nullptr) die("snmp_open failed");
  return session;
}

class NetSnmpClient : public Client {
 public:
  NetSnmpClient(const Agent &agent, int bindings) {
    for (const auto &name : Names(bindings)) names_.emplace_back(name.begin(), name.end());
    session_ = OpenNetSnmp(agent);
  }
  ~NetSnmpClient() override { snmp_close(session_); }
  // What a caller of Net-SNMP's library does for a request: make the PDU
  // (snmp_synch_response takes it over), ask, and release the response.
  void Request() override {
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const auto &name : names_) snmp_add_null_var(pdu, name.data(), name.size());
    netsnmp_pdu *response = nullptr;
    const int status = snmp_synch_response(session_, pdu, &response);
    if (status != STAT_SUCCESS || response == nullptr || response->errstat != SNMP_ERR_NOERROR)
      die("netsnmp: no response");
    snmp_free_pdu(response);
  }

 private:
  std::vector<std::vector<oid>> names_;
  netsnmp_session *session_ = nullptr;
};

// Net-SNMP's asynchronous client: snmp_async_send with a callback, and the
// loop of snmp_select_info, select and snmp_read (or snmp_timeout).
class NetSnmpAsyncClient : public Client {
 public:
  NetSnmpAsyncClient(const Agent &agent, int bindings) {
    for (const auto &name : Names(bindings)) names_.emplace_back(name.begin(), name.end());
    session_ = OpenNetSnmp(agent, Answered, this);
  }
  ~NetSnmpAsyncClient() override { snmp_close(session_); }
  void Request() override {
    while (in_flight_ < kDepth) {
      netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
      for (const auto &name : names_) snmp_add_null_var(pdu, name.data(), name.size());
      if (snmp_async_send(session_, pdu, Answered, this) == 0) die("netsnmp: not sent");
      ++in_flight_;
    }
    while (credit_ == 0) Turn();
    --credit_;
  }
  void Finish() override {
    while (in_flight_ > 0) Turn();
    credit_ = 0;
  }

 private:
  static int Answered(int operation, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
    auto *self = static_cast<NetSnmpAsyncClient *>(magic);
    if (operation != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr ||
        pdu->errstat != SNMP_ERR_NOERROR)
      die("netsnmp: no response");
    --self->in_flight_;
    ++self->credit_;
    return 1;
  }
  void Turn() {
    int count = 0, block = 1;
    fd_set ready;
    FD_ZERO(&ready);
    timeval timeout{kWaitMs / 1000, 0};
    snmp_select_info(&count, &ready, &timeout, &block);
    const int n = select(count, &ready, nullptr, nullptr, block != 0 ? nullptr : &timeout);
    if (n > 0)
      snmp_read(&ready);
    else if (n == 0)
      snmp_timeout();
    else if (errno != EINTR)
      die("netsnmp: select failed");
  }

  std::vector<std::vector<oid>> names_;
  netsnmp_session *session_ = nullptr;
  int in_flight_ = 0;
  int credit_ = 0;
};

// Our session is one per process: the rows share it. A row that needs
// another agent, or an empty queue after a filled one, opens it anew; the
// queue starts empty at every first open.
class VeskSession {
 public:
  VeskSession() : dir_(Scratch()) {
    // The MIB description: the names the lists use.
    std::ofstream mib(dir_ / "bench.mib");
    for (int k = 1; k <= 10; ++k)
      mib << ObjectName(k) << " 1.3.6.1.2.1.1." << k << " OCTET-STRING read-only\n";
    mib.close();
    // The trap channel: a listener that never sends. Its connections are
    // accepted and kept, so that the channel stays quiet and open.
    trap_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "draxl").string();
    if (trap_ < 0 || path.size() >= sizeof addr.sun_path) die("no trap channel");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(trap_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(trap_, 64) != 0)
      die("no trap channel");
  }
  ~VeskSession() {
    for (auto &[n, list] : lists_) Snmp_FreeVarBindList(&list);
    if (open_) Snmp_Close();
    for (int c : accepted_) close(c);
    close(trap_);
  }

  // Makes the session talk to agent with stale responses queued.
  void Use(const Agent &agent, int stale) {
    if (open_ && port_ == agent.port && stale_ == stale) return;
    if (open_) Snmp_Close();
    open_ = false;
    const std::string mib = (dir_ / "bench.mib").string(), trap = (dir_ / "draxl").string();
    SnmpConfig config{};
    config.MIBfname = const_cast<char *>(mib.c_str());
    config.clusterName = const_cast<char *>(kCommunity);
    config.host = const_cast<char *>("127.0.0.1");
    config.trap_fifo_path = const_cast<char *>(trap.c_str());
    config.port = agent.port;
    config.timeOut = 60;
    int32_t descriptors[2];
    if (Snmp_Open(&config, descriptors) != 0)
      die(std::string("Snmp_Open failed: ") + snmp_strerror(snmp_errno));
    open_ = true;
    port_ = agent.port;
    stale_ = stale;
    for (int c; (c = accept(trap_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    Fill(stale);
  }

  // The caller's list of n NULL bindings, made once.
  Snmp_VarBind *List(int n) {
    Snmp_VarBind *&list = lists_[n];
    if (list == nullptr)
      for (int k = 1; k <= n; ++k)
        if (Snmp_MakeVarBindWithNull(&list, ObjectName(k).c_str(), 0) != 0)
          die(std::string("Snmp_MakeVarBindWithNull failed: ") + snmp_strerror(snmp_errno));
    return list;
  }

 private:
  static std::string ObjectName(int k) {
    static const char *const kNames[] = {"sysDescr",    "sysObjectID", "sysUpTime",
                                         "sysContact",  "sysName",     "sysLocation",
                                         "sysServices", "sysORLastChange"};
    return k <= 8 ? kNames[k - 1] : "benchObject" + std::to_string(k);
  }

  // Leaves n responses in the queue that nobody asks for: each request
  // goes out without waiting, and a look for another identifier takes its
  // response in.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      int32_t id = 0;
      SnmpPdu *response = nullptr;
      if (Snmp_Get(List(1), 0, &id, &response) != 0 || response != nullptr)
        die("stale request not sent");
      int32_t other = id ^ 0x40000000;
      if (Snmp_GetResponse(0, &other, &response) == 0) die("a stale response was taken");
    }
  }

  std::filesystem::path dir_;
  int trap_ = -1;
  std::vector<int> accepted_;
  std::map<int, Snmp_VarBind *> lists_;
  bool open_ = false;
  int port_ = 0, stale_ = 0;
};

class VeskClient : public Client {
 public:
  VeskClient(VeskSession &session, const Agent &agent, int bindings, int stale)
      : session_(session), agent_(agent), bindings_(bindings), stale_(stale) {}
  void Prepare() override {
    session_.Use(agent_, stale_);
    list_ = session_.List(bindings_);
  }
  // What a caller of our library does for a request: ask with its list,
  // which stays its own, and release the response.
  void Request() override {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    if (Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &response) != 0 || response == nullptr ||
        response->type != GET_RESPONSE_TYPE || response->request_id != id ||
        response->error_status != 0)
      die(std::string("vesk: no response: ") + snmp_strerror(snmp_errno));
    Snmp_FreeSnmpPdu(response);
  }

 private:
  VeskSession &session_;
  Agent agent_;
  int bindings_, stale_;
  Snmp_VarBind *list_ = nullptr;
};

// Our session driven from the caller's loop: Snmp_SendAsync with a
// callback, poll on the descriptors and Snmp_LoopProcess. The session's
// signals are switched back on at the end of a round, for the rows that
// share it.
class VeskLoopClient : public Client {
 public:
  VeskLoopClient(VeskSession &session, const Agent &agent, int bindings)
      : session_(session), agent_(agent), bindings_(bindings) {}
  void Prepare() override {
    session_.Use(agent_, 0);
    list_ = session_.List(bindings_);
    info_ = {};
    if (Snmp_LoopSetup(&info_) != 0) die("Snmp_LoopSetup failed");
  }
  void Request() override {
    while (in_flight_ < kDepth) {
      int32_t id = 0;
      if (Snmp_SendAsync(GET_REQUEST_TYPE, list_, Answered, this, &id) != 0)
        die(std::string("vesk: not sent: ") + snmp_strerror(snmp_errno));
      ++in_flight_;
    }
    while (credit_ == 0) Turn();
    --credit_;
  }
  void Finish() override {
    while (in_flight_ > 0) Turn();
    credit_ = 0;
    if (Snmp_Ioctl(SNMP_SET_SYNC) != 0) die("Snmp_Ioctl failed");
  }

 private:
  static void Answered(void *arg, int32_t id, SnmpPdu *response, int32_t code) {
    auto *self = static_cast<VeskLoopClient *>(arg);
    if (code != 0 || response == nullptr || response->request_id != id ||
        response->error_status != 0)
      die(std::string("vesk: no response: ") + snmp_strerror(code));
    Snmp_FreeSnmpPdu(response);
    --self->in_flight_;
    ++self->credit_;
  }
  void Turn() {
    pollfd watch[2] = {{info_.agent_fd, POLLIN, 0}, {info_.trap_fd, POLLIN, 0}};
    const int wait = info_.timeout_ms < 0 ? kWaitMs : std::min(info_.timeout_ms, kWaitMs);
    if (poll(watch, info_.trap_fd == -1 ? 1 : 2, wait) < 0 && errno != EINTR)
      die("vesk: poll failed");
    if (Snmp_LoopProcess(&info_) != 0) die("Snmp_LoopProcess failed");
  }

  VeskSession &session_;
  Agent agent_;
  int bindings_;
  Snmp_VarBind *list_ = nullptr;
  Snmp_LoopInfo info_{};
  int in_flight_ = 0;
  int credit_ = 0;
};

// --- Rows ---

enum class Kind {
  kLimit,
  kLimitSelect,
  kLimitSignal,
  kLimitSignalMuted,
  kLimitSession,
  kLimitSessionRead,
  kNetSnmp,
  kVesk
};
enum class On { kResponder, kSnmpd };

struct Row {
  const char *name;
  On on;
  Kind kind;
  int bindings;
  int stale;  // responses left in the queue before the row's requests
  int depth = 0;  // requests in flight at once; 0: one synchronous request
};

const Row kRows[] = {
    {"responder/limit/1", On::kResponder, Kind::kLimit, 1, 0},
    {"responder/limit+select/1", On::kResponder, Kind::kLimitSelect, 1, 0},
    {"responder/limit+sigpoll/1", On::kResponder, Kind::kLimitSignal, 1, 0},
    {"responder/limit+sigpoll-muted/1", On::kResponder, Kind::kLimitSignalMuted, 1, 0},
    {"responder/limit+session/1", On::kResponder, Kind::kLimitSession, 1, 0},
    {"responder/limit+session-read/1", On::kResponder, Kind::kLimitSessionRead, 1, 0},
    {"responder/netsnmp/1", On::kResponder, Kind::kNetSnmp, 1, 0},
    {"responder/vesk/1", On::kResponder, Kind::kVesk, 1, 0},
    {"responder/vesk/1+stale1000", On::kResponder, Kind::kVesk, 1, 1000},
    {"responder/netsnmp/1+async64", On::kResponder, Kind::kNetSnmp, 1, 0, kDepth},
    {"responder/vesk/1+async64", On::kResponder, Kind::kVesk, 1, 0, kDepth},
    {"responder/limit/10", On::kResponder, Kind::kLimit, 10, 0},
    {"responder/netsnmp/10", On::kResponder, Kind::kNetSnmp, 10, 0},
    {"responder/vesk/10", On::kResponder, Kind::kVesk, 10, 0},
    {"snmpd/limit/1", On::kSnmpd, Kind::kLimit, 1, 0},
    {"snmpd/netsnmp/1", On::kSnmpd, Kind::kNetSnmp, 1, 0},
    {"snmpd/vesk/1", On::kSnmpd, Kind::kVesk, 1, 0},
};

const Row *Reference(const Row &row, Kind kind) {
  for (const Row &r : kRows)
    if (r.on == row.on && r.kind == kind && r.bindings == row.bindings && r.stale == 0 &&
        (kind != Kind::kNetSnmp || r.depth == row.depth))
      return &r;
  return nullptr;
}

class Bench {
 public:
  // Starts the agents the rows need.
  explicit Bench(bool responder, bool snmpd) {
    if (responder) responder_ = StartResponder();
    if (snmpd) snmpd_ = StartSnmpd();
  }
  ~Bench() {
    clients_.clear();
    vesk_.reset();
    StopAll();
  }
  Client &ClientFor(const Row &row) {
    auto &slot = clients_[row.name];
    if (slot == nullptr) {
      const Agent &agent = row.on == On::kResponder ? responder_ : snmpd_;
      switch (row.kind) {
        case Kind::kLimit:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kPlain);
          break;
        case Kind::kLimitSelect:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kSelect);
          break;
        case Kind::kLimitSignal:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kSignal);
          break;
        case Kind::kLimitSignalMuted:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kSignalMuted);
          break;
        case Kind::kLimitSession:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kSession);
          break;
        case Kind::kLimitSessionRead:
          slot = std::make_unique<LimitClient>(agent, row.bindings, Wait::kSessionRead);
          break;
        case Kind::kNetSnmp:
          if (row.depth != 0)
            slot = std::make_unique<NetSnmpAsyncClient>(agent, row.bindings);
          else
            slot = std::make_unique<NetSnmpClient>(agent, row.bindings);
          break;
        case Kind::kVesk:
          if (vesk_ == nullptr) vesk_ = std::make_unique<VeskSession>();
          if (row.depth != 0)
            slot = std::make_unique<VeskLoopClient>(*vesk_, agent, row.bindings);
          else
            slot = std::make_unique<VeskClient>(*vesk_, agent, row.bindings, row.stale);
          break;
      }
    }
    return *slot;
  }

 private:
  Agent responder_{"responder"}, snmpd_{"snmpd"};
  std::map<std::string, std::unique_ptr<Client>> clients_;
  std::unique_ptr<VeskSession> vesk_;
};

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec t;
  clock_gettime(clock, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Samples {
  std::vector<int64_t> latency_ns;
  int64_t elapsed_ns = 0;
  int64_t cpu_ns = 0;  // this process's processor time, in user and kernel mode
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return static_cast<double>(v[at]);
}

struct Summary {
  double rate = 0, p50_us = 0, p99_us = 0, cpu_us = 0;
};

Summary Summarise(const Samples &s) {
  Summary out;
  if (s.latency_ns.empty() || s.elapsed_ns <= 0) return out;
  out.rate = static_cast<double>(s.latency_ns.size()) * 1e9 / static_cast<double>(s.elapsed_ns);
  out.p50_us = Percentile(s.latency_ns, 0.50) / 1000;
  out.p99_us = Percentile(s.latency_ns, 0.99) / 1000;
  out.cpu_us = static_cast<double>(s.cpu_ns) / 1000 / static_cast<double>(s.latency_ns.size());
  return out;
}

void PrintTable(const std::map<std::string, Samples> &samples) {
  std::map<std::string, Summary> sums;
  for (const auto &[name, s] : samples)
    if (!s.latency_ns.empty()) sums[name] = Summarise(s);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-32s %10s %9s %9s %9s %9s %10s %12s %8s\n", "row", "req/s", "p50 us",
              "p99 us", "p50/lim", "p99/lim", "rate/lim", "rate/netsnmp", "cpu us");
  for (const Row &row : kRows) {
    const auto it = sums.find(row.name);
    if (it == sums.end()) continue;
    const Summary &s = it->second;
    const Row *limit = Reference(row, Kind::kLimit);
    const Row *netsnmp = Reference(row, Kind::kNetSnmp);
    auto of = [&sums](const Row *r) {
      const auto found = r ? sums.find(r->name) : sums.end();
      return found == sums.end() ? Summary{} : found->second;
    };
    const Summary l = of(limit), n = of(netsnmp);
    std::printf("%-32s %10.0f %9.2f %9.2f %8.2fx %8.2fx %9.2fx %11.2fx %8.2f\n", row.name,
                s.rate, s.p50_us, s.p99_us, ratio(s.p50_us, l.p50_us), ratio(s.p99_us, l.p99_us),
                ratio(s.rate, l.rate), ratio(s.rate, n.rate), s.cpu_us);
  }
  // What the stale responses add, and what pipelining gives: against the
  // same row with an empty queue, one request at a time.
  for (const Row &row : kRows) {
    if ((row.stale == 0 && row.depth == 0) || sums.count(row.name) == 0) continue;
    for (const Row &base : kRows) {
      if (base.on != row.on || base.kind != row.kind || base.bindings != row.bindings ||
          base.stale != 0 || base.depth != 0 || sums.count(base.name) == 0)
        continue;
      const Summary &s = sums[row.name], &b = sums[base.name];
      std::printf("%s against %s: p50 %.2fx, p99 %.2fx, rate %.2fx\n", row.name, base.name,
                  ratio(s.p50_us, b.p50_us), ratio(s.p99_us, b.p99_us), ratio(s.rate, b.rate));
    }
  }
}

int CountMode(const char *row_name, long n) {
  for (const Row &row : kRows) {
    if (std::strcmp(row.name, row_name) != 0) continue;
    Bench bench(row.on == On::kResponder, row.on == On::kSnmpd);
    Client &client = bench.ClientFor(row);
    client.Prepare();
    for (long i = 0; i < n; ++i) client.Request();
    client.Finish();
    return 0;
  }
  die("no such row");
}

// Throughput of threads sharing the session: the row responder/vesk/1 made
// by one thread, then by `threads` threads at once, each making `requests`
// synchronous Gets, for `rounds` rounds in turn (so that a slow moment of
// the machine falls on both alike); requests per second of both over all
// rounds and their ratio, with the spread of the rounds' ratios.
int ThreadsMode(int threads, long requests, long rounds) {
  const Row *row = nullptr;
  for (const Row &r : kRows)
    if (std::strcmp(r.name, "responder/vesk/1") == 0) row = &r;
  Bench bench(true, false);
  Client &client = bench.ClientFor(*row);
  client.Prepare();
  for (int i = 0; i < 200; ++i) client.Request();  // warm
  // Besides the rate: this process's processor time (user and kernel) and
  // its context switches (the threads giving the processor up, and taken
  // off it), per request.
  struct Run {
    double requests = 0, seconds = 0, cpu_ns = 0, switches = 0;
    double rate() const { return seconds > 0 ? requests / seconds : 0; }
    void add(const Run &r) {
      requests += r.requests;
      seconds += r.seconds;
      cpu_ns += r.cpu_ns;
      switches += r.switches;
    }
  };
  auto run = [&](int n) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const int64_t cpu_start = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < n; ++t)
      pool.emplace_back([&, t] {
        if (g_client_cpu >= 0) {
          const long processors = sysconf(_SC_NPROCESSORS_ONLN);
          Pin(static_cast<int>((g_client_cpu + t) % std::max(processors, 1L)));
        }
        for (long i = 0; i < requests; ++i) client.Request();
      });
    for (std::thread &t : pool) t.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    getrusage(RUSAGE_SELF, &after);
    Run out;
    out.requests = static_cast<double>(n) * static_cast<double>(requests);
    out.seconds = took.count();
    out.cpu_ns = static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
    out.switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw -
                                       before.ru_nivcsw);
    return out;
  };
  Run one, many;
  std::vector<double> ratios;
  for (long r = 0; r < rounds; ++r) {
    const Run a = run(1), b = run(threads);
    one.add(a);
    many.add(b);
    ratios.push_back(b.rate() / a.rate());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-32s %12s %9s %10s\n", "row", "req/s", "cpu us", "switches");
  auto line = [](const std::string &name, const Run &r) {
    std::printf("%-32s %12.0f %9.2f %10.2f\n", name.c_str(), r.rate(), r.cpu_ns / 1000 / r.requests,
                r.switches / r.requests);
  };
  line("responder/vesk/1 x1 thread", one);
  line("responder/vesk/1 x" + std::to_string(threads) + " threads", many);
  std::printf("%d threads against one: %.2fx (rounds: min %.2fx, median %.2fx, max %.2fx)\n",
              threads, many.rate() / one.rate(), ratios.front(), ratios[ratios.size() / 2],
              ratios.back());
  return 0;
}

// Takes "--NAME=VALUE" out of the arguments, or returns fallback.
long TakeFlag(std::vector<char *> &args, const char *name, long fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (auto it = args.begin() + 1; it != args.end(); ++it) {
    if (std::strncmp(*it, prefix.c_str(), prefix.size()) != 0) continue;
    const long value = std::strtol(*it + prefix.size(), nullptr, 10);
    args.erase(it);
    if (value < 0) die(std::string("--") + name + " must not be negative");
    return value;
  }
  return fallback;
}

}  // namespace

int main(int argc, char **argv) {
  interop::netsnmp::quiet_netsnmp();
  init_snmp("client_bench");
  // Our diagnostics would go to syslog; none is wanted in the measurement.
  setenv("TOLK_LOG", "off", 0);
  // Our session wants to know the platform's host; nothing here reads it.
  setenv("TARQ_HOSTNAME", "bench", 0);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--count") == 0)
    return CountMode(argv[2], std::strtol(argv[3], nullptr, 10));
  if (argc == 2 && std::strcmp(argv[1], "--list-rows") == 0) {
    for (const Row &row : kRows) std::printf("%s\n", row.name);
    return 0;
  }

  std::vector<char *> args(argv, argv + argc);
  const long threads = TakeFlag(args, "threads", 0);
  const long rounds = std::max(TakeFlag(args, "rounds", threads > 0 ? 10 : 20), 1L);
  const long requests = TakeFlag(args, "requests", 2000);
  const long pin = TakeFlag(args, "pin", -1);
  if (pin >= 0) {  // CLIENT * 100 + AGENTS, e.g. 607: client on 6, agents on 7
    g_client_cpu = static_cast<int>(pin / 100);
    Pin(g_client_cpu);
    g_agent_cpu = static_cast<int>(pin % 100);
  }
  if (threads > 0) return ThreadsMode(static_cast<int>(threads), requests, rounds);
  // Interleaved rounds and one line per row unless the caller asks otherwise.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, aggregates});

  Bench bench(true, true);
  std::map<std::string, Samples> samples;
  for (const Row &row : kRows) {
    Samples &s = samples[row.name];
    s.latency_ns.reserve(static_cast<size_t>(rounds * requests));
    benchmark::RegisterBenchmark(row.name, [&bench, &row, &s](benchmark::State &state) {
      Client &client = bench.ClientFor(row);
      client.Prepare();
      const int64_t start = NowNs(), cpu_start = NowNs(CLOCK_PROCESS_CPUTIME_ID);
      for (auto _ : state) {
        const int64_t t0 = NowNs();
        client.Request();
        s.latency_ns.push_back(NowNs() - t0);
      }
      s.elapsed_ns += NowNs() - start;
      s.cpu_ns += NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
      client.Finish();
    })
        ->Iterations(requests)
        ->Repetitions(static_cast<int>(rounds))
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintTable(samples);
  benchmark::Shutdown();
  return 0;
}
