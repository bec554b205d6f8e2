// The debug-print layer: printf-style calls with a category mask, emitted as
// events of the event logger, and the location line that may follow them.

#include "vesk/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal/debug_state.h"
#include "internal/diag.h"

int32_t LogLevel = 0x7fffffff;
uint32_t basetime = 0;

namespace {

constexpr char kModule[] = "debug";

// What the last dprintf was called with, for the dlfprint after it. The
// format is the caller's pointer, not a copy.
int previous_log_level = 0;
const char *previous_format = nullptr;

constexpr std::size_t kPrognameSize = 80;
char progname[kPrognameSize];

// level_of maps a category mask, compared as a whole, to a logger level.
int level_of(int category) {
  switch (category) {
    case VESK_DEBUG_WARNING:
      return 4;
    case VESK_DEBUG_TRACE:
      return 7;
    case VESK_DEBUG_ERROR:
    default:
      return 3;
  }
}

}  // namespace

const char *vesk::progname() { return ::progname; }

void SetProgname(const char *name) {
  if (name == nullptr) return;
  const char *slash = std::strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name;
  std::size_t n = std::strlen(base);
  if (n > kPrognameSize - 1) n = kPrognameSize - 1;
  std::memcpy(progname, base, n);
  progname[n] = '\0';
}

int vesk_dprintf(int category, const char *format, ...) {
  previous_log_level = category;
  previous_format = format;
  char text[VESK_DEBUG_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer text to fit the buffer with its NUL.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  va_end(args);
  call_libtolk(category, text);
  return 0;
}

void dlfprint(int line, const char *file) {
  const char *format = previous_format;
  if (format != nullptr && format[0] != '\0' && format[std::strlen(format) - 1] != '\n') return;
  if (previous_log_level != 0 && (previous_log_level & LogLevel) == 0) return;
  char text[VESK_DEBUG_TEXT_SIZE];
  std::snprintf(text, sizeof text, "at line %d in file %s\n", line, file);
  call_libtolk(previous_log_level, text);
}

void call_libtolk(int category, char *text) {
  const std::size_t n = std::strlen(text);
  if (n != 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  VESK_LOG(level_of(category), "%s", text);
}
