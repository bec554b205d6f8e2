/* A C11 program against the exported headers: builds, links and releases
 * records through the shared library and checks the records' layout. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vesk.h"

_Static_assert(sizeof(((ObjectSyntax *)0)->type) == 2, "ObjectSyntax.type is 16 bits");
_Static_assert(offsetof(OctetString, octet_ptr) == 0, "OctetString: pointer first");
_Static_assert(offsetof(OID, length) == 0, "OID: count first");
_Static_assert(offsetof(Pdu, request_id) == offsetof(Pdu, enterprise),
               "request_id overlays enterprise");
_Static_assert(offsetof(VarBind, content_length) == 0, "VarBind: content_length first");
_Static_assert(offsetof(Authentication, version) == 0, "Authentication: version first");

static int failures;

#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) {                                           \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                            \
    }                                                        \
  } while (0)

int main(void) {
  static const uint32_t sys_descr[] = {1, 3, 6, 1, 2, 1, 1, 1};
  static const uint32_t zero[] = {0};
  OID *object = MakeOID(sys_descr, 8);
  OID *instance = MakeOID(zero, 1);
  CHECK(object != NULL && instance != NULL);

  int32_t number = -129;
  VarBind *vb = MakeVarBindWithValue(object, instance, INTEGER_TYPE, &number);
  CHECK(vb != NULL);
  CHECK(vb->name->length == 9 && vb->name->oid_ptr[8] == 0);
  CHECK(vb->value.type == INTEGER_TYPE && vb->value.sl_value == -129);
  CHECK(vb->name_tlv_size == 10 && vb->value_tlv_size == 4);

  OctetString *text = MakeOctetString((const unsigned char *)"abc", 3);
  VarBind *svb = MakeVarBindWithValue(object, NULL, OCTET_STRING_TYPE, text);
  CHECK(svb != NULL && svb->value.os_value == text && svb->value_tlv_size == 5);

  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 7, 0, 0, NULL, NULL, 0, 0, 0);
  CHECK(pdu != NULL && pdu->request_id == 7);
  CHECK(LinkVarBind(pdu, vb) == 0 && LinkVarBind(pdu, svb) == 0);
  CHECK(pdu->vb_list == vb && vb->next == svb && pdu->vb_tail == svb && pdu->vb_count == 0);
  CHECK(FindLenVarBind(pdu->vb_list) == 2 + 14 + 2 + 14);

  OctetString *community = MakeOctetString((const unsigned char *)"public", 6);
  Authentication *auth = MakeAuthentication(community);
  CHECK(auth != NULL && auth->version == 0 && auth->community == community);

  FreeAuthentication(auth);
  FreePdu(pdu);
  FreeOID(object);
  FreeOID(instance);
  FreeOctetString(NULL);
  FreeVarBindList(NULL);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("C API: all checks passed");
  return 0;
}
