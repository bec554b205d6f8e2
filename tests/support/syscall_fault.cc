// Definitions of the interposed calls and the control of syscall_fault.h.
//
// Each interposed call asks decide() whether to fail. On a thread that is
// not watched that costs one thread-local read and the call passes on
// unchanged, so fixtures running on their own threads are never touched.
// The next definition of each call is looked up once with
// dlsym(RTLD_NEXT), before main where possible.

#include "support/syscall_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vesk::test::sysfault {
namespace {

// count_ stands last in Call, so its value is the number of real calls and sizes each table below.
constexpr std::size_t kCalls = static_cast<std::size_t>(Call::count_);

// Indexed by the value of Call, so the order here must match the enum's; a new call needs its
// entry at the same position.
constexpr std::array<const char *, kCalls> kNames = {
    "socket", "connect", "fcntl", "sigaction", "poll",  "recvfrom", "read",   "sendto",
    "gethostbyname_r", "gethostname", "open", "mmap", "close", "munmap", "ioctl", "accept",
    "send", "recv"};

// The failure planned for one call. fired outlives on, so a test can still ask about a one-time
// failure after it has been used up.
struct Armed {
  bool on = false;
  long remaining = 0;  // uses to let pass before the failing one
  int err = 0;
  bool persistent = false;
  bool fired = false;
};

// The action to run before one use of a call; an empty action means that none is set.
struct Hook {
  long remaining = 0;
  std::function<void()> action;
};

// lock guards armed and hooks, while the counters are atomic and are read and raised without it.
struct State {
  std::mutex lock;
  std::array<Armed, kCalls> armed{};
  std::array<Hook, kCalls> hooks{};
  std::array<std::atomic<long>, kCalls> calls{};
};

State &state() {
  static State s;
  return s;
}

// Being thread-local, the flag needs no lock, and setting it on the test's thread leaves other
// threads unwatched.
thread_local bool watched = false;

// Descriptors opened on a watched thread, one bit each.
constexpr int kMaxFd = 1 << 16;
// 65536 bits make 1024 words. Atomic words let close clear a bit from any thread without taking a
// lock.
std::array<std::atomic<std::uint64_t>, kMaxFd / 64> fd_bits{};

// Descriptor 70 is bit 6 of word 1. Negative values are ignored, so callers can pass a failed
// call's -1 without checking it.
void note_opened(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  fd_bits[static_cast<std::size_t>(fd) / 64].fetch_or(std::uint64_t{1} << (fd % 64));
}

void note_closed(int fd) {
  if (fd < 0 || fd >= kMaxFd) return;
  fd_bits[static_cast<std::size_t>(fd) / 64].fetch_and(~(std::uint64_t{1} << (fd % 64)));
}

// Mappings made on a watched thread.
struct Mapping {
  void *addr;
  std::size_t len;
};
constexpr std::size_t kMaxMappings = 256;
std::mutex mapping_lock;
// A fixed array means that recording a mapping needs no allocation, which could itself lead back
// into mmap.
std::array<Mapping, kMaxMappings> mappings{};
std::size_t mapping_count = 0;

// Once all 256 places are taken, further mappings go unrecorded.
void note_mapped(void *addr, std::size_t len) {
  std::lock_guard<std::mutex> hold(mapping_lock);
  if (mapping_count < kMaxMappings) mappings[mapping_count++] = {addr, len};
}

// The last entry moves into the gap, so the order is not kept. An address that was never recorded,
// such as a mapping from an unwatched thread, changes nothing.
void note_unmapped(void *addr) {
  std::lock_guard<std::mutex> hold(mapping_lock);
  for (std::size_t i = 0; i < mapping_count; ++i) {
    if (mappings[i].addr == addr) {
      mappings[i] = mappings[--mapping_count];
      return;
    }
  }
}

void clear_records() {
  for (auto &word : fd_bits) word.store(0);
  std::lock_guard<std::mutex> hold(mapping_lock);
  mapping_count = 0;
}

// decide counts a use of `call` on a watched thread and tells whether it
// must fail, and with which error (0: pass it on).
int decide(Call call) {
  if (!watched) return 0;
  State &s = state();
  const auto i = static_cast<std::size_t>(call);
  // Counted before anything is decided, so failed uses are included.
  s.calls[i].fetch_add(1);
  std::unique_lock<std::mutex> hold(s.lock);
  // remaining drops only while an action is set. With nth = 2 it starts at 1: the first use finds
  // 1 and leaves 0, the second finds 0 and runs the action.
  if (Hook &h = s.hooks[i]; h.action && h.remaining-- == 0) {
    std::function<void()> action = std::move(h.action);
    // Cleared before it runs, so it runs once and the action can set a new one for the same call.
    h.action = nullptr;
    // The mutex is not recursive, and an action that calls fail_nth or before_nth takes it again.
    hold.unlock();
    // The action's own calls are not the watched code's: they pass
    // through, uncounted.
    watched = false;
    action();
    watched = true;
    hold.lock();
  }
  // Looked at after the action, so an action that arms this call with nth = 1 makes this very use
  // fail.
  Armed &a = s.armed[i];
  if (!a.on) return 0;
  // With nth = 3 remaining starts at 2: two uses pass, and the third gets past this test and
  // returns the error.
  if (a.remaining > 0) {
    --a.remaining;
    return 0;
  }
  a.fired = true;
  if (!a.persistent) a.on = false;
  return a.err;
}

// The next definition of a call, looked up once.
template <class F>
F next(const char *symbol) {
  // RTLD_NEXT skips the definition in this executable; a plain lookup would find that one again
  // and recurse. Without a next definition no call could be passed on, so the program aborts.
  void *p = dlsym(RTLD_NEXT, symbol);
  if (p == nullptr) {
    std::fprintf(stderr, "syscall_fault: no next definition of %s\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

// The static inside the function makes the lookup happen on first use, so a call made before
// resolve_all has run still finds its target. #fn turns the name into the symbol to look up.
#define VESK_NEXT(fn, type)                                 \
  static type fn##_next() {                                 \
    static const type resolved = next<type>(#fn);           \
    return resolved;                                        \
  }

using socket_fn = int (*)(int, int, int);
using connect_fn = int (*)(int, const sockaddr *, socklen_t);
using fcntl_fn = int (*)(int, int, ...);
using sigaction_fn = int (*)(int, const struct sigaction *, struct sigaction *);
using poll_fn = int (*)(pollfd *, nfds_t, int);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using read_fn = ssize_t (*)(int, void *, size_t);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using gethostbyname_r_fn = int (*)(const char *, hostent *, char *, size_t, hostent **, int *);
using gethostname_fn = int (*)(char *, size_t);
using open_fn = int (*)(const char *, int, ...);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using close_fn = int (*)(int);
using munmap_fn = int (*)(void *, size_t);
using ioctl_fn = int (*)(int, unsigned long, ...);
using accept_fn = int (*)(int, sockaddr *, socklen_t *);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using recv_fn = ssize_t (*)(int, void *, size_t, int);

VESK_NEXT(socket, socket_fn)
VESK_NEXT(connect, connect_fn)
VESK_NEXT(fcntl, fcntl_fn)
VESK_NEXT(sigaction, sigaction_fn)
VESK_NEXT(poll, poll_fn)
VESK_NEXT(recvfrom, recvfrom_fn)
VESK_NEXT(read, read_fn)
VESK_NEXT(sendto, sendto_fn)
VESK_NEXT(gethostbyname_r, gethostbyname_r_fn)
VESK_NEXT(gethostname, gethostname_fn)
VESK_NEXT(open, open_fn)
VESK_NEXT(mmap, mmap_fn)
VESK_NEXT(close, close_fn)
VESK_NEXT(munmap, munmap_fn)
VESK_NEXT(ioctl, ioctl_fn)
VESK_NEXT(accept, accept_fn)
VESK_NEXT(send, send_fn)
VESK_NEXT(recv, recv_fn)

// Looks every definition up before main, while no test runs and no
// sanitizer or thread could be surprised by a first dlsym inside a call.
[[gnu::constructor]] void resolve_all() {
  socket_next();
  connect_next();
  fcntl_next();
  sigaction_next();
  poll_next();
  recvfrom_next();
  read_next();
  sendto_next();
  gethostbyname_r_next();
  gethostname_next();
  open_next();
  mmap_next();
  close_next();
  munmap_next();
  ioctl_next();
  accept_next();
  send_next();
  recv_next();
}

// fail sets errno and returns the failure value of a call that reports
// through errno.
template <class T>
T fail(int err, T value) {
  // The return type follows the value passed in, so the same helper serves int, ssize_t and the
  // pointer MAP_FAILED.
  errno = err;
  return value;
}

// The optional third argument of fcntl, open and ioctl: an int or a
// pointer, passed on as the widest of them (the C library does the same).
void *vararg(va_list ap) { return va_arg(ap, void *); }

// Shared by open and open64, so both count as uses of Call::open and one armed failure covers
// either.
int do_open(const char *path, int flags, mode_t mode) {
  if (const int err = decide(Call::open)) return fail(err, -1);
  const int fd = open_next()(path, flags, mode);
  if (watched) note_opened(fd);
  return fd;
}

int do_fcntl(int fd, int cmd, void *arg) {
  if (const int err = decide(Call::fcntl)) return fail(err, -1);
  return fcntl_next()(fd, cmd, arg);
}

void *do_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (const int err = decide(Call::mmap)) return fail(err, MAP_FAILED);
  void *p = mmap_next()(addr, len, prot, flags, fd, offset);
  // A failed mapping has no address to release and must not count as live.
  if (watched && p != MAP_FAILED) note_mapped(p, len);
  return p;
}

}  // namespace

const char *name(Call call) { return kNames[static_cast<std::size_t>(call)]; }

// Watching starts last, so nothing done here is counted. Descriptors and mappings from before the
// Watch are not in its records.
Watch::Watch() {
  disarm();
  reset_counts();
  clear_records();
  watched = true;
}

// Counters, fired flags and records stay readable after the scope ends; the next Watch clears
// them.
Watch::~Watch() {
  watched = false;
  disarm();
}

// An nth of 0 or less acts like 1. The whole entry is replaced, which also resets fired for this
// call.
void fail_nth(Call call, long nth, int err, bool persistent) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.armed[static_cast<std::size_t>(call)] = {true, nth > 1 ? nth - 1 : 0, err, persistent, false};
}

void before_nth(Call call, long nth, std::function<void()> action) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.hooks[static_cast<std::size_t>(call)] = {nth > 1 ? nth - 1 : 0, std::move(action)};
}

