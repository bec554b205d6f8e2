/*
 * orv.h - the platform support functions that libveskmon relies on:
 * platform configuration, a millisecond wait, MIB name resolution, the
 * SNMPv1 message constructor and the request sender.
 *
 * This tree provides them as a small stand-in library, liborv, for hosts
 * without the platform. Usable from C11 and C++.
 */
#ifndef ORV_H
#define ORV_H

#include <stdint.h>

#include "vesk/value.h"

#if defined(__GNUC__)
#define ORV_API __attribute__((visibility("default")))
#else
#define ORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* --- Platform configuration --- */

/* Size of one record of get_domain_config and get_cb_config, and where the
 * NUL-terminated host name and platform type lie in it. */
#define ORV_DOMAIN_RECORD_SIZE 1096
#define ORV_DOMAIN_TYPE_OFFSET 320
#define ORV_CB_RECORD_SIZE 1032
#define ORV_CB_TYPE_OFFSET 256
#define ORV_HOST_OFFSET 0

/* get_platform_port(1, host) is the agent's UDP port for host, or -1. */
ORV_API int get_platform_port(int selector, const char *host);
/* New arrays of records (released by the caller with free()), their number
 * stored through count; null on failure. */
ORV_API void *get_domain_config(int *count);
ORV_API void *get_cb_config(int *count);

/* milliSleep waits milliseconds, resuming after a signal with the time
 * left. */
ORV_API void milliSleep(int milliseconds);

/* --- MIB names --- */

/* One entry of mib_oid_table: 20 bytes. */
typedef struct MibOidEntry {
  uint32_t index;  /* position of the object in the stand-in's own storage */
  uint32_t reserved;
  int16_t access;  /* byte 8: 0 not-accessible, 1 read-only, 2 read-write, 3 write-only */
  int16_t syntax;  /* byte 10: the value-type tag (INTEGER_TYPE, ...) */
  uint32_t arcs;   /* number of arcs of the object's identifier */
  uint32_t spare;
} MibOidEntry;

#define ORV_ACCESS_NOT_ACCESSIBLE 0
#define ORV_ACCESS_READ_ONLY 1
#define ORV_ACCESS_READ_WRITE 2
#define ORV_ACCESS_WRITE_ONLY 3

/* Size of MakeDotFromOID's buffer. */
#define ORV_DOT_BUFFER_SIZE 640

ORV_API int InitUtilFileNames(void);
ORV_API int NewMIBFromFile(const char *path);
ORV_API int GetMIBTableIndex(const char *name);
ORV_API extern MibOidEntry *mib_oid_table;
ORV_API OID *MakeOIDFromDot(const char *text);
ORV_API int MakeDotFromOID(const OID *oid, char *buffer);

/* --- Requests --- */

ORV_API Authentication *MakeV1Message(const char *community);
ORV_API int SendRequest(int fd, Authentication *auth);

#ifdef __cplusplus
}
#endif

#endif /* ORV_H */
