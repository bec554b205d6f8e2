// The library's diagnostics: every event is one pair of event-logger calls,
// made here and nowhere else.
//
// A source file names its module once, before it logs:
//     constexpr char kModule[] = "make_lib";
// and reports with
//     VESK_LOG(4, "MakeOID: Bad sid string length: %d\n", length);
// or, for an event that belongs to another module,
//     VESK_LOG_AS("auth_lib", 3, "MakeAuthentication, auth_ptr malloc\n");
// The format is checked against its arguments at compile time.

#ifndef VESK_INTERNAL_DIAG_H
#define VESK_INTERNAL_DIAG_H

#include <cerrno>
#include <cstring>

#include "tolk.h"

#define VESK_LOG_AS(module, level, ...) \
  (vesk::begin_event((level), (module), __LINE__), logger_locked_event(__VA_ARGS__))

#define VESK_LOG(level, ...) VESK_LOG_AS(kModule, level, __VA_ARGS__)

namespace vesk {

// begin_event is logger_mt_lock keeping errno. The event's arguments are
// read after the lock is taken, and an allocation failure's "%s" is the
// system's text for the errno the failure left: a logger may change errno
// in its lock call (opening its file on first use, say).
inline void begin_event(int level, const char *module, int line) {
  const int failure = errno;
  logger_mt_lock(level, module, line);
  errno = failure;
}

// errtext is the system's text for the current errno, for "%s" in the
// allocation-failure messages.
inline const char *errtext() { return std::strerror(errno); }

}  // namespace vesk

#endif  // VESK_INTERNAL_DIAG_H
