/*
 * tolk.h - the event logger.
 *
 * Every diagnostic is one event, made of two calls on the same thread:
 *
 *     logger_mt_lock(level, module, line);
 *     logger_locked_event(format, ...);
 *
 * logger_mt_lock takes the logger's lock and records the level (a syslog
 * severity: 2 critical, 3 error, 4 warning, 7 debug) and the location;
 * logger_locked_event formats the event, emits it and releases the lock.
 * Another thread that starts an event meanwhile waits for the first to be
 * emitted. Neither result carries information.
 *
 * Destination. By default events go to syslog with the level as priority.
 * The environment variable TOLK_LOG, read at the first event, chooses
 * otherwise: "stderr" writes one line per event to standard error, any other
 * non-empty value is taken as the path of a file to append to, and "off"
 * drops events. A sink installed with tolk_set_sink receives every event
 * instead of the destination; it is meant for tests.
 */
#ifndef TOLK_H
#define TOLK_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOLK_API __attribute__((visibility("default")))
#define TOLK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TOLK_API
#define TOLK_PRINTF(f, a)
#endif

/* Takes the lock and records level, module name and line for the next event. */
TOLK_API int logger_mt_lock(int level, const char *file, int line);

/* Formats and emits the recorded event, then releases the lock. */
TOLK_API int logger_locked_event(const char *format, ...) TOLK_PRINTF(1, 2);

/*
 * tolk_sink receives one event: its level, the module name and line given to
 * logger_mt_lock, and the formatted text (NUL-terminated, valid only during
 * the call). It runs with the logger's lock held and must not log.
 */
typedef void (*tolk_sink)(void *context, int level, const char *module,
                          int line, const char *text);

/* Sends every later event to sink (null: back to the destination). */
TOLK_API void tolk_set_sink(tolk_sink sink, void *context);

#ifdef __cplusplus
}
#endif

#endif /* TOLK_H */
