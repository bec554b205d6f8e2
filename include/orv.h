/*
 * orv.h - the platform support functions that libveskmon relies on:
 * platform configuration, a millisecond wait, MIB name resolution, the
 * SNMPv1 message constructor and the request sender.
 *
 * This tree provides them as a small stand-in library, liborv.so.1, for
 * hosts without the platform. Usable from C11 and C++.
 *
 * Linking. liborv and libveskmon need each other: libveskmon calls these
 * functions, and liborv reads data that libveskmon exports (Sin, the
 * file-name buffers fn_... and their defaults _fn_..., declared in
 * veskmon/session.h). libveskmon.so names liborv.so as a dependency;
 * liborv.so leaves exactly those data symbols for the loader to bind to
 * libveskmon's. A program links both, with libvesk and the event logger:
 *
 *     cc prog.c $(pkg-config --cflags --libs veskmon)
 *
 * which gives -lveskmon -lorv -lvesk -ltolk. liborv cannot be used
 * without libveskmon.
 *
 * Diagnostics go to the event logger (tolk.h); every function reports
 * failure through its result and errno.
 *
 * Threads. Every function may be called from any thread. The loaded MIB
 * description is read by any number of lookups at once and replaced by
 * NewMIBFromFile only between them; the configuration readers read the
 * file afresh at each call and share nothing; MakeV1Message and
 * SendRequest keep no state of their own (SendRequest reads Sin, which
 * libveskmon fills when its session opens). mib_oid_table and its count,
 * read directly, are outside that guard: they stay valid until the next
 * NewMIBFromFile, which the session calls at its first open. libveskmon
 * reads them (Snmp_GetObjectInfo) only under its session lock, as it
 * makes that load; a caller that loads a description itself while other
 * threads use the session must keep those loads apart from them.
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

/* --- Platform configuration ---
 *
 * The platform configuration is the text file "$ORVETC/platform.conf": one
 * record a line, fields separated by blanks or tabs; "#" starts a comment
 * that runs to the end of the line; blank lines are ignored. Records:
 *
 *     agent-port HOST PORT
 *     domain HOST PLATFORM-TYPE
 *     control-board HOST PLATFORM-TYPE
 *
 * PORT is decimal, 1 to 65535. A HOST of "*" in agent-port answers for any
 * host that has no agent-port record of its own. A host or type must fit
 * its record field with its NUL (never cut): a domain host at most 319
 * characters, a control-board host 255, a type 775. Lines longer than
 * ORV_CONF_LINE_MAX characters are refused. A line with an unknown keyword,
 * a missing or extra field, a field too long, a port out of range or a NUL
 * byte is skipped with a warning event naming the file and the line; the
 * other lines still count. Records come in file order; for agent-port the
 * first record of a host wins.
 *
 * One reading keeps at most 65536 records of each kind (the first ones;
 * one warning event names the line where it stops) and reports at most the
 * first 100 skipped lines one by one, then one warning with the number of
 * the rest.
 *
 * An unset ORVETC, or a file that cannot be read, gives -1 or null with
 * errno set (ENOENT for ORVETC; open's or read's for the file) and an error
 * event. A platform.conf that is not a regular file (a FIFO, a device, a
 * directory) is not read: -1 or null, errno EINVAL (EISDIR for a
 * directory), and an error event "cannot open PATH: not a regular file".
 */

#define ORV_CONF_FILE "platform.conf"
#define ORV_CONF_LINE_MAX 2047

/* Size of one record of get_domain_config and get_cb_config, and where the
 * NUL-terminated host name and platform type lie in it. Every other byte
 * of a record is zero. */
#define ORV_DOMAIN_RECORD_SIZE 1096
#define ORV_DOMAIN_TYPE_OFFSET 320
#define ORV_CB_RECORD_SIZE 1032
#define ORV_CB_TYPE_OFFSET 256
#define ORV_HOST_OFFSET 0

/* The selector of get_platform_port: the agent's UDP port. */
#define ORV_PORT_AGENT 1

/* get_platform_port(ORV_PORT_AGENT, host) is the agent's UDP port for host
 * (1 to 65535), from its agent-port record or else the "*" record; -1 with
 * errno ENOENT when neither exists, EINVAL for another selector or a null
 * host. */
ORV_API int get_platform_port(int selector, const char *host);
/* New arrays of the domain and control-board records in file order (the
 * caller releases them with free()), their number stored through count;
 * a file without such records gives an array of none and a count of 0.
 * Null on failure (EINVAL for a null count). */
ORV_API void *get_domain_config(int *count);
ORV_API void *get_cb_config(int *count);

/* milliSleep waits milliseconds (0 or less: not at all) on the monotonic
 * clock. A signal does not cut the wait short: it resumes with the time
 * left (so that after a signal it may end up to a millisecond late, never
 * early). */
ORV_API void milliSleep(int milliseconds);

/* --- File names ---
 *
 * InitUtilFileNames fills libveskmon's file-name buffers fn_... from their
 * defaults _fn_.... A default that is null or does not fit its buffer with
 * its NUL is not cut: that buffer is left empty, an error event names it,
 * and the result is -1 (after the other buffers are filled); else 0. */
