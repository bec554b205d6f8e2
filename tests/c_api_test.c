/* A C11 program against the exported headers: builds, links and releases
 * records through the shared library and checks the records' layout. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "support/c_check.h"
#include "vesk.h"

/* Member order and widths of the records, as C sees them. */
#define WIDTH(T, m, n) _Static_assert(sizeof(((T *)0)->m) == (n), #T "." #m " width")
/* Only order is asserted, not exact offsets, so pointer width and padding may differ between
   platforms without failing the build. */
#define BEFORE(T, a, b) _Static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)
WIDTH(OctetString, length, 4);
BEFORE(OctetString, octet_ptr, length);
WIDTH(OID, length, 4);
WIDTH(OID, oid_ptr[0], 4);
/* The length comes first here but last in OctetString, so the two records can't be read through
   one another's layout. */
BEFORE(OID, length, oid_ptr);
WIDTH(ObjectSyntax, type, 2);
WIDTH(ObjectSyntax, sl_value, 4);
WIDTH(ObjectSyntax, ul_value, 4);
/* Storing one value member overwrites the others, so type must be checked before any of them is
   read. */
_Static_assert(offsetof(ObjectSyntax, sl_value) == offsetof(ObjectSyntax, oid_value) &&
                   offsetof(ObjectSyntax, ul_value) == offsetof(ObjectSyntax, os_value),
               "the value members share one word");
WIDTH(VarBind, content_length, 4);
WIDTH(VarBind, name_tlv_size, 2);
WIDTH(VarBind, value_tlv_size, 2);
BEFORE(VarBind, content_length, name);
BEFORE(VarBind, name, name_tlv_size);
BEFORE(VarBind, name_tlv_size, value);
BEFORE(VarBind, value, value_tlv_size);
BEFORE(VarBind, value_tlv_size, next);
WIDTH(Pdu, type, 2);
WIDTH(Pdu, vb_count, 4);
WIDTH(Pdu, request_id, 4);
WIDTH(Pdu, error_status, 4);
WIDTH(Pdu, error_index, 4);
WIDTH(Pdu, generic_trap, 4);
WIDTH(Pdu, specific_trap, 4);
WIDTH(Pdu, time_ticks, 4);
BEFORE(Pdu, packlet, type);
BEFORE(Pdu, type, vb_count);
BEFORE(Pdu, vb_count, request_id);
BEFORE(Pdu, request_id, error_status);
BEFORE(Pdu, error_status, error_index);
BEFORE(Pdu, enterprise, agent_addr);
BEFORE(Pdu, agent_addr, generic_trap);
BEFORE(Pdu, generic_trap, specific_trap);
BEFORE(Pdu, specific_trap, time_ticks);
BEFORE(Pdu, time_ticks, vb_list);
BEFORE(Pdu, vb_list, vb_tail);
/* Writing enterprise clobbers request_id, so type decides which set of fields may be read or
   released. That is also why no order is asserted between error_index and enterprise. */
_Static_assert(offsetof(Pdu, request_id) == offsetof(Pdu, enterprise),
               "the request and trap layouts overlay each other");
WIDTH(Authentication, version, 4);
WIDTH(Authentication, pdu_offset, 4);
BEFORE(Authentication, version, community);
BEFORE(Authentication, community, packlet);
BEFORE(Authentication, packlet, pdu_offset);
_Static_assert(offsetof(MibObject, oid) == 0, "MibObject: oid first");
WIDTH(MibObject, type, 1);


int main(void) {
  static const uint32_t sys_descr[] = {1, 3, 6, 1, 2, 1, 1, 1};
  static const uint32_t zero[] = {0};
  OID *object = MakeOID(sys_descr, 8);
  OID *instance = MakeOID(zero, 1);
  CHECK(object != NULL && instance != NULL);

  /* -129 is just below the one-octet range of -128 to 127, so it encodes as FF 7F: two content
     octets plus two of header give the value size 4. The nine-part name packs 1.3 into one octet,
     so 8 + 2 gives 10. */
  int32_t number = -129;
  VarBind *vb = MakeVarBindWithValue(object, instance, INTEGER_TYPE, &number);
  CHECK(vb != NULL);
  CHECK(vb->name->length == 9 && vb->name->oid_ptr[8] == 0);
  CHECK(vb->value.type == INTEGER_TYPE && vb->value.sl_value == -129);
  CHECK(vb->name_tlv_size == 10 && vb->value_tlv_size == 4);

  OctetString *text = MakeOctetString((const unsigned char *)"abc", 3);
  /* With no instance the name keeps eight parts and takes 7 + 2 = 9 octets; the value takes 3 + 2
     = 5. */
  VarBind *svb = MakeVarBindWithValue(object, NULL, OCTET_STRING_TYPE, text);
  CHECK(svb != NULL && svb->value.os_value == text && svb->value_tlv_size == 5);

  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 7, 0, 0, NULL, NULL, 0, 0, 0);
  CHECK(pdu != NULL && pdu->request_id == 7);
  CHECK(LinkVarBind(pdu, vb) == 0 && LinkVarBind(pdu, svb) == 0);
  /* Linking appends at the tail and leaves vb_count at 0, so the count can't be used to walk a
     list built this way. */
  CHECK(pdu->vb_list == vb && vb->next == svb && pdu->vb_tail == svb && pdu->vb_count == 0);
  /* Each binding holds 14 octets (10 + 4 and 9 + 5) behind a two-octet header, 32 in total. */
  CHECK(FindLenVarBind(pdu->vb_list) == 2 + 14 + 2 + 14);

  OctetString *community = MakeOctetString((const unsigned char *)"public", 6);
  Authentication *auth = MakeAuthentication(community);
  CHECK(auth != NULL && auth->version == 0 && auth->community == community);

  /* The message and the PDU are released separately. The strings and bindings are reached through
     them and get no release of their own, while object and instance stay with the caller. */
  FreeAuthentication(auth);
  FreePdu(pdu);
  FreeOID(object);
  FreeOID(instance);
  FreeOctetString(NULL);
  FreeVarBindList(NULL);

  return check_summary("C API");
}