// fired is left alone, so disarming does not hide that a failure was injected.
void disarm(Call call) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  s.armed[static_cast<std::size_t>(call)].on = false;
  s.hooks[static_cast<std::size_t>(call)].action = nullptr;
}

// Each step takes the lock for itself; holding it around the loop would deadlock.
void disarm() {
  for (std::size_t i = 0; i < kCalls; ++i) disarm(static_cast<Call>(i));
}

bool fired(Call call) {
  State &s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.armed[static_cast<std::size_t>(call)].fired;
}

bool fired() {
  for (std::size_t i = 0; i < kCalls; ++i)
    if (fired(static_cast<Call>(i))) return true;
  return false;
}

long calls(Call call) { return state().calls[static_cast<std::size_t>(call)].load(); }

// Clears the counts and fired flags only: a failure still armed stays armed, with its remaining
// uses unchanged.
void reset_counts() {
  State &s = state();
  for (auto &c : s.calls) c.store(0);
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto &a : s.armed) a.fired = false;
}

// Reverses note_opened, so bit 6 of word 1 gives 64 + 6 = 70. The list comes out in ascending
// order.
std::vector<int> open_descriptor_list() {
  std::vector<int> out;
  for (std::size_t w = 0; w < fd_bits.size(); ++w) {
    const std::uint64_t bits = fd_bits[w].load();
    for (int b = 0; b < 64; ++b)
      if (bits & (std::uint64_t{1} << b)) out.push_back(static_cast<int>(w * 64) + b);
  }
  return out;
}

