/*
 * veskmon_example.c - libveskmon in a few calls. It forms sysDescr.0 from
 * the library's table of object names and prints it; then, on a host whose
 * platform is configured (ORVETC and TARQ_HOSTNAME set), it opens the
 * session to the agent, reads sysDescr.0 and prints the agent's answer.
 *
 *   cc veskmon_example.c $(pkg-config --cflags --libs veskmon)
 *   ./a.out [community]          (default community: harvel)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <veskmon.h>

/* print_oid prints the identifier in dotted form. */
static void print_oid(const OID *oid) {
  for (int32_t i = 0; i < oid->length; ++i) printf("%s%u", i == 0 ? "" : ".", oid->oid_ptr[i]);
}

/* get_sys_descr asks the agent for sysDescr.0 and prints the answer. */
static int get_sys_descr(char *community) {
  SnmpConfig config = {NULL, community, NULL, NULL, 0, 0};
  int32_t descriptors[2] = {-1, -1};
  if (Snmp_Open(&config, descriptors) != 0) {
    fprintf(stderr, "veskmon_example: cannot open the session: %s\n", snmp_strerror(snmp_errno));
    return 1;
  }
  Snmp_VarBind *list = NULL;
  SnmpPdu *response = NULL;
  int32_t request_id = -1;
  int status = 1;
  if (Snmp_MakeVarBindWithNull(&list, STsysDescr, 0) != 0 ||
      Snmp_Get(list, SNMP_WAIT_FLAG, &request_id, &response) != 0 || response == NULL) {
    fprintf(stderr, "veskmon_example: no answer: %s\n", snmp_strerror(snmp_errno));
  } else if (response->error_status != 0 || response->vb_list == NULL ||
             response->vb_list->value->type != OCTET_STRING_TYPE) {
    fprintf(stderr, "veskmon_example: the agent answered error %d\n", response->error_status);
  } else {
    const OctetString *text = response->vb_list->value->os_value;
    printf("%s.0 = \"%.*s\"\n", STsysDescr, text->length, (const char *)text->octet_ptr);
    status = 0;
  }
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  Snmp_Close();
  return status;
}

int main(int argc, char **argv) {
  /* The table's arrays carry no instance: sysDescr.0 is its arcs and 0. */
  const int32_t arcs = (int32_t)(sizeof IDsysDescr / sizeof IDsysDescr[0]);
  uint32_t sids[OID_MAX_SUBIDS];
  memcpy(sids, IDsysDescr, sizeof IDsysDescr);
  sids[arcs] = 0;
  OID *oid = MakeOID(sids, arcs + 1);
  if (oid == NULL) return 1;
  printf("%s.0 is ", STsysDescr);
  print_oid(oid);
  printf("\n");
  FreeOID(oid);

  if (getenv("ORVETC") == NULL || getenv("TARQ_HOSTNAME") == NULL) {
    printf("ORVETC or TARQ_HOSTNAME not set: no agent to ask\n");
    return 0;
  }
  return get_sys_descr(argc > 1 ? argv[1] : "harvel");
}
