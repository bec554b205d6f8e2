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
#include "internal/lock.h"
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

namespace {
// The trap channel whose signal hold_trap_signal holds, or -1.
int g_trap_held = -1;
}  // namespace

bool hold_trap_signal() {
  // Without signals (the caller's own loop) there is nothing to hold.
  if (g_trap_held != -1 || trap_fd == -1 || snmp_mode != SNMP_SET_SYNC || loop_without_signals() ||
      hold_input_signal(trap_fd, true) != 0)
    return false;
  g_trap_held = trap_fd;
  return true;
}

void release_trap_signal() {
  const int held = g_trap_held;
  g_trap_held = -1;
  // A channel closed meanwhile took its hold with it.
  if (held == -1 || held != trap_fd || hold_input_signal(held, false) != 0) return;
  // A record that came while the signal was held raised none, and may be
  // the last for a while: the signal is raised for it now, so that no
  // record waits unread without one (a caller may be about to sleep until
  // the next signal). Not when the signals went off meanwhile.
  const int saved = errno;
  pollfd look = {held, POLLIN, 0};
  if (snmp_mode == SNMP_SET_SYNC && !loop_without_signals() && g_signal_thread != 0 &&
      ::poll(&look, 1, 0) > 0)
    ::tgkill(getpid(), g_signal_thread, SIGIO);
  errno = saved;
}

bool trap_signal_held() { return g_trap_held != -1; }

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
  // A loop without signals gets none from a new connection either.
  const char *failed = install_handler() == -1 ? "sigaction"
                       : !loop_without_signals() && set_input_signal(s, true) == -1 ? "ioctl"
                                                                                     : nullptr;
  if (failed == nullptr) return true;
  set_errno(SNMP_ERR_SYSCALL);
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

namespace {

// connect_channel is snmp_initTrapIO; quiet, it logs nothing and leaves
// snmp_errno and errno as they were (the retries of a lost channel).
int connect_channel(const char *path, bool quiet) {
  constexpr char kOp[] = "snmp_initTrapIO";
  if (path == nullptr) {
    if (!quiet) MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  sockaddr_un address = {};
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) {
    if (quiet) return -1;
    set_errno(SNMP_ERR_INTERNAL);
    VESK_LOG(3, "%s:%s:path of %d characters is longer than %d", kLibName, kOp,
             static_cast<int>(std::min<std::size_t>(length, 1 << 30)),
             static_cast<int>(sizeof address.sun_path - 1));
    return -1;
  }
  const int saved_errno = errno;
  const int s = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == -1) {
    if (quiet) {
      errno = saved_errno;
      return -1;
    }
    set_errno(SNMP_ERR_SYSCALL);
    MGR_SYSCALL(kOp, "socket");
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length + 1);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (sys.connect(s, reinterpret_cast<const sockaddr *>(&address), size) == -1) {
    if (quiet) {
      close(s);
      errno = saved_errno;
      return -1;
    }
    set_errno(SNMP_ERR_SYSCALL);
    char call[sizeof "connect:" + sizeof address.sun_path];
    std::snprintf(call, sizeof call, "connect:%s", path);
    MGR_SYSCALL(kOp, call);
    VESK_LOG(3, "Is draxl running or does %s exist?", path);
    close_quietly(s);
    return -1;
  }
  if (quiet) {
    const int32_t code = thread_errno;
    const bool ok =
        install_handler() == 0 && (loop_without_signals() || set_input_signal(s, true) == 0);
    set_errno(code);
    if (!ok) close(s);
    errno = saved_errno;
    return ok ? s : -1;
  }
  if (!signal_input(s, kOp)) return -1;
  return s;
}

}  // namespace

int snmp_initTrapIO(const char *path) { return connect_channel(path, false); }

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

// A lost channel (not one closed on purpose) is connected again when the
// library is entered and its time has come: first a second after the loss,
// then after twice the last pause, up to kRetryMostMs. Bytes coming
// through a channel start the pauses from kRetryFirstMs again. Nothing
// runs between calls: no thread, no timer.
constexpr std::int64_t kRetryFirstMs = 1000;
constexpr std::int64_t kRetryMostMs = 30'000;
struct Retry {
  std::int64_t next_ms = 0;
  std::int64_t pause_ms = kRetryFirstMs;
  int number = -1;  // the descriptor number the channel had, kept if free
};
Retry g_retry;

// The channel's own buffer. The reader of the request engine's waits reads
// what is there into it in one call and takes record after record out of
// it; a record still incomplete at the end is completed within the same
// call with reads that stop at its end. Between calls it is empty, and the
// descriptor's readiness tells the whole truth about what waits, which the
// callers that poll the channel themselves (Snmp_Receive) rely on.
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kChannelBytes = 64 * 1024;
static_assert(kChannelBytes >= kHeaderSize + kBufferSize, "a whole record fits");
struct Channel {
  unsigned char bytes[kChannelBytes];
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t held() const { return end - begin; }
};
Channel g_in;

