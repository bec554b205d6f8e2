/*
 * veskmon/session.h - the manager session to the platform agent: session
 * data, error codes, caller records and the session and request calls.
 */
#ifndef VESKMON_SESSION_H
#define VESKMON_SESSION_H

#include <netinet/in.h>
#include <stdint.h>

#include "vesk/export.h"
#include "vesk/value.h"

VESK_BEGIN_DECLS

/* --- Error reporting --- */

/* Number of entries of snmp_errlist: the codes 0 to 16. */
#define SNMP_ERRLIST_SIZE 17

VESK_API extern int32_t snmp_errno;
VESK_API extern const char *const snmp_errlist[SNMP_ERRLIST_SIZE];

/* --- Data read by the platform support library --- */

/* The agent's address, filled when the session opens; requests go there. */
VESK_API extern struct sockaddr_in Sin;
VESK_API extern struct sockaddr_in from;
VESK_API extern intptr_t hp;
VESK_API extern unsigned char packet[8192];
VESK_API extern int32_t packet_len;
VESK_API extern int32_t received_state;
VESK_API extern int32_t seconds;
VESK_API extern char imagename[128];

/* Size of each file-name buffer below. */
#define VESKMON_FILE_NAME_SIZE 256

/* File names of the platform's MIB support, filled by InitUtilFileNames
 * from the defaults _fn_... */
VESK_API extern char fn_party_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_acl_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_view_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_context_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_snmpinfo_dat[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_cluster_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern const char *_fn_party_file;
VESK_API extern const char *_fn_acl_file;
VESK_API extern const char *_fn_view_file;
VESK_API extern const char *_fn_context_file;
VESK_API extern const char *_fn_snmpinfo_dat;
VESK_API extern const char *_fn_cluster_file;

VESK_END_DECLS

#endif /* VESKMON_SESSION_H */
