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
  (logger_mt_lock((level), (module), __LINE__), logger_locked_event(__VA_ARGS__))

#define VESK_LOG(level, ...) VESK_LOG_AS(kModule, level, __VA_ARGS__)

namespace vesk {

// errtext is the system's text for the current errno, for "%s" in the
// allocation-failure messages.
inline const char *errtext() { return std::strerror(errno); }

}  // namespace vesk

#endif  // VESK_INTERNAL_DIAG_H
