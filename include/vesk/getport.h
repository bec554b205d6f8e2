/*
 * getport.h - the UDP ports of the platform's SNMP programs, and the
 * process title of an agent program.
 *
 * Each port function looks its service up once in the services database
 * (protocol "udp") and remembers the answer for the life of the process;
 * without an entry it logs the fact and answers with its built-in port.
 * Later calls return the remembered port and log nothing. Ports are in host
 * byte order. The functions are meant for one thread.
 */
#ifndef VESK_GETPORT_H
#define VESK_GETPORT_H

#include "vesk/export.h"

VESK_BEGIN_DECLS

/* Built-in ports, used when the services database has no entry. */
#define ORV_SNMP_PORT 5050 /* service "orv_lum" */
#define SNMP_PORT 161      /* service "snmp" */
#define SNMP_TRAP_PORT 162 /* service "snmp-trap" */

/* The management agent's own port ("orv_lum"). */
VESK_API int GetORVSNMPPort(void);
/* The standard SNMP port ("snmp"). */
VESK_API int GetSNMPPort(void);
/* The standard SNMP trap port ("snmp-trap"). */
VESK_API int GetSNMPTrapPort(void);

/*
 * SetUpEnviron rewrites the program's argument area to read
 * "<argv[0]> (<snmp port>)", padded with blanks, so that process listings
 * show the program's name and port. argc, argv and envp are what main
 * received: the argument strings and then the environment strings lie one
 * after another in one area, as the system lays them out for a starting
 * program. When envp is not null the environment is first copied to new
 * memory and made the process environment (environ), so that the area may
 * also be overwritten where the environment strings were. Strings that do
 * not follow on from the ones before them end the area: nothing outside the
 * run of adjacent strings from argv[0] on is written. The SNMP port is
 * looked up first in any case. Returns 0, or -1 (having logged, and changed
 * neither the environment nor the area) when the environment cannot be
 * copied.
 */
VESK_API int SetUpEnviron(int argc, char **argv, char **envp);

VESK_END_DECLS

#endif /* VESK_GETPORT_H */
