/*
 * debug.h - printf-style debug calls turned into events of the event logger.
 *
 * A caller states a category mask and a format:
 *
 *     dprintf(4096, "OpenConfigFile: can't open %s with mode %d\n", name, mode);
 *     dlfprint(__LINE__, "k_fileio.cc");
 *
 * dprintf formats the text (cut to 8191 bytes), maps the category to a
 * logger level (4096: 4 warning, 128: 7 debug, anything else: 3 error) and
 * emits it as one event of module "debug", without its final newline.
 * dlfprint then adds the location as a second event of the same level, but
 * only when the previous dprintf's format ended in a newline and its
 * category shares a bit with LogLevel (or is 0).
 *
 * The state behind a dprintf/dlfprint pair is process-wide and unguarded:
 * threads that use these calls serialise each pair themselves.
 *
 * The name dprintf. The C library has a POSIX dprintf(fd, format, ...) with
 * other arguments, and both must work in one program. The library's function
 * is exported only under the symbol version dprintf@VESK_1, which is not the
 * default version (single '@'): the linker never binds an unversioned
 * reference to it, so a program that links libvesk and calls the POSIX
 * dprintf keeps the C library's. This header gives the library's function
 * the C name vesk_dprintf, binds every reference to that name to
 * dprintf@VESK_1 with a .symver directive, and then defines dprintf as
 * vesk_dprintf, so that a caller of dprintf(category, ...) below this
 * include reaches the library. <stdio.h> is included first so that its own
 * declaration of dprintf (and the inline wrapper that _FORTIFY_SOURCE may
 * put there) keeps its name. A file that includes this header and still
 * wants the POSIX function writes "#undef dprintf" after it.
 */
#ifndef VESK_DEBUG_H
#define VESK_DEBUG_H

#include <stdint.h>
#include <stdio.h>

#include "vesk/export.h"

VESK_BEGIN_DECLS

/* Categories with a level of their own; any other mask logs at level 3. */
#define VESK_DEBUG_WARNING 4096 /* level 4 */
#define VESK_DEBUG_ERROR 8192   /* level 3 */
#define VESK_DEBUG_TRACE 128    /* level 7 */

/* Size of the buffer a text is formatted in, its NUL included. */
#define VESK_DEBUG_TEXT_SIZE 8192

/* Category filter of dlfprint; initially 0x7fffffff. */
VESK_API extern int32_t LogLevel;
/* Kept for callers; the library neither reads nor writes it. Initially 0. */
VESK_API extern uint32_t basetime;

/* Remembers the base name of name (after its last '/'), at most 79
 * characters. A null name is ignored. */
VESK_API void SetProgname(const char *name);

/* Formats the text and emits it (see above); returns 0. Exported as
 * dprintf@VESK_1 and called as dprintf. */
VESK_API int vesk_dprintf(int category, const char *format, ...) VESK_PRINTF(2, 3);

/* Emits "at line <line> in file <file>" after a dprintf whose format ended
 * in a newline, at that dprintf's level, when LogLevel lets it through. */
VESK_API void dlfprint(int line, const char *file);

/* Emits text as one event at the level of category, after removing one
 * final newline from text in place. */
VESK_API void call_libtolk(int category, char *text);

VESK_END_DECLS

#if defined(__GNUC__)
__asm__(".symver vesk_dprintf, dprintf@VESK_1");
#endif
#undef dprintf
#define dprintf vesk_dprintf

#endif /* VESK_DEBUG_H */