// The read of a record in progress (see trap_channel_busy): busy while
// a thread is inside it, ending once a close of the channel has shut the
// channel down under it.
struct RecordRead {
  bool busy = false;
  bool ending = false;
};
RecordRead g_record_read;

// without_lock is wait() made without the session lock, for a wait of the
// channel's or the direct reads, counted for a close
// (unlocked_wait_begins); a caller that does not hold the lock (the tests'
// direct calls) waits as it is. It keeps errno.
template <class Wait>
auto without_lock(Wait wait) {
  if (!holds_session()) return wait();
  unlocked_wait_begins();
  decltype(wait()) result;
  int error;
  {
    Unlocked waiting;
    result = wait();
    error = errno;
  }
  unlocked_wait_ends();
  errno = error;
  return result;
}

// wait_ended tells whether a close (of the session, or of the channel)
// ended a wait without the lock: the read then stops, with no event.
bool wait_ended() { return session_closing() || g_record_read.ending; }

// drop_channel closes the trap channel; its buffered bytes go with it.
void drop_channel() {
  if (trap_fd != -1 && trap_fd == g_trap_held) g_trap_held = -1;
  if (trap_fd != -1) close(trap_fd);
  trap_fd = -1;
  g_reconnection = {};
  g_in.begin = g_in.end = 0;
}

// lose_channel marks the channel lost, to be tried again later.
void lose_channel(int number) {
  trap_channel_lost = true;
  g_retry.number = number;
  g_retry.next_ms = clock::now_ms() + g_retry.pause_ms;
  g_retry.pause_ms = std::min(g_retry.pause_ms * 2, kRetryMostMs);
  VESK_LOG(3,
           "snmp_xread: trap channel lost; trying %s again in %lld s, pauses doubling up to %lld s",
           snmpInt.config.trap_fifo_path != nullptr ? snmpInt.config.trap_fifo_path : "(none)",
           static_cast<long long>((g_retry.next_ms - clock::now_ms()) / 1000),
           static_cast<long long>(kRetryMostMs / 1000));
}

// adopt makes s the trap channel, on the number the lost one had when that
// is free (a caller may watch that number), with the signal as the
// session's working wants it.
int adopt(int s) {
  const int saved = errno;
  const int number = g_retry.number;
  if (number >= 0 && s != number && sys.fcntl_int(number, F_GETFD, 0) == -1 && errno == EBADF &&
      dup3(s, number, O_CLOEXEC) == number) {
    close(s);
    s = number;
  }
  if (snmp_mode == SNMP_SET_ASYNC) set_input_signal(s, false);
  errno = saved;
  return s;
}

}  // namespace

bool trap_channel_lost = false;

void close_trap_channel() {
  // A read of a record without the lock ends first: the channel is shut
  // down under it, so that its wait returns at once.
  if (g_record_read.busy && holds_session()) {
    g_record_read.ending = true;
    if (trap_fd != -1) ::shutdown(trap_fd, SHUT_RDWR);
    while (g_record_read.busy) wait_changed(kPassMs);
    g_record_read.ending = false;
  }
  drop_channel();
  trap_channel_lost = false;
  g_retry = {};
}

std::int64_t trap_retry_in_ms() {
  if (!trap_channel_lost) return INT64_MAX;
  return std::max<std::int64_t>(g_retry.next_ms - clock::now_ms(), 0);
}

