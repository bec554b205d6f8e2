// Traps side by side in one run: a sender of raw UDP SNMPv1 traps (one
// binding, an 8-byte OCTET STRING holding the send time on CLOCK_MONOTONIC),
// the trap sink vesk-trapsink, and the receiving process in four forms:
//
//   bare      a bare reader of the sink's records: reads of what is there,
//             records framed by hand, the send time taken from the last 8
//             bytes of each message: the floor for any client of the sink
//   handler   this project's session with a trap handler, while a Get waits
//             for an answer that comes only once the traps are in
//   receive   the session in asynchronous working: poll on the trap channel,
//             then Snmp_Receive
//   netsnmp   Net-SNMP's library listening on the UDP port itself
//             (snmp_sess_open on a local port, snmp_sess_read), no sink
//
// Three measurements, each repeated for --rounds rounds in random order of
// the forms:
//
//   burst     --traps traps as fast as one sender can send: received per
//             second (received over the time from the first send to the last
//             receipt) and lost
//   steady    80% of the bare form's best burst rate (or --steady-rate) for
//             --steady-ms: lost
//   latency   --latency-rate traps a second for --latency-ms: p50 and p99 of
//             the time from send to the receiver's hand (handler, return of
//             Snmp_Receive, the callback)
//
// and, with --syscalls, the receivers' system calls per trap, counted by
// strace -c -f while traps come in bursts (--burst traps every 20 ms). The
// latency runs also give the receiver's processor time (user and system,
// getrusage) and its context switches per trap: what a trap costs the
// receiving process, and how often it went to sleep for one.
//
//   trap_bench [--rounds=R] [--traps=N] [--pin=SSDDRR] [--syscalls]
//              [--steady-ms=MS] [--steady-rate=R] [--latency-rate=R]
//              [--latency-ms=MS] [--burst=B] [--forms=a,b,...]
//
// "--pin=SSDDRR" runs the sender on processor SS, the sink (and Net-SNMP's
// listener's peer: none) on DD and the receiver on RR, e.g. 10203.
//
// The receiver is this program started again as "trap_bench --receiver FORM
// ...", so that strace can count it alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"
#include "interop/netsnmp_quiet.h"
#include "vesk/codec.h"
#include "vesk/value.h"
#include "veskmon/session.h"

#ifndef VESK_TRAPSINK
#error "VESK_TRAPSINK must name the vesk-trapsink executable"
#endif

namespace {

using Bytes = std::vector<unsigned char>;
using vesk::bench::FreeUdpPort;
using vesk::bench::Loopback;
using vesk::bench::Skip;

constexpr int kWaitMs = 5000;
// A receiver ends this long after its last trap (or, before the first,
// kFirstWaitMs after it was ready).
constexpr int kIdleMs = 1000;
constexpr int kFirstWaitMs = 5000;

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "trap_bench: %s\n", what.c_str());
  std::exit(2);
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("cannot pin to processor " + std::to_string(cpu));
}

// --- The receivers (one process each) ---

// What a receiver took in: the send-to-hand latency of each trap, and when
// the last one came.
struct Taken {
  std::vector<int64_t> latency_ns;
  int64_t last_ns = 0;
  void Take(const unsigned char *stamp) {
    int64_t sent;
    std::memcpy(&sent, stamp, sizeof sent);
    last_ns = NowNs();
    latency_ns.push_back(last_ns - sent);
  }
};
Taken g_taken;

