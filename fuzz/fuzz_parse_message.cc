// Fuzz target: arbitrary bytes as a received message (ParseAuthentication
// then ParsePdu), as the PDU octets alone (ParsePdu), and as the input of
// every element parser, each from an exact-size heap copy so that the
// sanitizer's redzone starts right at end. Everything decoded is checked
// for the shape the decoder promises and released; a leak, a read outside
// the data or a broken promise stops the run.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Copy is an exact-size heap copy of the input.
struct Copy {
  std::unique_ptr<unsigned char[]> bytes;
  const unsigned char *begin;
  const unsigned char *end;
  Copy(const uint8_t *data, std::size_t size) : bytes(new unsigned char[size]) {
    if (size != 0) std::memcpy(bytes.get(), data, size);
    begin = bytes.get();
    end = begin + size;
  }
};

void check_string(const OctetString *os) {
  require(os != nullptr && os->octet_ptr != nullptr);
  require(os->length >= 0 && os->length <= OCTET_STRING_MAX_LENGTH);
}

void check_oid(const OID *oid) {
  require(oid != nullptr && oid->length >= 0 && oid->length <= OID_MAX_SUBIDS);
  require(oid->length == 0 || oid->oid_ptr != nullptr);
  uint32_t sum = 0;  // touches every sub-identifier
  for (int32_t i = 0; i < oid->length; ++i) sum += oid->oid_ptr[i];
  (void)sum;
}

void check_binding(const VarBind *vb) {
  check_oid(vb->name);
  require(vb->content_length == 0);
  require(vb->name_tlv_size >= 2 && vb->value_tlv_size >= 2);
  switch (vb->value.type) {
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE:
      check_string(vb->value.os_value);
      break;
    case OBJECT_ID_TYPE:
      check_oid(vb->value.oid_value);
      break;
    case NULL_TYPE:
      require(vb->value.ul_value == 0);
      break;
    case INTEGER_TYPE:
    case COUNTER_TYPE:
    case GAUGE_TYPE:
    case TIME_TICKS_TYPE:
      break;
    default:
      require(false);
  }
}

void check_pdu(const Pdu *pdu) {
  require(pdu->packlet == nullptr);
  if (pdu->type == TRAP_TYPE) {
    check_oid(pdu->enterprise);
    check_string(pdu->agent_addr);
  } else {
    require(pdu->type >= GET_REQUEST_TYPE && pdu->type <= SET_REQUEST_TYPE);
  }
  int32_t n = 0;
  const VarBind *last = nullptr;
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next, ++n) {
    check_binding(vb);
    last = vb;
  }
  require(pdu->vb_count == n && pdu->vb_tail == last);
}

void decode_pdu(const unsigned char *bytes, std::size_t size) {
  OctetString packlet{const_cast<unsigned char *>(bytes), static_cast<int32_t>(size)};
  Authentication auth{};
  auth.packlet = &packlet;
  Pdu *pdu = ParsePdu(&auth);
  if (pdu != nullptr) check_pdu(pdu);
  FreePdu(pdu);
}

void decode_message(const Copy &in) {
  const std::size_t size = static_cast<std::size_t>(in.end - in.begin);
  int32_t error_code = -1;
  Authentication *auth = ParseAuthentication(in.begin, static_cast<int32_t>(size), &error_code);
  require(error_code == 0 || (error_code == 10 && auth == nullptr));
  if (auth == nullptr) return;
  check_string(auth->community);
  require(auth->version == 0 && auth->pdu_offset > 0 &&
          static_cast<std::size_t>(auth->pdu_offset) <= size);
  if (auth->packlet != nullptr) {
    check_string(auth->packlet);
    require(static_cast<std::size_t>(auth->pdu_offset) + auth->packlet->length <= size);
    require(std::memcmp(auth->packlet->octet_ptr, in.begin + auth->pdu_offset,
                        static_cast<std::size_t>(auth->packlet->length)) == 0);
  }
  Pdu *pdu = ParsePdu(auth);
  FreeAuthentication(auth);  // the PDU shares nothing with the message
  if (pdu != nullptr) check_pdu(pdu);
  FreePdu(pdu);
}

// each_parser runs every element parser from the start of the input; each
// must leave its position inside the data.
void each_parser(const Copy &in) {
  const unsigned char *p;
  int16_t type;
  auto inside = [&] { require(p >= in.begin && p <= in.end); };

  p = in.begin;
  ParseType(&p, in.end);
  inside();
  p = in.begin;
  ParseLength(&p, in.end);
  inside();
  p = in.begin;
  ParseSequence(&p, in.end, &type);
  inside();
  p = in.begin;
  ParseNull(&p, in.end, &type);
  inside();
  p = in.begin;
  ParseUInt(&p, in.end, &type);
  inside();
  p = in.begin;
  ParseInt(&p, in.end, &type);
  inside();

  p = in.begin;
  OctetString *os = ParseOctetString(&p, in.end, &type);
  inside();
  if (os != nullptr) check_string(os);
  FreeOctetString(os);

  p = in.begin;
  OID *oid = ParseOID(&p, in.end);
  inside();
  if (oid != nullptr) check_oid(oid);
  FreeOID(oid);

  // Bindings one after another, as a list would hold them.
  p = in.begin;
  while (p < in.end) {
    VarBind *vb = ParseVarBind(&p, in.end);
    inside();
    if (vb == nullptr) break;
    check_binding(vb);
    require(vb->next == nullptr);
    FreeVarBind(vb);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  static const bool quiet = (vesk::fuzz::quiet_logger(), true);
  (void)quiet;
  if (size > INT32_MAX) return 0;
  const Copy in(data, size);
  decode_message(in);
  decode_pdu(in.begin, size);
  each_parser(in);
  return 0;
}