void snmp_retryTrapIO() {
  if (!trap_channel_lost || !session_open() || trap_fd != -1) return;
  const std::int64_t now = clock::now_ms();
  if (now < g_retry.next_ms) return;
  const int s = connect_channel(snmpInt.config.trap_fifo_path, true);
  if (s == -1) {
    g_retry.next_ms = now + g_retry.pause_ms;
    g_retry.pause_ms = std::min(g_retry.pause_ms * 2, kRetryMostMs);
    return;
  }
  trap_fd = adopt(s);
  trap_channel_lost = false;
  g_reconnection = {trap_fd, now, false};
  look_before_blocking();
  VESK_LOG(6, "snmp_retryTrapIO: trap channel to %s connected again",
           snmpInt.config.trap_fifo_path);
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
    // The other threads' calls go on while this one waits.
    const int reader = fd;
    got = without_lock([&] {
      return recvfrom(reader, buffer, capacity, 0, reinterpret_cast<sockaddr *>(&sender),
                      &sender_size);
    });
    if (session_closing()) {
      *length = -1;
      return;
    }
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
// session's path, or marks it lost (snmp_retryTrapIO tries again later). A
// channel that a reconnection made less than kReconnectPauseMs ago and
// that is lost before anything came through it is not made again at once:
// its daemon ends every connection at once, and the session waits for the
// retry rather than spin on reconnections. Any other lost channel (the
// first, one that carried bytes, one lost later: a daemon that restarted)
// is connected anew at once.
void reconnect() {
  const int number = trap_fd;
  const bool in_vain = trap_fd != -1 && trap_fd == g_reconnection.channel &&
                       !g_reconnection.delivered &&
                       clock::now_ms() - g_reconnection.at_ms < kReconnectPauseMs;
  drop_channel();
  if (in_vain) {
    VESK_LOG(3,
             "snmp_xread: trap channel lost again within %d ms of reconnecting, nothing read; "
             "closed",
             kReconnectPauseMs);
    lose_channel(number);
    return;
  }
  const int s = snmp_initTrapIO(snmpInt.config.trap_fifo_path);
  if (s == -1) {
    lose_channel(number);
    return;
  }
  g_retry.number = number;
  trap_fd = adopt(s);
  g_reconnection = {trap_fd, clock::now_ms(), false};
}

// wait_readable waits up to ms for input on the trap channel, resuming
// with the time left after a signal; without the lock.
bool wait_readable(int ms) {
  const std::int64_t deadline = clock::now_ms() + ms;
  for (;;) {
    const std::int64_t left = std::max<std::int64_t>(deadline - clock::now_ms(), 0);
    pollfd watch = {trap_fd, POLLIN, 0};
    const int ready =
        without_lock([&] { return clock::poll_ms(&watch, 1, static_cast<int>(left)); });
    if (wait_ended()) return false;
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR || left == 0) return false;
  }
}

// The parts of a record, for the message of the one whose read failed.
const char *part_at(std::size_t header_bytes) {
  if (header_bytes < 4) return "addr";
  if (header_bytes < 6) return "port";
  return header_bytes < kHeaderSize ? "len" : "data";
}

// read_channel is snmp_xread_trap_fd; with dont_wait it returns
// kWouldBlock, with no event, when nothing is there yet. A read that waits
// does so without the lock, and returns kEnded, with no event, when a
// close ended it.
constexpr int kWouldBlock = -2;
constexpr int kEnded = -3;
int read_channel(void *buffer, int32_t count, bool dont_wait);

// RecordReader takes one record out of the channel: from the buffer, and
// from reads of the channel for what the buffer lacks. Once part of the
// record is there, a read that finds nothing waits at most kTrapReadWaitMs
// for its bytes: a record left unfinished for longer puts the stream out
// of step, so the channel is connected anew. Reads take what is there when
// the buffer is empty and the caller wants a batch, and otherwise stop at
// the record's end.
class RecordReader {
 public:
  explicit RecordReader(bool batch) : batch_(batch), started_(g_in.held() > 0) {}

  // fill makes the buffer hold at least need bytes from its start (which
  // must fit); false, with the failure logged, when the channel failed.
  bool fill(std::size_t need) {
    while (g_in.held() < need) {
      had_ = g_in.held();
      if (g_in.held() == 0) {
        g_in.begin = g_in.end = 0;
      } else if (g_in.begin + need > kChannelBytes) {
        std::memmove(g_in.bytes, g_in.bytes + g_in.begin, g_in.held());
        g_in.end = g_in.held();
        g_in.begin = 0;
      }
      const std::size_t room = kChannelBytes - g_in.end;
      const std::size_t want = batch_ && g_in.held() == 0 ? room : need - g_in.held();
      const int n = read_more(g_in.bytes + g_in.end, want);
      if (n <= 0) return false;
      g_in.end += static_cast<std::size_t>(n);
    }
    return true;
  }

  // discard drops count bytes of the stream: those buffered, then the
  // rest read in chunks that stop at the record's end.
  bool discard(std::int64_t count) {
    const auto buffered = static_cast<std::size_t>(std::min<std::int64_t>(count, g_in.held()));
    g_in.begin += buffered;
    count -= static_cast<std::int64_t>(buffered);
    unsigned char chunk[1024];
    while (count > 0) {
      const auto size = static_cast<std::size_t>(std::min<std::int64_t>(count, sizeof chunk));
      const int n = read_more(chunk, size);
      if (n <= 0) return false;
      count -= n;
    }
    return true;
  }

 private:
  // read_more reads up to count bytes: the record's first read waits for
  // them; a later one takes what is there, and waits only when nothing is.
  int read_more(void *to, std::size_t count) {
    const auto n32 = static_cast<int32_t>(count);
    int n = started_ ? read_channel(to, n32, true) : read_channel(to, n32, false);
    if (n == kWouldBlock) {
      if (!wait_readable(kTrapReadWaitMs)) {
        if (wait_ended()) {
          ended_ = true;
          return -1;
        }
        VESK_LOG(3, "read trap_fd %d failed; record unfinished after %d ms", trap_fd,
                 kTrapReadWaitMs);
        reconnect();
        return -1;
      }
      n = read_channel(to, n32, false);
    }
    if (n == kEnded) {
      ended_ = true;
      return -1;
    }
    if (n > 0) started_ = true;
    return n;
  }

