// Round trip: a message that the decoder accepts is encoded again from the
// decoded records, the encoding is decoded once more, and both decodings
// must hold the same message, field by field and binding by binding. The
// second encoding must also be byte for byte the first: what the encoder
// writes is its own canonical form. Any difference aborts.
//
// The decoder accepts forms that the encoder does not write (long-form
// lengths, leading zero octets, bindings past the PDU's announced length,
// other tags for the version and community), so the records are compared,
// never the input bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

[[noreturn]] void mismatch(const char *what) {
  std::fprintf(stderr, "round trip mismatch: %s\n", what);
  std::abort();
}

void expect(bool ok, const char *what) {
  if (!ok) mismatch(what);
}

bool same_oid(const OID *a, const OID *b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->length != b->length) return false;
  return a->length == 0 ||
         std::memcmp(a->oid_ptr, b->oid_ptr, static_cast<size_t>(a->length) * 4) == 0;
}

bool same_string(const OctetString *a, const OctetString *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->length == b->length &&
         std::memcmp(a->octet_ptr, b->octet_ptr, static_cast<size_t>(a->length)) == 0;
}

bool has_empty_oid(const OID *oid) { return oid != nullptr && oid->length == 0; }

// An identifier without sub-identifiers has no encoding of its own; the
// encoder's handling of it is its documented choice, not a round-trip
// property.
bool holds_empty_oid(const Pdu *pdu) {
  if (pdu->type == TRAP_TYPE && has_empty_oid(pdu->enterprise)) return true;
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next) {
    if (has_empty_oid(vb->name)) return true;
    if (vb->value.type == OBJECT_ID_TYPE && has_empty_oid(vb->value.oid_value)) return true;
  }
  return false;
}

void compare_pdus(const Pdu *a, const Pdu *b) {
  expect(a->type == b->type, "PDU type");
  expect(a->vb_count == b->vb_count, "vb_count");
  if (a->type == TRAP_TYPE) {
    expect(same_oid(a->enterprise, b->enterprise), "enterprise");
    expect(same_string(a->agent_addr, b->agent_addr), "agent_addr");
    expect(a->generic_trap == b->generic_trap, "generic_trap");
    expect(a->specific_trap == b->specific_trap, "specific_trap");
    expect(a->time_ticks == b->time_ticks, "time_ticks");
  } else {
    expect(a->request_id == b->request_id, "request_id");
    expect(a->error_status == b->error_status, "error_status");
    expect(a->error_index == b->error_index, "error_index");
  }
  const VarBind *x = a->vb_list, *y = b->vb_list;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    expect(same_oid(x->name, y->name), "binding name");
    expect(x->value.type == y->value.type, "binding value type");
    // The first PDU's sizes were recomputed before encoding; the second's
    // are what its encoding took, so they must agree.
    expect(x->name_tlv_size == y->name_tlv_size, "name_tlv_size");
    expect(x->value_tlv_size == y->value_tlv_size, "value_tlv_size");
    switch (x->value.type) {
      case INTEGER_TYPE:
        expect(x->value.sl_value == y->value.sl_value, "INTEGER value");
        break;
      case COUNTER_TYPE:
      case GAUGE_TYPE:
      case TIME_TICKS_TYPE:
        expect(x->value.ul_value == y->value.ul_value, "unsigned value");
        break;
      case OCTET_STRING_TYPE:
      case IP_ADDRESS_TYPE:
      case OPAQUE_TYPE:
        expect(same_string(x->value.os_value, y->value.os_value), "string value");
        break;
      case OBJECT_ID_TYPE:
        expect(same_oid(x->value.oid_value, y->value.oid_value), "OBJECT IDENTIFIER value");
        break;
      case NULL_TYPE:
        expect(x->value.ul_value == 0 && y->value.ul_value == 0, "NULL value word");
        break;
      default:
        mismatch("decoded binding of a type outside the value-type table");
    }
  }
  expect(x == nullptr && y == nullptr, "number of bindings");
}

struct Decoded {
  Authentication *auth = nullptr;
  Pdu *pdu = nullptr;
  ~Decoded() {
    FreePdu(pdu);
    FreeAuthentication(auth);
  }
};

bool decode(const unsigned char *data, size_t size, Decoded *out) {
  int32_t error_code = -1;
  out->auth = ParseAuthentication(data, static_cast<int32_t>(size), &error_code);
  if (out->auth == nullptr) {
    expect(error_code == 0 || error_code == 10, "error_code");
    return false;
  }
  expect(error_code == 0 && out->auth->version == 0, "version of an accepted message");
  out->pdu = ParsePdu(out->auth);
  return out->pdu != nullptr;
}

// encode writes pdu as a whole message with community; returns the message
// record (null when the encoder refused the PDU).
Authentication *encode(Pdu *pdu, const OctetString *community) {
  FreeOctetString(pdu->packlet);
  pdu->packlet = nullptr;
  const int32_t count = pdu->vb_count;
  pdu->vb_count = 0;
  const int built = BuildPdu(pdu);
  if (built != 0) {
    expect(pdu->packlet == nullptr, "packlet left after a refused BuildPdu");
    pdu->vb_count = count;
    return nullptr;
  }
  expect(pdu->vb_count == count, "vb_count after BuildPdu");
  pdu->vb_count = count;
  Authentication *auth = MakeAuthentication(CloneOctetString(community));
  if (auth == nullptr) mismatch("MakeAuthentication refused a decoded community");
  if (BuildAuthentication(auth, pdu) != 0) mismatch("BuildAuthentication refused an encoded PDU");
  return auth;
}

bool same_bytes(const Authentication *a, const Authentication *b) {
  return same_string(a->packlet, b->packlet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = (vesk::fuzz::quiet_logger(), true);
  (void)quiet;
  if (size > 0x7FFFFFFF) return 0;

  Decoded first;
  if (!decode(data, size, &first)) return 0;
  const bool empty_oid = holds_empty_oid(first.pdu);

  // The decoded records as they are: their cached sizes are those of the
  // input's forms, which the encoder may refuse; whatever it writes must be
  // what it writes once the sizes are recomputed.
  Authentication *stale = encode(first.pdu, first.auth->community);

  NormalizeVarBindListLengths(first.pdu->vb_list);
  Authentication *once = encode(first.pdu, first.auth->community);
  if (once == nullptr) {
    FreeAuthentication(stale);
    // The one documented refusal of a decoded record.
    expect(empty_oid, "encoder refused a decoded PDU");
    return 0;
  }
  if (stale != nullptr) expect(same_bytes(stale, once), "encoding with the decoded sizes");
  FreeAuthentication(stale);

  Decoded second;
  if (!decode(once->packlet->octet_ptr, static_cast<size_t>(once->packlet->length), &second)) {
    // A PDU may grow when encoded canonically (an empty INTEGER becomes one
    // octet) past what a received message may carry.
    expect(first.pdu->packlet->length > OCTET_STRING_MAX_LENGTH, "re-encoded message not decoded");
    FreeAuthentication(once);
    return 0;
  }
  expect(same_string(second.auth->community, first.auth->community), "community");
  if (!empty_oid) compare_pdus(first.pdu, second.pdu);

  Authentication *twice = encode(second.pdu, second.auth->community);
  expect(twice != nullptr, "encoder refused its own decoded encoding");
  expect(same_bytes(once, twice), "second encoding differs from the first");
  FreeAuthentication(twice);
  FreeAuthentication(once);
  return 0;
}
