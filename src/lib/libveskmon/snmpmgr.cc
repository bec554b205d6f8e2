// The manager session library (module snmpmgr): first stubs, so that the
// declarations link; the working code follows.
#include <cstdint>

#include "veskmon/session.h"

extern "C" {

int32_t fd = -1;

const char *snmp_strerror(int32_t code) {
  return code >= 0 && code < SNMP_ERRLIST_SIZE ? snmp_errlist[code] : "unknown";
}
int Snmp_Open(SnmpConfig *, int32_t *) { return -1; }
void Snmp_Close(void) {}
int Snmp_Get(Snmp_VarBind *, int, int32_t *, SnmpPdu **) { return -1; }
int Snmp_GetNext(Snmp_VarBind *, int, int32_t *, SnmpPdu **) { return -1; }
int Snmp_Set(Snmp_VarBind *, int, int32_t *, SnmpPdu **) { return -1; }
int Snmp_GetResponse(int, int32_t *, SnmpPdu **) { return -1; }
int Snmp_SetTrapHandler(SnmpTrapHandler) { return -1; }
int Snmp_Ioctl(int32_t) { return -1; }
int Snmp_Receive(int32_t, SnmpPdu **) { return -1; }
int Snmp_MakeVarBindWithValue(Snmp_VarBind **, const char *, int32_t, int32_t, void *) {
  return -1;
}
int Snmp_MakeVarBindWithNull(Snmp_VarBind **, const char *, int32_t) { return -1; }
void Snmp_FreeVarBindList(Snmp_VarBind **) {}
void Snmp_FreeSnmpPdu(SnmpPdu *) {}
SnmpObjectInfo *Snmp_GetObjectInfo(const char *) { return nullptr; }

}  // extern "C"
