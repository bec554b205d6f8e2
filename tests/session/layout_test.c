/* The session header from C11: member order and widths of the caller
 * records, the constants, and the two basetime objects of a program that
 * links both libraries. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

#include "support/c_check.h"
#include "veskmon.h"

/* These checks cost nothing at run time: sizeof does not evaluate its operand, so the null pointer
   is never dereferenced, and a mismatch stops the build. The message is pasted from the arguments,
   so WIDTH(SnmpConfig, port, 4) reports "SnmpConfig.port width". */
#define WIDTH(T, m, n) _Static_assert(sizeof(((T *)0)->m) == (n), #T "." #m " width")
/* Only the order is fixed, not the distance, so padding and pointer size may vary. Chaining
   neighbouring pairs orders a whole run of members, since a before b and b before c puts a before
   c. */
#define BEFORE(T, a, b) _Static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)
#define SAME(T, a, b) _Static_assert(offsetof(T, a) == offsetof(T, b), #T ": " #a " overlays " #b)

WIDTH(SnmpConfig, port, 4);
WIDTH(SnmpConfig, timeOut, 4);
BEFORE(SnmpConfig, MIBfname, clusterName);
BEFORE(SnmpConfig, clusterName, host);
BEFORE(SnmpConfig, host, trap_fifo_path);
BEFORE(SnmpConfig, trap_fifo_path, port);
BEFORE(SnmpConfig, port, timeOut);

WIDTH(Snmp_VarBind, instance, 4);
BEFORE(Snmp_VarBind, next, name);
BEFORE(Snmp_VarBind, name, instance);
BEFORE(Snmp_VarBind, instance, oid);
BEFORE(Snmp_VarBind, oid, value);
BEFORE(Snmp_VarBind, value, vb);

WIDTH(SnmpPdu, type, 2);
WIDTH(SnmpPdu, vb_count, 4);
WIDTH(SnmpPdu, request_id, 4);
WIDTH(SnmpPdu, error_status, 4);
WIDTH(SnmpPdu, error_index, 4);
WIDTH(SnmpPdu, generic_trap, 4);
WIDTH(SnmpPdu, specific_trap, 4);
WIDTH(SnmpPdu, trap_spare, 4);
BEFORE(SnmpPdu, type, vb_count);
BEFORE(SnmpPdu, vb_count, request_id);
BEFORE(SnmpPdu, request_id, error_status);
BEFORE(SnmpPdu, error_status, error_index);
BEFORE(SnmpPdu, error_index, vb_list);
/* Equal offsets and equal widths of 4 mean each pair is the same storage: writing generic_trap
   replaces request_id, so a record can hold only one of the two meanings at a time. */
SAME(SnmpPdu, request_id, generic_trap);
SAME(SnmpPdu, error_status, specific_trap);
SAME(SnmpPdu, error_index, trap_spare);

WIDTH(SnmpObjectInfo, attrA, 2);
WIDTH(SnmpObjectInfo, attrB, 2);
BEFORE(SnmpObjectInfo, name, oid);
BEFORE(SnmpObjectInfo, oid, attrA);
BEFORE(SnmpObjectInfo, attrA, attrB);

WIDTH(Snmp_LoopInfo, agent_fd, 4);
WIDTH(Snmp_LoopInfo, trap_fd, 4);
WIDTH(Snmp_LoopInfo, timeout_ms, 4);
WIDTH(Snmp_LoopInfo, attempt_ms, 4);
/* Here exact offsets are pinned: four 4-byte members at 0, 4, 8 and 12 fill all 16 bytes, which
   leaves no room for padding or a further member. */
_Static_assert(offsetof(Snmp_LoopInfo, agent_fd) == 0 && offsetof(Snmp_LoopInfo, trap_fd) == 4 &&
                   offsetof(Snmp_LoopInfo, timeout_ms) == 8 &&
                   offsetof(Snmp_LoopInfo, attempt_ms) == 12 && sizeof(Snmp_LoopInfo) == 16,
               "Snmp_LoopInfo layout");
_Static_assert(SNMP_LOOP_READ_MAX == 1024, "loop read bound");

_Static_assert(SNMP_SET_SYNC == 2 && SNMP_SET_ASYNC == 3 && SNMP_CLOSE_TRAP == 4, "commands");
_Static_assert(SNMP_ERR_NONE == 0 && SNMP_ERR_MEMORY == 3 && SNMP_ERR_INTERNAL == 8 &&
                   SNMP_ERR_NO_RESPONSE == 12 && SNMP_ERR_TRAP_SINK == 16 &&
                   SNMP_ERRLIST_SIZE == 17,
               "error codes");
/* sizeof needs the complete type, so the header must declare the full extents; a pointer in place
   of packet would fail the 8192 check. */
_Static_assert(sizeof fd == 4 && sizeof snmp_errno == 4 && sizeof Sin == 16 &&
                   sizeof packet == 8192 && sizeof imagename == 128 && sizeof fn_cluster_file == 256,
               "exported data");

static void handler(SnmpPdu *pdu) { Snmp_FreeSnmpPdu(pdu); }

int main(void) {
  /* The data's initial values and the calls, from C. */
  CHECK(fd == -1);
  /* Read before the calls below, because the failing ones leave their own code in snmp_errno. */
  CHECK(snmp_errno == 0);
  CHECK(seconds == 10);
  /* No session has been opened in this program, so registration must be refused. The && makes sure
     snmp_errno is read after the call. */
  CHECK(Snmp_SetTrapHandler(handler) == -1 && snmp_errno == SNMP_ERR_NOT_INITIALIZED);
  /* 5 is one past SNMP_CLOSE_TRAP, the highest command value pinned above. */
  CHECK(Snmp_Ioctl(5) == -1);
  Snmp_VarBind *list = NULL;
  CHECK(Snmp_MakeVarBindWithNull(&list, "sysDescr", -1) == -1 && snmp_errno == SNMP_ERR_PARTY);
  Snmp_FreeVarBindList(&list);
  CHECK(snmp_strerror(SNMP_ERR_TRAP_SINK)[0] == 'e');

  /* basetime: libvesk's (VESK_1) and libveskmon's own (VESKMON_1) are two
   * objects; this program's name binds to the one of the library linked
   * first. */
  uint32_t *vesk_basetime = dlvsym(RTLD_DEFAULT, "basetime", "VESK_1");
  int32_t *veskmon_basetime = dlvsym(RTLD_DEFAULT, "basetime", "VESKMON_1");
  CHECK(vesk_basetime != NULL);
  CHECK(veskmon_basetime != NULL);
  CHECK((void *)vesk_basetime != (void *)veskmon_basetime);
  CHECK((void *)&basetime == (void *)vesk_basetime || (void *)&basetime == (void *)veskmon_basetime);
  /* Both pointers are dereferenced inside, so a failed lookup skips the block. */
  if (vesk_basetime != NULL && veskmon_basetime != NULL) {
    CHECK(*vesk_basetime == 0 && *veskmon_basetime == 0);
    *veskmon_basetime = 7;
    /* Different values show separate storage: after 7 goes into one object the other still reads
       0, and after 9 goes into that one the first still reads 7. */
    CHECK(*vesk_basetime == 0);
    *vesk_basetime = 9;
    CHECK(*veskmon_basetime == 7);
  }
  return check_summary("session layout");
}