// Report writes the count, the time of the last receipt, the processor
// time used (ns, all threads) and the context switches on standard
// output, and the latencies to the file named.
int Report(const char *file) {
  std::FILE *out = std::fopen(file, "wb");
  if (out == nullptr) die("cannot write the latencies");
  std::fwrite(g_taken.latency_ns.data(), sizeof(int64_t), g_taken.latency_ns.size(), out);
  std::fclose(out);
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const auto ns = [](const timeval &t) { return t.tv_sec * 1'000'000'000LL + t.tv_usec * 1000LL; };
  std::printf("done %zu %lld %lld %ld\n", g_taken.latency_ns.size(),
              static_cast<long long>(g_taken.last_ns), ns(used.ru_utime) + ns(used.ru_stime),
              used.ru_nvcsw + used.ru_nivcsw);
  std::fflush(stdout);
  return 0;
}

void Ready(int port = 0) {
  std::printf("ready %d\n", port);
  std::fflush(stdout);
}

// Idle tells whether a receiver that was ready at ready_ns has waited long
// enough with nothing new.
bool Idle(int64_t ready_ns, std::size_t expected) {
  if (g_taken.latency_ns.size() >= expected) return true;
  const int64_t now = NowNs();
  if (g_taken.latency_ns.empty()) return now - ready_ns > kFirstWaitMs * 1'000'000LL;
  return now - g_taken.last_ns > kIdleMs * 1'000'000LL;
}

int ConnectUnix(const char *path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    die(std::string("cannot connect to ") + path);
  return fd;
}

int ReceiveBare(const char *path, std::size_t expected) {
  const int fd = ConnectUnix(path);
  Ready();
  const int64_t ready = NowNs();
  static unsigned char buffer[1 << 16];
  std::size_t have = 0;
  while (!Idle(ready, expected)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = read(fd, buffer + have, sizeof buffer - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (have - at >= 10) {
      int32_t n;
      std::memcpy(&n, buffer + at + 6, sizeof n);
      if (n < 8 || n > 8192) die("a record the sender did not send");
      if (have - at < 10 + static_cast<std::size_t>(n)) break;
      g_taken.Take(buffer + at + 10 + n - 8);
      at += 10 + static_cast<std::size_t>(n);
    }
    std::memmove(buffer, buffer + at, have - at);
    have -= at;
  }
  close(fd);
  return 0;
}

// The session's configuration for the sink at path and an agent at port.
void OpenSession(const std::filesystem::path &dir, const char *path, int port) {
  static std::string mib, trap;
  mib = (dir / "bench.mib").string();
  trap = path;
  {
    std::ofstream out(mib);
    out << "sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n";
  }
  setenv("TARQ_HOSTNAME", "bench", 0);
  SnmpConfig config{};
  config.MIBfname = mib.data();
  config.clusterName = const_cast<char *>("public");
  config.host = const_cast<char *>("127.0.0.1");
  config.trap_fifo_path = trap.data();
  config.port = port;
  config.timeOut = 600;
  int32_t descriptors[2];
  if (Snmp_Open(&config, descriptors) != 0)
    die(std::string("Snmp_Open failed: ") + snmp_strerror(snmp_errno));
}

void KeepTrap(SnmpPdu *pdu) {
  const Snmp_VarBind *vb = pdu->vb_list;
  while (vb != nullptr && vb->next != nullptr) vb = vb->next;
  if (vb == nullptr || vb->value->type != OCTET_STRING_TYPE || vb->value->os_value->length != 8)
    die("a trap the sender did not send");
  g_taken.Take(vb->value->os_value->octet_ptr);
  Snmp_FreeSnmpPdu(pdu);
}

// The trap handler's form: a Get waits for an agent (a thread here) that
// answers once the traps are in, so that every trap reaches the handler
// during the wait.
int ReceiveHandler(const std::filesystem::path &dir, const char *path, std::size_t expected) {
  const int agent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  if (agent < 0 || bind(agent, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(agent, reinterpret_cast<sockaddr *>(&a), &size) != 0)
    die("no agent socket");
  OpenSession(dir, path, ntohs(a.sin_port));
  if (Snmp_SetTrapHandler(KeepTrap) != 0) die("Snmp_SetTrapHandler failed");
  Snmp_VarBind *list = nullptr;
  if (Snmp_MakeVarBindWithNull(&list, "sysDescr", 0) != 0) die("no binding");
  std::atomic<std::size_t> count{0};
  std::atomic<int64_t> last{0};
  std::atomic<bool> answered{false};
  const int64_t ready = NowNs();
  std::thread answerer([&] {
    unsigned char request[2048];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = recvfrom(agent, request, sizeof request, 0,
                                 reinterpret_cast<sockaddr *>(&from), &from_size);
    if (got <= 0) die("no request");
    // The handler runs on the other thread: its counts are read here
    // through the atomics it cannot see; the vector is looked at only after
    // the Get returns.
    for (;;) {
      usleep(2000);
      const std::size_t n = count.load();
      const int64_t now = NowNs();
      if (n >= expected) break;
      if (n == 0 && now - ready > kFirstWaitMs * 1'000'000LL) break;
      if (n != 0 && now - last.load() > kIdleMs * 1'000'000LL) break;
    }
    long at = Skip(request, got, 0, 0x30, false);
    at = Skip(request, got, at, 0x02, true);
    at = Skip(request, got, at, 0x04, true);
    if (at < 0 || request[at] != 0xA0) die("not a GetRequest");
    request[at] = 0xA2;
    answered = true;
    sendto(agent, request, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr *>(&from),
           from_size);
  });
  Ready();
  // The handler's counts, published for the answerer.
  static std::atomic<std::size_t> *s_count = &count;
  static std::atomic<int64_t> *s_last = &last;
  if (Snmp_SetTrapHandler([](SnmpPdu *pdu) {
        KeepTrap(pdu);
        s_last->store(g_taken.last_ns);
        s_count->store(g_taken.latency_ns.size());
      }) != 0)
    die("Snmp_SetTrapHandler failed");
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  const int rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response);
  answerer.join();
  if (rc != 0 || !answered) die("the waiting Get failed");
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  Snmp_Close();
  close(agent);
  return 0;
}

int ReceiveDirect(const std::filesystem::path &dir, const char *path, std::size_t expected) {
  OpenSession(dir, path, 9);
  if (Snmp_Ioctl(SNMP_SET_ASYNC) != 0) die("Snmp_Ioctl failed");
  int32_t descriptors[2];
  Snmp_Open(nullptr, descriptors);  // another user: tells the channel's descriptor
  Snmp_Close();
  const int trap = descriptors[1];
  Ready();
  const int64_t ready = NowNs();
  while (!Idle(ready, expected)) {
    pollfd p{trap, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    SnmpPdu *pdu = nullptr;
    if (Snmp_Receive(trap, &pdu) != 0) die("Snmp_Receive failed");
    KeepTrap(pdu);
  }
  Snmp_Close();
  return 0;
}

int NetSnmpCallback(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *) {
  if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu->command != SNMP_MSG_TRAP) return 1;
  netsnmp_variable_list *v = pdu->variables;
  while (v != nullptr && v->next_variable != nullptr) v = v->next_variable;
  if (v == nullptr || v->type != ASN_OCTET_STR || v->val_len != 8) die("a trap the sender did not send");
  g_taken.Take(v->val.string);
  return 1;
}

int ReceiveNetSnmp(std::size_t expected) {
  interop::netsnmp::quiet_netsnmp();
  init_snmp("trap_bench");
  const int port = FreeUdpPort();
  if (port < 0) die("no free UDP port");
  const std::string peer = "udp:127.0.0.1:" + std::to_string(port);
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_1;
  session.peername = const_cast<char *>(peer.c_str());
  session.local_port = static_cast<u_short>(port);
  session.callback = NetSnmpCallback;
  session.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
  void *handle = snmp_sess_open(&session);
  if (handle == nullptr) die("snmp_sess_open failed");
  Ready(port);
  const int64_t ready = NowNs();
  while (!Idle(ready, expected)) {
    int width = 0, block = 0;
    fd_set fds;
    FD_ZERO(&fds);
    timeval timeout{0, 100000};
    snmp_sess_select_info(handle, &width, &fds, &timeout, &block);
    timeout = {0, 100000};
    if (select(width, &fds, nullptr, nullptr, &timeout) > 0) snmp_sess_read(handle, &fds);
  }
  snmp_sess_close(handle);
  return 0;
}

int Receiver(int argc, char **argv) {
  // trap_bench --receiver FORM PATH|- EXPECTED LATENCY_FILE SCRATCH
  if (argc != 7) die("receiver: bad arguments");
  setenv("TOLK_LOG", "off", 0);
  const std::string form = argv[2];
  const char *path = argv[3];
  const auto expected = static_cast<std::size_t>(std::strtoll(argv[4], nullptr, 10));
  g_taken.latency_ns.reserve(expected);
  const std::filesystem::path scratch = argv[6];
  if (form == "bare") ReceiveBare(path, expected);
  else if (form == "handler") ReceiveHandler(scratch, path, expected);
  else if (form == "receive") ReceiveDirect(scratch, path, expected);
  else if (form == "netsnmp") ReceiveNetSnmp(expected);
  else die("unknown form " + form);
  return Report(argv[5]);
}

// --- The orchestrator ---

struct Options {
  int rounds = 3;
  long traps = 200'000;
  int sender_cpu = -1, sink_cpu = -1, receiver_cpu = -1;
  bool syscalls = false;
  long steady_ms = 10'000;
  long steady_rate = 0;
  long latency_rate = 20'000;
  long latency_ms = 2'000;
  long burst = 200;
  std::vector<std::string> forms = {"bare", "handler", "receive", "netsnmp"};
};
Options g_options;
std::filesystem::path g_scratch;
std::string g_self;

struct Child {
  pid_t pid = -1;
  std::FILE *out = nullptr;  // its standard output
};

Child Spawn(const std::vector<std::string> &argv, int cpu) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Pin(cpu);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  return {pid, fdopen(pipe_fds[0], "r")};
}

// ReadLine reads one line of the child's output, waiting at most ms.
std::string ReadLine(const Child &child, int ms) {
  pollfd p{fileno(child.out), POLLIN, 0};
  std::string line;
  const int64_t deadline = NowNs() + ms * 1'000'000LL;
  for (;;) {
    const int left = static_cast<int>(std::max<int64_t>((deadline - NowNs()) / 1'000'000, 0));
    if (poll(&p, 1, left) != 1) return line;
    char c;
    if (read(fileno(child.out), &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

void Stop(Child &child) {
  if (child.pid < 0) return;
  kill(child.pid, SIGTERM);
  for (int waited = 0; waited < kWaitMs; waited += 10) {
    if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
      child.pid = -1;
      break;
    }
    usleep(10000);
  }
  if (child.pid >= 0) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  child.pid = -1;
  if (child.out != nullptr) std::fclose(child.out);
  child.out = nullptr;
}

// The trap message, its last 8 bytes the send time.
Bytes TrapMessage() {
  const uint32_t enterprise[] = {1, 3, 6, 1, 4, 1, 32473, 1};
  const uint32_t name[] = {1, 3, 6, 1, 4, 1, 32473, 1, 1, 0};
  const unsigned char address[] = {127, 0, 0, 1};
  const unsigned char stamp[8] = {};
  Pdu *pdu = MakePdu(TRAP_TYPE, 0, 0, 0, MakeOID(enterprise, 8), MakeOctetString(address, 4), 6,
                     1, 0);
  OID *object = MakeOID(name, 10);
  VarBind *vb = MakeVarBindWithValue(object, nullptr, OCTET_STRING_TYPE, MakeOctetString(stamp, 8));
  FreeOID(object);
  Authentication *auth =
      MakeAuthentication(MakeOctetString(reinterpret_cast<const unsigned char *>("public"), 6));
  if (pdu == nullptr || vb == nullptr || LinkVarBind(pdu, vb) != 0 || auth == nullptr ||
      BuildPdu(pdu) != 0 || BuildAuthentication(auth, pdu) != 0)
    die("trap not encoded");
  Bytes out(auth->packlet->octet_ptr, auth->packlet->octet_ptr + auth->packlet->length);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return out;
}

// Send sends count traps to port: at rate a second (0: as fast as it can),
// or in bursts of burst traps every 20 ms.
void Send(int port, long count, long rate, long burst = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = Loopback(port);
  Bytes message = TrapMessage();
  const int64_t start = NowNs();
  for (long i = 0; i < count; ++i) {
    if (burst > 0 && i % burst == 0 && i > 0) usleep(20000);
    if (rate > 0) {
      const int64_t due = start + i * 1'000'000'000LL / rate;
      while (NowNs() < due) {
      }
    }
    const int64_t now = NowNs();
    std::memcpy(message.data() + message.size() - 8, &now, 8);
    while (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof to) < 0 &&
           (errno == ENOBUFS || errno == EAGAIN)) {
    }
  }
  close(fd);
}

struct Run {
  long received = 0;
  double per_second = 0;
  std::vector<int64_t> latency_ns;
  double syscalls_per_trap = 0;
  double cpu_ns_per_trap = 0;
  double switches_per_trap = 0;
};

// One run of a form: the sink (unless netsnmp), the receiver, the sender.
Run RunOnce(const std::string &form, long count, long rate, long burst, bool strace) {
  const std::filesystem::path dir = g_scratch / (form + std::to_string(NowNs()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "draxl").string();
  Child sink;
  int port = 0;
  if (form != "netsnmp") {
    sink = Spawn({VESK_TRAPSINK, "-b", std::to_string(256 << 20), "-t", "60000", "0", path},
                 g_options.sink_cpu);
    const std::string line = ReadLine(sink, kWaitMs);
    const auto colon = line.find(':');
    if (line.rfind("ready ", 0) != 0 || colon == std::string::npos) die("the sink did not start");
    port = std::atoi(line.c_str() + colon + 1);
  }
  const std::string latencies = (dir / "latency.bin").string();
  const std::string counts = (dir / "strace.txt").string();
  std::vector<std::string> argv;
  if (strace) argv = {"strace", "-f", "-c", "-o", counts};
  for (const char *a : {g_self.c_str(), "--receiver", form.c_str(), path.c_str()}) argv.push_back(a);
  argv.push_back(std::to_string(count));
  argv.push_back(latencies);
  argv.push_back(dir.string());
  Child receiver = Spawn(argv, g_options.receiver_cpu);
  const std::string ready = ReadLine(receiver, kWaitMs * 2);
  if (ready.rfind("ready ", 0) != 0) die(form + ": the receiver did not start");
  if (form == "netsnmp") port = std::atoi(ready.c_str() + 6);
  // Time for the sink to take the receiver's connection in.
  usleep(200000);
  const int64_t start = NowNs();
  {
    // The sender: this process, on its own processor for the time.
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    Pin(g_options.sender_cpu);
    Send(port, count, rate, burst);
    sched_setaffinity(0, sizeof before, &before);
  }
  const std::string done = ReadLine(receiver, 120'000);
  Run run;
  long long last = 0, cpu_ns = 0;
  long switches = 0;
  if (std::sscanf(done.c_str(), "done %ld %lld %lld %ld", &run.received, &last, &cpu_ns,
                  &switches) != 4)
    die(form + ": the receiver did not finish: " + done);
  waitpid(receiver.pid, nullptr, 0);
  receiver.pid = -1;
  Stop(receiver);
  Stop(sink);
  run.per_second = run.received > 0 ? run.received * 1e9 / static_cast<double>(last - start) : 0;
  if (run.received > 0) {
    run.cpu_ns_per_trap = static_cast<double>(cpu_ns) / static_cast<double>(run.received);
    run.switches_per_trap = static_cast<double>(switches) / static_cast<double>(run.received);
  }
  std::ifstream in(latencies, std::ios::binary);
  run.latency_ns.resize(static_cast<std::size_t>(run.received));
  in.read(reinterpret_cast<char *>(run.latency_ns.data()),
          static_cast<std::streamsize>(run.latency_ns.size() * sizeof(int64_t)));
  if (strace) {
    std::ifstream summary(counts);
    std::string line;
    long total = 0, sleeps = 0;
    while (std::getline(summary, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      if (!w.empty() && w.back() == "total" && w.size() >= 4) total = std::atol(w[3].c_str());
      // The sleeps of the handler form's answerer thread (every 2 ms while
      // the traps come) are the benchmark's, not the receiver's.
      if (form == "handler" && !w.empty() && w.back() == "clock_nanosleep" && w.size() >= 5)
        sleeps = std::atol(w[3].c_str());
    }
    run.syscalls_per_trap =
        run.received > 0 ? static_cast<double>(total - sleeps) / run.received : 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long TakeFlag(std::vector<std::string> &args, const std::string &name, long fallback) {
  const std::string prefix = "--" + name + "=";
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->rfind(prefix, 0) != 0) continue;
    const long value = std::strtol(it->c_str() + prefix.size(), nullptr, 10);
    args.erase(it);
    return value;
  }
  return fallback;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  // No diagnostics in the measurement: neither the sink's nor ours.
  setenv("TOLK_LOG", "off", 0);
  if (argc >= 2 && std::strcmp(argv[1], "--receiver") == 0) return Receiver(argc, argv);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<std::string> args(argv + 1, argv + argc);
  Options &o = g_options;
  o.rounds = static_cast<int>(TakeFlag(args, "rounds", o.rounds));
  o.traps = TakeFlag(args, "traps", o.traps);
  const long pin = TakeFlag(args, "pin", -1);
  if (pin >= 0) {
    o.sender_cpu = static_cast<int>(pin / 10000);
    o.sink_cpu = static_cast<int>(pin / 100 % 100);
    o.receiver_cpu = static_cast<int>(pin % 100);
  }
  o.steady_ms = TakeFlag(args, "steady-ms", o.steady_ms);
  o.steady_rate = TakeFlag(args, "steady-rate", o.steady_rate);
  o.latency_rate = TakeFlag(args, "latency-rate", o.latency_rate);
  o.latency_ms = TakeFlag(args, "latency-ms", o.latency_ms);
  o.burst = TakeFlag(args, "burst", o.burst);
  for (auto it = args.begin(); it != args.end();) {
    if (*it == "--syscalls") {
      o.syscalls = true;
      it = args.erase(it);
    } else if (it->rfind("--forms=", 0) == 0) {
      o.forms.clear();
      std::stringstream list(it->substr(8));
      for (std::string f; std::getline(list, f, ',');) o.forms.push_back(f);
      it = args.erase(it);
    } else {
      ++it;
    }
  }
  if (!args.empty()) die("unknown argument " + args.front());
  char dir_template[] = "/tmp/trap_bench.XXXXXX";
  if (mkdtemp(dir_template) == nullptr) die("no scratch directory");
  g_scratch = dir_template;

  std::mt19937 shuffle(12345);
  std::map<std::string, std::vector<Run>> burst, steady, latency;
  std::printf("=== burst: %ld traps as fast as one sender sends, %d rounds ===\n", o.traps, o.rounds);
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<std::string> forms = o.forms;
    std::shuffle(forms.begin(), forms.end(), shuffle);
    for (const auto &f : forms) {
      burst[f].push_back(RunOnce(f, o.traps, 0, 0, false));
      std::printf("  round %d %-8s %9.0f/s lost %ld\n", round + 1, f.c_str(),
                  burst[f].back().per_second, o.traps - burst[f].back().received);
      std::fflush(stdout);
    }
  }
  double floor_rate = 0;
  for (const Run &r : burst["bare"]) floor_rate = std::max(floor_rate, r.per_second);
  const long rate = o.steady_rate > 0 ? o.steady_rate : static_cast<long>(floor_rate * 0.8);
  const long steady_count = rate * o.steady_ms / 1000;
  const long latency_count = o.latency_rate * o.latency_ms / 1000;
  if (rate > 0) {
    std::printf("=== steady: %ld traps a second for %ld ms ===\n", rate, o.steady_ms);
    for (int round = 0; round < o.rounds; ++round) {
      std::vector<std::string> forms = o.forms;
      std::shuffle(forms.begin(), forms.end(), shuffle);
      for (const auto &f : forms) {
        steady[f].push_back(RunOnce(f, steady_count, rate, 0, false));
        std::printf("  round %d %-8s lost %ld\n", round + 1, f.c_str(),
                    steady_count - steady[f].back().received);
        std::fflush(stdout);
      }
    }
  }
  std::printf("=== latency: %ld traps a second for %ld ms ===\n", o.latency_rate, o.latency_ms);
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<std::string> forms = o.forms;
    std::shuffle(forms.begin(), forms.end(), shuffle);
    for (const auto &f : forms) latency[f].push_back(RunOnce(f, latency_count, o.latency_rate, 0, false));
  }
  std::map<std::string, double> syscalls;
  if (o.syscalls) {
    for (const auto &f : o.forms)
      syscalls[f] = RunOnce(f, 20'000, 0, o.burst, true).syscalls_per_trap;
  }

  std::printf("\n%-8s %12s %8s %12s %10s %11s %8s %9s %9s %9s %9s\n", "form", "received/s",
              "x bare", "burst lost", "loss-free", "steady lost", "loss-free", "p50 us", "p99 us",
              "p50 x", "p99 x");
  double bare_p50 = 0, bare_p99 = 0, bare_rate = 0;
  std::map<std::string, std::vector<double>> rows;
  for (const auto &f : o.forms) {
    std::vector<double> rates;
    long lost = 0, clean = 0, s_lost = 0, s_clean = 0;
    for (const Run &r : burst[f]) {
      rates.push_back(r.per_second);
      lost += o.traps - r.received;
      clean += r.received == o.traps;
    }
    for (const Run &r : steady[f]) {
      s_lost += steady_count - r.received;
      s_clean += r.received == steady_count;
    }
    std::vector<int64_t> all;
    for (const Run &r : latency[f]) all.insert(all.end(), r.latency_ns.begin(), r.latency_ns.end());
    const double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
    if (f == "bare") {
      bare_p50 = p50;
      bare_p99 = p99;
      bare_rate = Median(rates);
    }
    rows[f] = {Median(rates), static_cast<double>(lost), static_cast<double>(clean),
               static_cast<double>(s_lost), static_cast<double>(s_clean), p50, p99};
  }
  for (const auto &f : o.forms) {
    const auto &r = rows[f];
    std::printf("%-8s %12.0f %8.2f %12.0f %7.0f/%-2d %11.0f %5.0f/%-2zu %9.1f %9.1f %9.2f %9.2f\n",
                f.c_str(), r[0], bare_rate > 0 ? r[0] / bare_rate : 0, r[1], r[2], o.rounds, r[3],
                r[4], steady[f].size(), r[5], r[6], bare_p50 > 0 ? r[5] / bare_p50 : 0,
                bare_p99 > 0 ? r[6] / bare_p99 : 0);
  }
  // The spread over the rounds, and what a trap cost the receiver in the
  // latency runs (median of the rounds).
  std::printf("\n%-8s %21s %17s %19s %13s %14s\n", "form", "received/s min..max",
              "p50 us min..max", "p99 us min..max", "cpu us/trap", "switches/trap");
  for (const auto &f : o.forms) {
    std::vector<double> rates, p50s, p99s, cpu, switches;
    for (const Run &r : burst[f]) rates.push_back(r.per_second);
    for (const Run &r : latency[f]) {
      p50s.push_back(Percentile(r.latency_ns, 0.50));
      p99s.push_back(Percentile(r.latency_ns, 0.99));
      cpu.push_back(r.cpu_ns_per_trap / 1000.0);
      switches.push_back(r.switches_per_trap);
    }
    const auto low = [](const std::vector<double> &v) {
      return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    };
    const auto high = [](const std::vector<double> &v) {
      return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    std::printf("%-8s %10.0f..%-10.0f %8.1f..%-8.1f %9.1f..%-9.1f %13.2f %14.2f\n", f.c_str(),
                low(rates), high(rates), low(p50s), high(p50s), low(p99s), high(p99s),
                Median(cpu), Median(switches));
  }
  if (o.syscalls) {
    std::printf("\nsystem calls per trap (strace -c -f, bursts of %ld every 20 ms; not counted:"
                " the handler form's answerer sleeping):\n",
                o.burst);
    for (const auto &f : o.forms) std::printf("  %-8s %6.2f\n", f.c_str(), syscalls[f]);
  }
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
  return 0;
}
