// The event logger: one lock held from logger_mt_lock to logger_locked_event,
// the event formatted once and handed to a test sink, syslog, standard error
// or a file. Events that go nowhere take no lock (see g_silent).

#include "tolk.h"

#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum class Destination { kUnset, kSyslog, kStderr, kFile, kOff };

struct Logger {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Everything below is guarded by lock.
  int level = 0;
  const char *module = "";
  int line = 0;
  tolk_sink sink = nullptr;
  void *sink_context = nullptr;
  Destination destination = Destination::kUnset;
  FILE *file = nullptr;
};

Logger g_logger;

// Once events are known to go nowhere (no sink, destination off), a pair of
// calls takes no lock: logger_mt_lock marks the calling thread's event as
// skipped and logger_locked_event ends it. An event begun just as a sink is
// set may go unseen by it, as one begun just before would.
std::atomic<bool> g_silent{false};
thread_local bool t_skipped __attribute__((tls_model("initial-exec"))) = false;

// Called with the lock held whenever the sink or the destination changes.
void note_silence(const Logger &lg) {
  g_silent.store(lg.sink == nullptr && lg.destination == Destination::kOff,
                 std::memory_order_release);
}

void choose_destination(Logger &lg) {
  const char *setting = std::getenv("TOLK_LOG");
  if (setting == nullptr || *setting == '\0') {
    lg.destination = Destination::kSyslog;
  } else if (std::strcmp(setting, "stderr") == 0) {
    lg.destination = Destination::kStderr;
  } else if (std::strcmp(setting, "off") == 0) {
    lg.destination = Destination::kOff;
  } else {
    lg.file = std::fopen(setting, "ae");
    lg.destination = lg.file != nullptr ? Destination::kFile : Destination::kStderr;
  }
}

void write_line(FILE *out, const Logger &lg, const char *text) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  char stamp[32] = "";
  if (localtime_r(&now, &parts) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  std::fprintf(out, "%s [%d] %s:%d <%d> %s\n", stamp, static_cast<int>(getpid()),
               lg.module, lg.line, lg.level, text);
  std::fflush(out);
}

void emit(Logger &lg, const char *text) {
  if (lg.sink != nullptr) {
    lg.sink(lg.sink_context, lg.level, lg.module, lg.line, text);
    return;
  }
  if (lg.destination == Destination::kUnset) choose_destination(lg);
  switch (lg.destination) {
    case Destination::kSyslog:
      syslog((lg.level & LOG_PRIMASK) | LOG_USER, "%s:%d %s", lg.module, lg.line, text);
      break;
    case Destination::kStderr:
      write_line(stderr, lg, text);
      break;
    case Destination::kFile:
      write_line(lg.file, lg, text);
      break;
    case Destination::kOff:
    case Destination::kUnset:
      break;
  }
}

}  // namespace

extern "C" int logger_mt_lock(int level, const char *file, int line) {
  if (g_silent.load(std::memory_order_acquire)) {
    t_skipped = true;
    return 0;
  }
  pthread_mutex_lock(&g_logger.lock);
  g_logger.level = level;
  g_logger.module = file != nullptr ? file : "";
  g_logger.line = line;
  return 0;
}

extern "C" int logger_locked_event(const char *format, ...) {
  if (t_skipped) {
    t_skipped = false;
    return 0;
  }
  const int saved_errno = errno;
  // An event that goes nowhere is not formatted.
  if (g_logger.sink == nullptr) {
    if (g_logger.destination == Destination::kUnset) {
      choose_destination(g_logger);
      note_silence(g_logger);
    }
    if (g_logger.destination == Destination::kOff) {
      pthread_mutex_unlock(&g_logger.lock);
      errno = saved_errno;
      return 0;
    }
  }
  char small[1024];
  char *text = small;
  char *large = nullptr;

  va_list args;
  int n = 0;
  small[0] = '\0';
  if (format != nullptr) {
    va_start(args, format);
    n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
  }
  if (n >= static_cast<int>(sizeof small)) {
    // The logger is not a client of the libraries' allocation seam: a failed
    // allocation here only shortens the event to what fits in small.
    large = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (large != nullptr) {
      va_start(args, format);
      std::vsnprintf(large, static_cast<size_t>(n) + 1, format, args);
      va_end(args);
      text = large;
    }
  } else if (n < 0) {
    small[0] = '\0';
  }

  emit(g_logger, text);
  std::free(large);
  pthread_mutex_unlock(&g_logger.lock);
  errno = saved_errno;
  return 0;
}

extern "C" void tolk_set_sink(tolk_sink sink, void *context) {
  pthread_mutex_lock(&g_logger.lock);
  g_logger.sink = sink;
  g_logger.sink_context = context;
  note_silence(g_logger);
  pthread_mutex_unlock(&g_logger.lock);
}
