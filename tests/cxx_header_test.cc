// The exported headers as a C++ caller sees them: they compile without a
// warning under -Wall -Wextra -Wpedantic -Werror (built for C++11 and for
// C++20), the records have the layout the C test checks, and a PDU built
// and encoded through the shared library reads back through the members.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "support/c_check.h"
#include "vesk.h"

// Layout checks made at compile time come first: a changed field width, order or overlay in the
// headers stops the build before anything runs. main then makes a GET request for one object, has
// it encoded, and compares the bytes with a message worked out by hand. It ends by reading the
// same PDU through its members, so layout and library must agree.
#define WIDTH(T, m, n) static_assert(sizeof(((T *)nullptr)->m) == (n), #T "." #m " width")
// The comparison is strict, so two members that share an offset fail as well as two in the wrong
// order.
#define BEFORE(T, a, b) static_assert(offsetof(T, a) < offsetof(T, b), #T ": " #a " before " #b)

static_assert(std::is_standard_layout<Pdu>::value && std::is_trivial<Pdu>::value,
              "Pdu is a plain C record");
static_assert(std::is_standard_layout<VarBind>::value && std::is_trivial<VarBind>::value,
              "VarBind is a plain C record");
WIDTH(OctetString, length, 4);
WIDTH(OID, oid_ptr[0], 4);
WIDTH(ObjectSyntax, type, 2);
static_assert(offsetof(ObjectSyntax, sl_value) == offsetof(ObjectSyntax, oid_value),
              "the value members share one word");
WIDTH(VarBind, name_tlv_size, 2);
WIDTH(VarBind, value_tlv_size, 2);
BEFORE(VarBind, content_length, name);
BEFORE(VarBind, name_tlv_size, value);
BEFORE(VarBind, value_tlv_size, next);
WIDTH(Pdu, type, 2);
WIDTH(Pdu, vb_count, 4);
WIDTH(Pdu, time_ticks, 4);
BEFORE(Pdu, packlet, type);
BEFORE(Pdu, vb_count, request_id);
BEFORE(Pdu, request_id, error_status);
BEFORE(Pdu, error_status, error_index);
BEFORE(Pdu, enterprise, agent_addr);
BEFORE(Pdu, specific_trap, time_ticks);
BEFORE(Pdu, time_ticks, vb_list);
BEFORE(Pdu, vb_list, vb_tail);
// Because the two layouts share storage, writing a trap's enterprise also changes request_id; only
// the members that suit the PDU's type may be read.
static_assert(offsetof(Pdu, request_id) == offsetof(Pdu, enterprise),
              "the request and trap layouts overlay each other");
BEFORE(Authentication, community, packlet);
WIDTH(MibObject, type, 1);

int main() {
  static const uint32_t sys_descr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
  OID *name = MakeOID(sys_descr, 9);
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 12345, 0, 0, nullptr, nullptr, 0, 0, 0);
  CHECK(name != nullptr && pdu != nullptr);
  CHECK(LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr)) == 0);
  CHECK(BuildPdu(pdu) == 0);
  // 0x1A is 26: four bytes for request id 12345 (0x3039), three each for the two zero error
  // fields, and sixteen for the list. The nine identifier parts take eight bytes, since 1 and 3
  // merge into 1 * 40 + 3 = 0x2B.
  static const unsigned char want[] = {0xA0, 0x1A, 0x02, 0x02, 0x30, 0x39, 0x02, 0x01, 0x00, 0x02,
                                       0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06,
                                       0x01, 0x02, 0x01, 0x01, 0x01, 0x00, 0x05, 0x00};
  CHECK(pdu->packlet != nullptr && pdu->packlet->length == static_cast<int32_t>(sizeof want));
  CHECK(pdu->packlet != nullptr && std::memcmp(pdu->packlet->octet_ptr, want, sizeof want) == 0);
  CHECK(pdu->request_id == 12345 && pdu->vb_count == 1);
  // Twelve is the ten bytes of the encoded name plus the two of the null value, without the
  // varbind's own two-byte header.
  CHECK(pdu->vb_list->content_length == 12);
  FreePdu(pdu);
  FreeOID(name);
  return check_summary("C++ API");
}
