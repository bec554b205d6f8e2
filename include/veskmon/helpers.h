/*
 * veskmon/helpers.h - the platform helpers: a session to the platform agent
 * with a remembered community, requests with retries and reconnection, a
 * probe of the agent, typed accessors of one object instance, row lookups,
 * and the failover call through the agent's door.
 *
 * Every helper works on the process's one session (session.h): the first
 * helper that finds no session open opens one, and it stays open for the
 * life of the process. Any thread may call them: they hold the session's
 * lock while they look at the session and the remembered community (the
 * first helpers of several threads open one session between them), and
 * release it while a request waits and during the pauses between retries,
 * so that the requests of other threads go on meanwhile.
 *
 * Settings (environment variables):
 *   VESK_COMMUNITY        the helpers' initial community, read at first use;
 *                         "harvel" when unset or empty. open_snmpd_connection
 *                         replaces it with the community it is given. At most
 *                         99 characters are kept; a longer one is cut.
 *   VESK_PROBE_COMMUNITY  the community of Snmp_ProbeOrvMib, read at each
 *                         probe; "harvel" when unset or empty; same limit.
 *   VESK_DOOR_PATH        the path of the agent's door for fo_send_trap, read
 *                         at each call; VESK_DOOR_DEFAULT_PATH when unset or
 *                         empty.
 *   VESK_DOOR_TIMEOUT     the longest fo_send_trap waits for the door, in
 *                         seconds (1 to 86400), read at each call; 60 when
 *                         unset or empty, or (with a warning) not such a
 *                         number.
 *
 * Diagnostics go to the event logger (module "orv_snmp"; "snmpmgr" for
 * Snmp_ProbeOrvMib). A few helpers also print operator texts on standard
 * output, through the message catalogue of the text domain "veskmon".
 */
#ifndef VESKMON_HELPERS_H
#define VESKMON_HELPERS_H

#include <stdint.h>

#include "vesk/export.h"
#include "veskmon/session.h"

VESK_BEGIN_DECLS

/* The community used when no setting gives one. */
#define VESK_DEFAULT_COMMUNITY "harvel"
/* Longest community kept, in characters. */
#define VESK_COMMUNITY_MAX 99
/* Where the agent serves its door. */
#define VESK_DOOR_DEFAULT_PATH "/var/opt/TARQorv/doors/snmpd_door"
/* The text domain of the printed texts. */
#define VESK_TEXT_DOMAIN "veskmon"

/* --- Connection and retries --- */

/* open_snmpd_connection opens (or joins) the session with the community
 * given, remembered for later calls, or with the remembered one when null,
 * and closes the session's trap channel. 1 on success, 0 on failure. */
VESK_API int open_snmpd_connection(const char *community);
/* close_snmpd_connection gives up the session when one is open. */
VESK_API void close_snmpd_connection(void);

/* Snmp_Get_Retry and Snmp_Set_Retry are Snmp_Get and Snmp_Set tried up to
 * nine times: three cycles of three attempts, 30 seconds between attempts of
 * a cycle, the session closed and opened again after each failed cycle. An
 * attempt that failed with SNMP_ERR_PARSE (its answer is longer than the
 * receive buffer) is not tried again. 0 with the response stored (the
 * caller releases it with Snmp_FreeSnmpPdu), or -1. */
VESK_API int Snmp_Get_Retry(Snmp_VarBind *list, int flags, int32_t *request_id,
                            SnmpPdu **response);
VESK_API int Snmp_Set_Retry(Snmp_VarBind *list, int flags, int32_t *request_id,
                            SnmpPdu **response);

/* Snmp_ProbeOrvMib reads platformAmbientTemp.0 once, in a use of the session
 * of its own: 0 when the agent answered without error, -1 otherwise. */
VESK_API int Snmp_ProbeOrvMib(void);

/* --- Typed accessors and lookups --- */

/* The accessors return 1 on success and 0 on failure. For get_mib_str,
 * *length is on entry the buffer's size (room for the text and its NUL) and
 * on success the text's length. */
VESK_API int get_mib_int(const char *object, int32_t instance, int32_t *value);
VESK_API int set_mib_int(const char *object, int32_t instance, int32_t value);
VESK_API int get_mib_str(const char *object, int32_t instance, char *buffer, int32_t *length);
VESK_API int set_mib_str(const char *object, int32_t instance, const char *text);

/* get_domain_inst returns the first of the instances 0 to count - 1 whose
 * domainName is name, or -1. */
VESK_API int32_t get_domain_inst(const char *name, int32_t count);
/* get_proc_inst returns the row of the processor table whose
 * procStateGenNum is processor (0 to 63), or -1; quiet non-zero prints
 * nothing when none matches. The processor count is read once a process. */
VESK_API int32_t get_proc_inst(int32_t processor, int32_t quiet);

/* open_and_verify_snmpd_connection opens the session and reads
 * platformAmbientTemp.0: 0 when the agent answered, -1 otherwise. */
VESK_API int open_and_verify_snmpd_connection(const char *community);

/* --- Failover --- */

/* fo_send_trap hands code to the agent through its door: 0 when the agent
 * accepted it, its non-zero status otherwise, -1 when the door could not be
 * reached or answered no usable reply within VESK_DOOR_TIMEOUT seconds. */
VESK_API int fo_send_trap(int32_t code);

VESK_END_DECLS

#endif /* VESKMON_HELPERS_H */
