// System-call fault injection for test programs.
//
// Linking syscall_fault.cc into a test program (the `vesk_syscall_fault`
// object library does) puts definitions of the calls below into the
// executable itself. Because the libraries under test are linked
// statically, every call they make resolves to these definitions, which
// count the call and either fail it on request or pass it on to the next
// definition in the lookup order (the sanitizer's interceptor in the
// sanitize build, the C library otherwise), found with dlsym(RTLD_NEXT).
//
// Nothing happens unless a thread is watched: calls from other threads
// (a fake peer's thread, the sanitizer's own) always pass straight through,
// uncounted. A test watches its own thread for a scope:
//
//   vesk::test::sysfault::Watch watch;           // counters at zero
//   sysfault::fail_nth(sysfault::Call::connect, 1, ECONNREFUSED);
//   EXPECT_EQ(Snmp_Open(&config, fds), -1);
//   EXPECT_TRUE(sysfault::fired());
//   EXPECT_EQ(sysfault::open_descriptors(), 0);  // nothing left open
//
// and ForEachSyscallFailure (below) sweeps every use of one call by an
// operation, the way ForEachAllocationFailure sweeps allocations.

#ifndef VESK_TESTS_SYSCALL_FAULT_H
#define VESK_TESTS_SYSCALL_FAULT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk::test::sysfault {

// The calls that can be failed. close and munmap are counted (and close
// clears the descriptor record) and can be failed too.
enum class Call {
  socket,
  connect,
  fcntl,
  sigaction,
  poll,
  recvfrom,
  read,
  sendto,
  gethostbyname_r,
  gethostname,
  open,
  mmap,
  close,
  munmap,
  ioctl,
  accept,
  send,
  recv,
  count_
};

// name is the call's C name ("gethostbyname_r").
const char *name(Call call);

// How a failed call reports: -1 with errno for most; gethostbyname_r
// returns the error number itself, with no result and h_errno set to
// HOST_NOT_FOUND (TRY_AGAIN for EAGAIN); mmap returns MAP_FAILED.

// Watch makes the current thread watched for its lifetime, with all
// counters and the descriptor record cleared and nothing armed; at its
// end every failure is disarmed. Watches do not nest.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
};

// fail_nth makes the nth use of `call` from now on (1 for the next one)
// on a watched thread fail with `err`; with persistent, that use and every
// later one fail. One failure can be armed per call; arming again replaces
// it.
void fail_nth(Call call, long nth, int err, bool persistent = false);
// disarm removes the failure and the action armed for `call`, or for
// every call.
void disarm(Call call);
void disarm();
// before_nth runs action on the watched thread just before the nth use of
// `call` from now on (1 for the next one) is made, once; tests use it to
// act at an exact moment, such as restarting a peer when a session
// reconnects. The action's own calls pass through unwatched. One action
// can be set per call; null removes it.
void before_nth(Call call, long nth, std::function<void()> action);

// fired tells whether a failure armed for `call` (or for any call) was
// injected since it was armed.
bool fired(Call call);
bool fired();

// calls is the number of uses of `call` on watched threads since the
// Watch began (or since reset_counts), failed ones included.
long calls(Call call);
void reset_counts();

// The descriptor record: descriptors returned by socket, open and accept
// on a watched thread, and not yet given to close on any thread. open_descriptors counts them; open_descriptor_list
// names them for a failure message.
long open_descriptors();
std::vector<int> open_descriptor_list();
// The same for mappings made by mmap on a watched thread and not yet
// unmapped.
long live_mappings();

// Outcome of one step of a sweep.
struct Step {
  Call call;
  long nth;  // the use that failed
  int err;
};

inline void PrintTo(const Step &s, std::ostream *os) {
  *os << name(s.call) << " #" << s.nth << " fails with errno " << s.err;
}

// ForEachSyscallFailure runs `operation` once untouched to count how many
// times it uses `call` (it must succeed then: check receives a null
// step), and then once for each use n = 1 .. that count with the nth use
// failing with `err`, calling `check` after each run with the step. Each
// run happens inside a fresh Watch, after `setup` (which is not watched)
// and followed by `teardown`. check sees the counters and the descriptor
// record of its run. The sweep asserts that each armed failure fired and
// returns the number of uses counted by the untouched run.
long ForEachSyscallFailure(Call call, int err, const std::function<void()> &setup,
                           const std::function<void()> &operation,
                           const std::function<void(const Step *)> &check,
                           const std::function<void()> &teardown);

}  // namespace vesk::test::sysfault

#endif  // VESK_TESTS_SYSCALL_FAULT_H