long open_descriptors() { return static_cast<long>(open_descriptor_list().size()); }

long live_mappings() {
  std::lock_guard<std::mutex> hold(mapping_lock);
  return static_cast<long>(mapping_count);
}

// If the untouched run uses the call 3 times, operation runs 4 times in all: once clean, then with
// use 1, 2 and 3 failing. With no uses the sweep ends after the clean run and returns 0.
long ForEachSyscallFailure(Call call, int err, const std::function<void()> &setup,
                           const std::function<void()> &operation,
                           const std::function<void(const Step *)> &check,
                           const std::function<void()> &teardown) {
  long uses = 0;
  setup();
  {
    Watch watch;
    operation();
    // Read before check, which still runs watched and could add uses of its own.
    uses = calls(call);
    check(nullptr);
  }
  teardown();
  for (long n = 1; n <= uses; ++n) {
    const Step step{call, n, err};
    SCOPED_TRACE(testing::PrintToString(step));
    setup();
    {
      // The inner block ends the Watch before teardown, so cleanup is neither counted nor made to
      // fail.
      Watch watch;
      // Must follow the Watch, whose constructor disarms everything.
      fail_nth(call, n, err);
      operation();
      EXPECT_TRUE(fired(call)) << "the armed failure was not reached";
      check(&step);
    }
    teardown();
  }
  return uses;
}

}  // namespace vesk::test::sysfault

// --- The interposed calls ---------------------------------------------------

using vesk::test::sysfault::Call;
namespace sf = vesk::test::sysfault;

