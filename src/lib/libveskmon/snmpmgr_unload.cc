// The host's SIGIO disposition, put back when the library is unloaded
// (module snmpmgr).
//
// The session installs sigpoll_handler for SIGIO at its first open and
// leaves it installed after the last close. A program that unloads the
// library with dlclose takes the handler's code away with it: a SIGIO after
// that would run unmapped code, and the handler that the program had before
// the first open would never come back. So the disposition that the first
// installation replaced is kept, and the library's destructor (run by
// dlclose, and at exit) puts it back, as long as sigpoll_handler is still
// the one installed: a handler installed since by anyone else stays.
//
// A session may still be open then: the helpers keep theirs for the life
// of the process, and so exit with it open. Its descriptors may still
// raise SIGIO, whose default action ends the process; so while one is
// open, a default disposition is put back as SIG_IGN, lest a late answer
// end an exiting process by a signal.

#include <signal.h>

#include "internal/session.h"

namespace vesk::mgr {
namespace {

struct HostDisposition {
  struct sigaction action;
  bool kept;
};
HostDisposition g_host = {};

bool is_ours(const struct sigaction &installed) {
  return (installed.sa_flags & SA_SIGINFO) == 0 && installed.sa_handler == sigpoll_handler;
}

// restore_host_disposition runs when the library is unloaded.
__attribute__((destructor)) void restore_host_disposition() {
  if (!g_host.kept) return;
  g_host.kept = false;
  struct sigaction installed = {};
  if (::sigaction(SIGIO, nullptr, &installed) != 0 || !is_ours(installed)) return;
  struct sigaction back = g_host.action;
  const bool may_signal = fd != -1 || trap_fd != -1;
  if (may_signal && (back.sa_flags & SA_SIGINFO) == 0 && back.sa_handler == SIG_DFL)
    back.sa_handler = SIG_IGN;
  ::sigaction(SIGIO, &back, nullptr);
}

}  // namespace

void keep_host_disposition(const struct sigaction &replaced) {
  // A replaced disposition that is sigpoll_handler itself is not the host's.
  if (g_host.kept || is_ours(replaced)) return;
  g_host.action = replaced;
  g_host.kept = true;
}

}  // namespace vesk::mgr
