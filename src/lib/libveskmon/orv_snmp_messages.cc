// The operator texts of the platform helpers, through the message
// catalogue of the library's own text domain.

#include <libintl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orv_snmp_internal.h"
#include "veskmon/helpers.h"

#ifndef VESKMON_LOCALEDIR
#error "VESKMON_LOCALEDIR names the installed locale directory"
#endif

namespace vesk::orv_snmp {
namespace {

bool g_bound = false;

}  // namespace

void bind_catalogue(const char *directory) {
  bindtextdomain(VESK_TEXT_DOMAIN, directory);
  g_bound = true;
}

void say(const char *format, ...) {
  if (!g_bound) bind_catalogue(VESKMON_LOCALEDIR);
  va_list args;
  va_start(args, format);
  std::vprintf(dgettext(VESK_TEXT_DOMAIN, format), args);
  va_end(args);
}

void setting_text(const char *name, const char *fallback, char *buffer, std::size_t size) {
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') value = fallback;
  const std::size_t n = strnlen(value, size - 1);
  std::memmove(buffer, value, n);
  buffer[n] = '\0';
}

}  // namespace vesk::orv_snmp
