// The session's two descriptors (module snmpmgr): the UDP socket to the
// agent and the trap channel, a UNIX-domain stream from the trap-sink
// daemon; their set-up, their readers and the input-arrival signal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "internal/alloc.h"
#include "internal/clock.h"
#include "internal/session.h"
#include "internal/sys.h"

namespace vesk::mgr {

std::atomic<int> input_signals{0};
static_assert(std::atomic<int>::is_always_lock_free, "safe in a signal handler");

namespace {

// The agent socket while the request engine waits in its read (from just
// before the last look at the signal count until the read has returned),
// or -1; and whether the signal handler made that socket non-blocking.
std::atomic<int> g_read_window{-1};
std::atomic<bool> g_read_cut{false};
static_assert(std::atomic<bool>::is_always_lock_free, "safe in a signal handler");

}  // namespace

// sigpoll_handler counts the signal. Inside the read window it also makes
// the socket non-blocking: a signal taken after the engine's last look at
// the count but before its read has begun would otherwise leave the read
// waiting out its whole pass; now the read returns at once, as it does
// when the signal cuts it short. (fcntl is safe in a signal handler.)
void sigpoll_handler(int) {
  input_signals.fetch_add(1, std::memory_order_relaxed);
  const int reader = g_read_window.exchange(-1, std::memory_order_relaxed);
  if (reader == -1) return;
  const int saved = errno;
  const int flags = ::fcntl(reader, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) == 0 && ::fcntl(reader, F_SETFL, flags | O_NONBLOCK) == 0)
    g_read_cut.store(true, std::memory_order_relaxed);
  errno = saved;
}