extern "C" {

int socket(int domain, int type, int protocol) noexcept {
  if (const int err = sf::decide(Call::socket)) return sf::fail(err, -1);
  const int fd = sf::socket_next()(domain, type, protocol);
  // Recorded only on a watched thread, so a fake peer's sockets do not look like leaks of the code
  // under test.
  if (sf::watched) sf::note_opened(fd);
  return fd;
}

int connect(int fd, const sockaddr *addr, socklen_t len) {
  if (const int err = sf::decide(Call::connect)) return sf::fail(err, -1);
  return sf::connect_next()(fd, addr, len);
}

int accept(int fd, sockaddr *addr, socklen_t *len) {
  if (const int err = sf::decide(Call::accept)) return sf::fail(err, -1);
  const int out = sf::accept_next()(fd, addr, len);
  if (sf::watched) sf::note_opened(out);
  return out;
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = sf::vararg(ap);
  va_end(ap);
  return sf::do_fcntl(fd, cmd, arg);
}

// Counted as Call::fcntl, like the plain name, so a test need not know which of the two the
// library was built to use.
int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = sf::vararg(ap);
  va_end(ap);
  return sf::do_fcntl(fd, cmd, arg);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void *arg = sf::vararg(ap);
  va_end(ap);
  if (const int err = sf::decide(Call::ioctl)) return sf::fail(err, -1);
  return sf::ioctl_next()(fd, request, arg);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) noexcept {
  if (const int err = sf::decide(Call::sigaction)) return sf::fail(err, -1);
  return sf::sigaction_next()(sig, act, old);
}

int poll(pollfd *fds, nfds_t count, int timeout) {
  if (const int err = sf::decide(Call::poll)) return sf::fail(err, -1);
  return sf::poll_next()(fds, count, timeout);
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, sockaddr *addr, socklen_t *len) {
  // An injected failure returns before the real call, so a waiting datagram stays queued and a
  // retry can still receive it.
  if (const int err = sf::decide(Call::recvfrom)) return sf::fail(err, ssize_t{-1});
  return sf::recvfrom_next()(fd, buf, n, flags, addr, len);
}

ssize_t send(int fd, const void *buf, size_t n, int flags) {
  if (const int err = sf::decide(Call::send)) return sf::fail(err, ssize_t{-1});
  return sf::send_next()(fd, buf, n, flags);
}

ssize_t recv(int fd, void *buf, size_t n, int flags) {
  if (const int err = sf::decide(Call::recv)) return sf::fail(err, ssize_t{-1});
  return sf::recv_next()(fd, buf, n, flags);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (const int err = sf::decide(Call::read)) return sf::fail(err, ssize_t{-1});
  return sf::read_next()(fd, buf, n);
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *addr,
               socklen_t len) {
  if (const int err = sf::decide(Call::sendto)) return sf::fail(err, ssize_t{-1});
  return sf::sendto_next()(fd, buf, n, flags, addr, len);
}

int gethostbyname_r(const char *host, hostent *ret, char *buf, size_t buflen, hostent **result,
                    int *h_errnop) {
  // This call returns its error instead of -1 and reports through two pointers as well. An err of
  // EAGAIN becomes TRY_AGAIN, a temporary failure; any other value becomes HOST_NOT_FOUND.
  if (const int err = sf::decide(Call::gethostbyname_r)) {
    if (result != nullptr) *result = nullptr;
    if (h_errnop != nullptr) *h_errnop = err == EAGAIN ? TRY_AGAIN : HOST_NOT_FOUND;
    errno = err;
    return err;
  }
  return sf::gethostbyname_r_next()(host, ret, buf, buflen, result, h_errnop);
}

int gethostname(char *name, size_t len) noexcept {
  if (const int err = sf::decide(Call::gethostname)) return sf::fail(err, -1);
  return sf::gethostname_next()(name, len);
}

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  // mode is passed only with these flags, so it is read only then. O_TMPFILE includes the bits of
  // O_DIRECTORY, hence the comparison with the full mask: a plain bit test would also match a
  // directory open.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return sf::do_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return sf::do_open(path, flags, mode);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
  return sf::do_mmap(addr, len, prot, flags, fd, offset);
}

// Shares do_mmap with mmap, so both names use one counter and one record.
void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset) noexcept {
  return sf::do_mmap(addr, len, prot, flags, fd, offset);
}

int munmap(void *addr, size_t len) noexcept {
  if (const int err = sf::decide(Call::munmap)) return sf::fail(err, -1);
  const int rc = sf::munmap_next()(addr, len);
  // Done on any thread, so a mapping released elsewhere leaves the record too. An injected failure
  // returns earlier: the mapping still exists and still counts as live.
  if (rc == 0) sf::note_unmapped(addr);
  return rc;
}

int close(int fd) {
  // Linux releases the descriptor even when close reports EINTR or EIO, so
  // an injected failure closes it too: retrying the close would be the
  // fault.
  const int err = sf::decide(Call::close);
  // Cleared before the real close: once the number is free, another thread may get it from socket,
  // and clearing afterwards would wipe that new record.
  sf::note_closed(fd);
  const int rc = sf::close_next()(fd);
  // The injected error wins over the real result; otherwise the real return value and its errno go
  // through unchanged.
  return err != 0 ? sf::fail(err, -1) : rc;
}

}  // extern "C"
