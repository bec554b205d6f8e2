// quiet_netsnmp sets Net-SNMP's library up as a black-box codec: it reads no
// configuration, MIB or persistent files and prints nothing. Call it once,
// before the library's first use.

#ifndef VESK_INTEROP_NETSNMP_QUIET_H
#define VESK_INTEROP_NETSNMP_QUIET_H

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <stdlib.h>

/* Usable from C too (the benchmarks' C clients). */
static inline void netsnmp_quiet(void) {
  setenv("SNMPCONFPATH", "/nonexistent", 1);
  setenv("SNMP_PERSISTENT_DIR", "/nonexistent", 1);
  setenv("MIBS", "", 1);
  setenv("MIBDIRS", "/nonexistent", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  snmp_disable_log();
}

#ifdef __cplusplus
namespace interop::netsnmp {
inline void quiet_netsnmp() { netsnmp_quiet(); }
}  // namespace interop::netsnmp
#endif

#endif  // VESK_INTEROP_NETSNMP_QUIET_H