bool open_read_window(int reader, int seen) {
  g_read_window.store(reader, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (input_signals.load(std::memory_order_relaxed) == seen) return true;
  close_read_window(reader);
  return false;
}

void close_read_window(int reader) {
  g_read_window.store(-1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (!g_read_cut.load(std::memory_order_relaxed)) return;
  g_read_cut.store(false, std::memory_order_relaxed);
  const int saved = errno;
  const int flags = sys.fcntl_int(reader, F_GETFL, 0);
  if (flags != -1) sys.fcntl_int(reader, F_SETFL, flags & ~O_NONBLOCK);
  errno = saved;
}

int timed_socket = -1;

namespace {

// install_handler installs sigpoll_handler for SIGIO (Linux's SIGPOLL). It
// must be in place before any descriptor raises the signal, whose default
// action ends the process. The disposition it replaces the first time is
// the host's, put back when the library is unloaded (snmpmgr_unload.cc).
int install_handler() {
  struct sigaction action = {};
  action.sa_handler = sigpoll_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction replaced = {};
  if (sys.sigaction(SIGIO, &action, &replaced) == -1) return -1;
  keep_host_disposition(replaced);
  return 0;
}

// close_quietly closes a descriptor of a failed set-up, keeping errno for
// the caller's message.
void close_quietly(int descriptor) {
  const int saved = errno;
  close(descriptor);
  errno = saved;
}

// The resolver's work buffer starts at 256 bytes and doubles while the
// resolver finds it too small, up to this size.
constexpr std::size_t kResolverBufferMax = 64 * 1024;

// resolve fills address with the first IPv4 address of host; false with
// errno set (ENOENT when the name has no address).
bool resolve(const char *host, in_addr *address) {
  for (std::size_t size = 256;; size *= 2) {
    char *work = make_array<char>(size);
    if (work == nullptr) return false;
    hostent entry = {};
    hostent *found = nullptr;
    int h_error = 0;
    const int rc = sys.gethostbyname_r(host, &entry, work, size, &found, &h_error);
    if (rc == ERANGE && size < kResolverBufferMax) {
      release(work);
      continue;
    }
    const bool ok = rc == 0 && found != nullptr && found->h_addrtype == AF_INET &&
                    found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr;
    if (ok) {
      *address = {};
      std::memcpy(address, found->h_addr_list[0],
                  std::min<std::size_t>(static_cast<std::size_t>(std::max(found->h_length, 0)),
                                        sizeof *address));
    }
    release(work);
    if (!ok) errno = rc != 0 ? rc : ENOENT;
    return ok;
  }
}

constexpr int kHighestPort = 65535;

}  // namespace

namespace {
// The thread the input signal goes to: the one that last switched it on.
pid_t g_signal_thread = 0;
pthread_t g_signal_pthread{};
// Whether the agent socket's signal is held by hold_agent_signal.
bool g_agent_held = false;

// hold_input_signal clears the owner of descriptor's signal (hold) or gives
// it back to the signal's thread; 0, or -1 with errno.
int hold_input_signal(int descriptor, bool hold) {
  f_owner_ex owner = {F_OWNER_TID, hold ? 0 : g_signal_thread};
  if (hold) owner.type = F_OWNER_PID;
  return sys.fcntl_ptr(descriptor, F_SETOWN_EX, &owner);
}

}  // namespace

bool signal_thread_is_caller() {
  return g_signal_thread != 0 && pthread_equal(g_signal_pthread, pthread_self()) != 0;
}

void hold_agent_signal() {
  if (!g_agent_held && fd != -1 && hold_input_signal(fd, true) == 0) g_agent_held = true;
}

void release_agent_signal() {
  if (!g_agent_held) return;
  g_agent_held = false;
  if (fd != -1) hold_input_signal(fd, false);
}

void forget_agent_signal() { g_agent_held = false; }

int set_input_signal(int descriptor, bool on) {
  if (descriptor == fd) g_agent_held = false;
  if (on) {
    // The signal goes to the thread that switches it on, so that its own
    // waits are the ones cut short.
    g_signal_thread = static_cast<pid_t>(gettid());
    g_signal_pthread = pthread_self();
    look_before_blocking();
    f_owner_ex owner = {F_OWNER_TID, g_signal_thread};
    if (sys.fcntl_ptr(descriptor, F_SETOWN_EX, &owner) == -1) return -1;
  }
  const int flags = sys.fcntl_int(descriptor, F_GETFL, 0);
  if (flags == -1) return -1;
  const int wanted = on ? flags | O_ASYNC : flags & ~O_ASYNC;
  return wanted == flags ? 0 : sys.fcntl_int(descriptor, F_SETFL, wanted);
}

namespace {

// signal_input has the input signal raised for s, as both set-ups of a
// socket do; on failure it logs what op's call failed and closes s.
bool signal_input(int s, const char *op) {
  const char *failed = install_handler() == -1       ? "sigaction"
                       : set_input_signal(s, true) == -1 ? "ioctl"
                                                         : nullptr;
  if (failed == nullptr) return true;
  snmp_errno = SNMP_ERR_SYSCALL;
  MGR_SYSCALL(op, failed);
  close_quietly(s);
  return false;
}

}  // namespace

int snmp_initIO(const char *host, int32_t port) {
  constexpr char kOp[] = "snmp_initIO";
  if (host == nullptr || port <= 0 || port > kHighestPort) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  const int s = sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s == -1) {
    MGR_SYSCALL(kOp, "socket");
    return -1;
  }
  // A blocking read of the socket lasts at most one pass: the request
  // engine waits in the read itself (see snmp_Receive). Without the
  // time-out it waits in poll instead.
  const timeval pass = {kPassMs / 1000, (kPassMs % 1000) * 1000};
  timed_socket = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &pass, sizeof pass) == 0 ? s : -1;
  if (!signal_input(s, kOp)) return -1;
  in_addr address = {};
  if (inet_aton(host, &address) == 0 && !resolve(host, &address)) {
    const char *text = std::strerror(errno);
    VESK_LOG(2, "gethostname_r(%s) failed; errno %s.", host, text);
    MGR_SYSCALL(kOp, "gethostbyname_r");
    close_quietly(s);
    return -1;
  }
  Sin = {};
  Sin.sin_family = AF_INET;
  Sin.sin_addr = address;
  Sin.sin_port = htons(static_cast<uint16_t>(port));
  return s;
}

