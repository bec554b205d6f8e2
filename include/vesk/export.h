/* export.h - symbol visibility and C linkage for the vesk headers. */
#ifndef VESK_EXPORT_H
#define VESK_EXPORT_H

#if defined(__GNUC__)
#define VESK_API __attribute__((visibility("default")))
#define VESK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VESK_API
#define VESK_PRINTF(f, a)
#endif

#ifdef __cplusplus
#define VESK_BEGIN_DECLS extern "C" {
#define VESK_END_DECLS }
#else
#define VESK_BEGIN_DECLS
#define VESK_END_DECLS
#endif

#endif /* VESK_EXPORT_H */