ORV_API int InitUtilFileNames(void);

/* --- MIB names ---
 *
 * The MIB description file that NewMIBFromFile loads is text, one object a
 * line, "#" comments and blank lines as above:
 *
 *     NAME OID SYNTAX ACCESS
 *
 * NAME is a letter followed by letters, digits, "-" or "_", at most
 * ORV_MIB_NAME_MAX characters. OID is the object's identifier in dotted
 * decimal without an instance, 1 to 128 arcs of 0 to 4294967295. SYNTAX is
 * one of INTEGER OCTET-STRING NULL OBJECT-IDENTIFIER IpAddress Counter Gauge
 * TimeTicks Opaque; ACCESS one of not-accessible read-only read-write
 * write-only. Lines longer than ORV_CONF_LINE_MAX characters are malformed.
 *
 * A description holds at most 65536 objects. A successful load (result 0)
 * replaces the previous table. Each malformed line, each duplicate name and
 * an object beyond the 65536th is a fault, of which the first 100 get a
 * warning event each naming the file, the line and the fault, and the rest
 * one warning with their number; then the load fails (result -1, errno
 * EINVAL) and the previous table stays. A file that cannot be read fails
 * with open's or read's errno and an error event; one that is not a
 * regular file as platform.conf does. Names are compared exactly (case
 * counts).
 */

#define ORV_MIB_NAME_MAX 127

/* One entry of mib_oid_table: 20 bytes, one per object in file order. */
typedef struct MibOidEntry {
  uint32_t name_offset; /* 0: where the name lies in the loaded description */
  uint32_t oid_offset;  /* 4: where the identifier's arcs lie in it */
  int16_t access;       /* 8: ORV_ACCESS_... */
  int16_t syntax;       /* 10: the value-type tag (INTEGER_TYPE, ...) */
  int32_t oid_length;   /* 12: number of arcs of the identifier */
  int32_t name_length;  /* 16: characters of the name */
} MibOidEntry;

#define ORV_ACCESS_NOT_ACCESSIBLE 0
#define ORV_ACCESS_READ_ONLY 1
#define ORV_ACCESS_READ_WRITE 2
#define ORV_ACCESS_WRITE_ONLY 3

/* Size of MakeDotFromOID's buffer. */
#define ORV_DOT_BUFFER_SIZE 640

/* NewMIBFromFile loads the MIB description at path: 0, or -1 (above). */
ORV_API int NewMIBFromFile(const char *path);
/* GetMIBTableIndex is the index of the object called name in
 * mib_oid_table, or -1 (also with no description loaded, or a null name). */
ORV_API int GetMIBTableIndex(const char *name);
/* The loaded table (null before the first load). It stays valid until the
 * next successful load replaces it; nothing outside liborv writes it. */
ORV_API extern MibOidEntry *mib_oid_table;
/* The number of entries of mib_oid_table. */
ORV_API extern int32_t mib_oid_count;

/* MakeOIDFromDot makes a new identifier (released with FreeOID) from text:
 *  - NAME: the identifier of the object called NAME;
 *  - NAME.ARCS: that identifier followed by the dotted-decimal ARCS
 *    ("sysDescr.0", "ifIndex.3.1");
 *  - a purely numeric dotted identifier ("1.3.6.1.2.1.1.1.0").
 * Null with errno EINVAL for null or malformed text (an empty arc, a sign,
 * a trailing dot, an arc above 4294967295, more than 128 arcs in all), and
 * ENOENT for a well-formed name that the loaded description does not have
 * (every name while none is loaded; numeric text works without one). */
ORV_API OID *MakeOIDFromDot(const char *text);
/* MakeDotFromOID writes the dotted-decimal text of oid ("1.3.6.1.2.1.1.1.0";
 * "" for an identifier without arcs), NUL-terminated, into buffer, which
 * holds ORV_DOT_BUFFER_SIZE bytes: 0. -1 with errno EINVAL for a null oid
 * or buffer, or an identifier with a negative length or arcs but no array,
 * and ERANGE when the text and its NUL do not fit; buffer then holds "" and
 * nothing is written past it. */
ORV_API int MakeDotFromOID(const OID *oid, char *buffer);

/* --- Requests --- */

/* MakeV1Message returns a new message record (released with
 * FreeAuthentication) of version 0 holding its own copy of community, or
 * null (errno EINVAL for a null community, or one longer than
 * OCTET_STRING_MAX_LENGTH). */
ORV_API Authentication *MakeV1Message(const char *community);
/* SendRequest sends the encoded message of the built record auth (its
 * packlet) as one datagram on the socket fd to the address in libveskmon's
 * Sin: 1 when the whole datagram went out. Otherwise -1 with errno: EINVAL
 * for a null or unbuilt record, EMSGSIZE for a datagram sent short, or
 * sendto's (EAGAIN included). A signal during the send is retried. */
ORV_API int SendRequest(int fd, Authentication *auth);

#ifdef __cplusplus
}
#endif

#endif /* ORV_H */