int snmp_initTrapIO(const char *path) {
  constexpr char kOp[] = "snmp_initTrapIO";
  if (path == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  sockaddr_un address = {};
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) {
    snmp_errno = SNMP_ERR_INTERNAL;
    VESK_LOG(3, "%s:%s:path of %d characters is longer than %d", kLibName, kOp,
             static_cast<int>(std::min<std::size_t>(length, 1 << 30)),
             static_cast<int>(sizeof address.sun_path - 1));
    return -1;
  }
  const int s = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == -1) {
    snmp_errno = SNMP_ERR_SYSCALL;
    MGR_SYSCALL(kOp, "socket");
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length + 1);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (sys.connect(s, reinterpret_cast<const sockaddr *>(&address), size) == -1) {
    snmp_errno = SNMP_ERR_SYSCALL;
    char call[sizeof "connect:" + sizeof address.sun_path];
    std::snprintf(call, sizeof call, "connect:%s", path);
    MGR_SYSCALL(kOp, call);
    VESK_LOG(3, "Is draxl running or does %s exist?", path);
    close_quietly(s);
    return -1;
  }
  if (!signal_input(s, kOp)) return -1;
  return s;
}

namespace {

// The channel that the last reconnection made, when, and whether anything
// has come through it since. A daemon stuck accepting and at once closing
// every connection would otherwise be connected to again and again without
// pause, each time with its events.
struct Reconnection {
  int channel = -1;
  std::int64_t at_ms = 0;
  bool delivered = false;
};
Reconnection g_reconnection;
constexpr int kReconnectPauseMs = 1000;

}  // namespace

void close_trap_channel() {
  if (trap_fd != -1) close(trap_fd);
  trap_fd = -1;
  g_reconnection = {};
}

bool from_agent(const sockaddr_in &sender, socklen_t sender_size) {
  return sender_size >= sizeof sender && sender.sin_family == AF_INET &&
         sender.sin_addr.s_addr == Sin.sin_addr.s_addr && sender.sin_port == Sin.sin_port;
}

void snmp_Receive_Data(unsigned char *buffer, int32_t *length) {
  if (buffer == nullptr || length == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "snmp_Receive_Data");
    return;
  }
  sockaddr_in sender = {};
  socklen_t sender_size = sizeof sender;
  const auto capacity = static_cast<std::size_t>(std::max(*length, 0));
  ssize_t got;
  for (;;) {
    const int signals = input_signals.load(std::memory_order_relaxed);
    got = recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr *>(&sender), &sender_size);
    if (got >= 0 || fd != timed_socket) break;
    // The socket's own time-out ended a pass, or the input signal cut it
    // short, which SA_RESTART would have restarted without the time-out:
    // the read goes on waiting, as it does on a socket without one. A
    // socket the caller made non-blocking does not wait.
    const int error = errno;
    const bool pass_over = (error == EAGAIN || error == EWOULDBLOCK) &&
                           (sys.fcntl_int(fd, F_GETFL, 0) & O_NONBLOCK) == 0;
    const bool restart =
        error == EINTR && input_signals.load(std::memory_order_relaxed) != signals;
    if (!pass_over && !restart) break;
    sender_size = sizeof sender;
  }
  if (got < 0) {
    *length = -1;
    return;
  }
  // Only the agent's answers count; anything else is dropped.
  *length = from_agent(sender, sender_size) ? static_cast<int32_t>(got) : 0;
}

namespace {

constexpr char kTrapOp[] = "snmp_Receive_Trap";

// broken tells whether a read error means the connection is gone.
bool broken(int error) {
  return error == EBADF || error == EPIPE || error == ECONNRESET || error == ENOTCONN ||
         error == ECONNREFUSED;
}

// reconnect replaces a lost trap channel by a new connection to the
// session's path, or by -1. A channel that a reconnection made less than
// kReconnectPauseMs ago and that is lost before anything came through it
// is not made again: its daemon ends every connection at once, and the
// session goes on without traps rather than spin on reconnections. Any
// other lost channel (the first, one that carried bytes, one lost later:
// a daemon that restarted) is connected anew as always.
void reconnect() {
  const bool in_vain = trap_fd != -1 && trap_fd == g_reconnection.channel &&
                       !g_reconnection.delivered &&
                       clock::now_ms() - g_reconnection.at_ms < kReconnectPauseMs;
  close_trap_channel();
  if (in_vain) {
    VESK_LOG(3,
             "snmp_xread: trap channel lost again within %d ms of reconnecting, nothing read; "
             "closed",
             kReconnectPauseMs);
    return;
  }
  trap_fd = snmp_initTrapIO(snmpInt.config.trap_fifo_path);
  if (trap_fd != -1) g_reconnection = {trap_fd, clock::now_ms(), false};
}

// wait_readable waits up to ms for input on the trap channel, resuming
// with the time left after a signal.
bool wait_readable(int ms) {
  const std::int64_t deadline = clock::now_ms() + ms;
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(deadline - clock::now_ms(), 0);
    pollfd watch = {trap_fd, POLLIN, 0};
    const int ready = clock::poll_ms(&watch, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR || left == 0) return false;
  }
}

