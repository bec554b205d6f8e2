// Internals of the platform helpers (module orv_snmp), shared by their
// source files and reached by the tests through the static build.

#ifndef VESKMON_ORV_SNMP_INTERNAL_H
#define VESKMON_ORV_SNMP_INTERNAL_H

#include <cstdint>

namespace vesk::orv_snmp {

// say prints the message catalogue's text for format (text domain
// "veskmon") on standard output with printf, or format itself when the
// catalogue has none. The catalogue is bound to the installed locale
// directory at the first call.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// bind_catalogue binds the text domain to directory instead (tests).
void bind_catalogue(const char *directory);

// setting_text copies the environment variable name, or fallback when it
// is unset or empty, into buffer (size bytes), cut to size - 1 characters.
void setting_text(const char *name, const char *fallback, char *buffer, std::size_t size);

namespace testing {
// forget_state puts the helpers' process-wide state back to its start: the
// community setting not yet read, the processor count not yet cached.
void forget_state();
// processor_count is the cached processor count.
std::int32_t processor_count();
}  // namespace testing

}  // namespace vesk::orv_snmp

#endif  // VESKMON_ORV_SNMP_INTERNAL_H