  bool batch_;
  bool started_;
  bool ended_ = false;

 public:
  // ended tells whether a close ended the record's read (no event then).
  bool ended() const { return ended_; }

  // had is what the buffer held of the record when its last fill failed.
  std::size_t had() const { return had_; }

 private:
  std::size_t had_ = 0;
};

// read_record takes the next record; the first field that fails ends it,
// for what follows on the stream is not the rest of it. Its message, of
// at most capacity bytes, is left in the channel's buffer at *message
// until the next read; the result is its length, 0 for none.
int32_t read_record(int32_t capacity, bool batch, const unsigned char **message);

// read_record's failure: with its event, unless a close ended the read.
int32_t record_failed(const RecordReader &reader, const char *part) {
  if (!reader.ended()) VESK_LOG(3, "%s:%s:%s read failed", kLibName, kTrapOp, part);
  g_in.begin = g_in.end = 0;
  return 0;
}

// ReadingRecord marks a record's read in progress for its scope.
struct ReadingRecord {
  ReadingRecord() { g_record_read.busy = true; }
  ~ReadingRecord() {
    g_record_read.busy = false;
    notify_changed();
  }
};

int32_t read_record(int32_t capacity, bool batch, const unsigned char **message) {
  ReadingRecord reading;
  RecordReader reader(batch);
  if (!reader.fill(kHeaderSize)) return record_failed(reader, part_at(reader.had()));
  int32_t announced = 0;
  std::memcpy(&announced, g_in.bytes + g_in.begin + 6, sizeof announced);
  const int32_t take = std::clamp(
      announced, 0, std::min(capacity, static_cast<int32_t>(kChannelBytes - kHeaderSize)));
  if (take == 0) {
    VESK_LOG(3, "%s:%s:data read failed", kLibName, kTrapOp);
    g_in.begin += kHeaderSize;
    // A record of 0 bytes is complete; the rest of a longer one still has
    // to go for the stream to stay in step.
    if (announced > 0 && !reader.discard(announced)) g_in.begin = g_in.end = 0;
    return 0;
  }
  if (!reader.fill(kHeaderSize + static_cast<std::size_t>(take)))
    return record_failed(reader, "data");
  const unsigned char *start = g_in.bytes + g_in.begin + kHeaderSize;
  g_in.begin += kHeaderSize + static_cast<std::size_t>(take);
  if (announced > take && !reader.discard(static_cast<std::int64_t>(announced) - take))
    return record_failed(reader, "more data");
  *message = start;
  return take;
}

}  // namespace

void snmp_Receive_Trap(unsigned char *buffer, int32_t *length) {
  if (buffer == nullptr || length == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kTrapOp);
    return;
  }
  const unsigned char *message = nullptr;
  const int32_t got = read_record(std::max(*length, 0), false, &message);
  if (got > 0) std::memcpy(buffer, message, static_cast<std::size_t>(got));
  *length = got;
}

bool trap_records_waiting() { return trap_fd != -1 && g_in.held() > 0; }

bool trap_channel_busy() { return g_record_read.busy; }

int32_t snmp_Receive_Traps(const unsigned char **message, bool first) {
  if (!first && (trap_fd == -1 || g_in.held() == 0)) return -1;
  return read_record(kBufferSize, first, message);
}

int snmp_xread_trap_fd(void *buffer, int32_t count) {
  if (buffer == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "snmp_xread");
    return -1;
  }
  return read_channel(buffer, count, false);
}

namespace {

int read_channel(void *buffer, int32_t count, bool dont_wait) {
  // No SIGPIPE to guard against: a read never raises it, only a write to a
  // connection whose other end is gone does, and the library never writes
  // to the trap channel. The caller's disposition is not touched.
  const auto size = static_cast<std::size_t>(std::max(count, 0));
  ssize_t got;
  for (;;) {
    if (dont_wait) {
      got = recv(trap_fd, buffer, size, MSG_DONTWAIT);
    } else {
      const int channel = trap_fd;
      got = without_lock([&] { return read(channel, buffer, size); });
    }
    if (!dont_wait && wait_ended()) return kEnded;
    if (got != -1 || (errno != EINTR && errno != EAGAIN)) break;
    if (dont_wait && errno == EAGAIN) return kWouldBlock;
  }
  if (got > 0) {
    g_reconnection.delivered = true;
    g_retry.pause_ms = kRetryFirstMs;
  }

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
  return static_cast<int>(got);
}

}  // namespace

}  // namespace vesk::mgr