// TrapRecord reads the fields of one record in turn, each in full. Once
// part of a record has been read, each further read waits at most
// kTrapReadWaitMs for its bytes: a record left unfinished for longer puts
// the stream out of step, so the channel is connected anew.
class TrapRecord {
 public:
  // field reads exactly count bytes into out; false on failure.
  bool field(void *out, int32_t count) {
    auto *bytes = static_cast<unsigned char *>(out);
    for (int32_t got = 0; got < count;) {
      if (started_ && !wait_readable(kTrapReadWaitMs)) {
        VESK_LOG(3, "read trap_fd %d failed; record unfinished after %d ms", trap_fd,
                 kTrapReadWaitMs);
        reconnect();
        return false;
      }
      const int n = snmp_xread_trap_fd(bytes + got, count - got);
      if (n <= 0) return false;
      got += n;
      started_ = true;
    }
    return true;
  }

  // discard reads and drops count bytes, in chunks.
  bool discard(int32_t count) {
    unsigned char chunk[1024];
    while (count > 0) {
      const int32_t n = std::min<int32_t>(count, sizeof chunk);
      if (!field(chunk, n)) return false;
      count -= n;
    }
    return true;
  }

 private:
  bool started_ = false;
};

}  // namespace

void snmp_Receive_Trap(unsigned char *buffer, int32_t *length) {
  if (buffer == nullptr || length == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kTrapOp);
    return;
  }
  const int32_t capacity = std::max(*length, 0);
  *length = 0;
  TrapRecord record;
  unsigned char address[4];
  unsigned char port[2];
  int32_t announced = 0;
  // The first field that fails ends the record: what follows it on the
  // stream is not the rest of this record.
  if (!record.field(address, sizeof address)) {
    VESK_LOG(3, "%s:%s:addr read failed", kLibName, kTrapOp);
    return;
  }
  if (!record.field(port, sizeof port)) {
    VESK_LOG(3, "%s:%s:port read failed", kLibName, kTrapOp);
    return;
  }
  if (!record.field(&announced, sizeof announced)) {
    VESK_LOG(3, "%s:%s:len read failed", kLibName, kTrapOp);
    return;
  }
  const int32_t take = std::clamp(announced, 0, capacity);
  if (take == 0 || !record.field(buffer, take)) {
    VESK_LOG(3, "%s:%s:data read failed", kLibName, kTrapOp);
    // A record of 0 bytes is complete; the rest of a longer one still has
    // to go for the stream to stay in step.
    if (take == 0 && announced > 0) record.discard(announced);
    return;
  }
  if (announced > take && !record.discard(announced - take)) {
    VESK_LOG(3, "%s:%s:more data read failed", kLibName, kTrapOp);
    return;
  }
  *length = take;
}

int snmp_xread_trap_fd(void *buffer, int32_t count) {
  if (buffer == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "snmp_xread");
    return -1;
  }
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool saved = ::sigaction(SIGPIPE, &ignore, &previous) == 0;

  ssize_t got;
  do {
    got = read(trap_fd, buffer, static_cast<std::size_t>(std::max(count, 0)));
  } while (got == -1 && (errno == EINTR || errno == EAGAIN));
  if (got > 0) g_reconnection.delivered = true;

  // A connection that is gone, by an error or by the daemon's orderly close
  // (it ended or restarted), is connected anew once. The record being read
  // is lost either way; the new connection starts with a new record.
  if (got == 0 && count > 0) {
    VESK_LOG(3, "read trap_fd %d failed; returned 0; end of stream", trap_fd);
    reconnect();
    got = -1;
  } else if (got == -1) {
    const int error = errno;
    VESK_LOG(3, "read trap_fd %d failed; returned %d; errno %s", trap_fd, -1,
             std::strerror(error));
    if (broken(error)) reconnect();
  }

  if (saved) ::sigaction(SIGPIPE, &previous, nullptr);
  return static_cast<int>(got);
}

}  // namespace vesk::mgr
