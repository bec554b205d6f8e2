/* export.h - symbol visibility and C linkage for the vesk headers. */
#ifndef VESK_EXPORT_H
#define VESK_EXPORT_H

/* VESK_EXTENSION marks a member that standard C11 has and standard C++ does
 * not (anonymous structs inside an anonymous union), so that C++ callers
 * compile the headers warning-free with -Wpedantic. */
#if defined(__GNUC__)
#define VESK_API __attribute__((visibility("default")))
#define VESK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define VESK_EXTENSION __extension__
#else
#define VESK_API
#define VESK_PRINTF(f, a)
#define VESK_EXTENSION
#endif

#ifdef __cplusplus
#define VESK_BEGIN_DECLS extern "C" {
#define VESK_END_DECLS }
#else
#define VESK_BEGIN_DECLS
#define VESK_END_DECLS
#endif

#endif /* VESK_EXPORT_H */
