// The PDU decoder: element parsers over a read position and an end, and
// ParsePdu, which drives them over the PDU octets of a parsed message.
//
// The rules are deliberately lenient where peers rely on it: a binding's
// and the PDU's announced lengths are not used (the bindings run to the end
// of the data), long-form lengths may carry needless leading octets, and
// integer contents need not be minimal. What is never relaxed: no octet at
// or beyond end is read, every length is compared as an unsigned count, and
// a failed parser releases everything it allocated.

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/decode.h"
#include "internal/diag.h"
#include "internal/owned.h"
#include "internal/strings.h"
#include "internal/tags.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

constexpr char kModule[] = "prse_pkt";

using vesk::Owned;
using vesk::decode::Reader;

// The identifier octets the decoder knows: the value types, SEQUENCE and
// the PDU types. Every other octet is refused by ParseType.
constexpr std::array<unsigned char, 15> kTags = {
    INTEGER_TYPE,     OCTET_STRING_TYPE,     NULL_TYPE,         OBJECT_ID_TYPE,   SEQUENCE_TYPE,
    IP_ADDRESS_TYPE,  COUNTER_TYPE,          GAUGE_TYPE,        TIME_TICKS_TYPE,  OPAQUE_TYPE,
    GET_REQUEST_TYPE, GET_NEXT_REQUEST_TYPE, GET_RESPONSE_TYPE, SET_REQUEST_TYPE, TRAP_TYPE};

constexpr std::array<bool, 256> make_known() {
  std::array<bool, 256> known{};
  for (unsigned char tag : kTags) known[tag] = true;
  return known;
}
constexpr std::array<bool, 256> kKnown = make_known();

constexpr int count_known() {
  int n = 0;
  for (bool k : kKnown) n += k ? 1 : 0;
  return n;
}
static_assert(count_known() == static_cast<int>(kTags.size()), "tags are unique");
static_assert(kKnown[0x44] && kKnown[0xA4] && !kKnown[0x45] && !kKnown[0xA5] && !kKnown[0x01]);

// VESK_LOG_COLD logs as VESK_LOG does, from a function of its own that is
// kept out of the parsers' straight-line code, so that the parsers stay
// small enough to inline into ParsePdu.
// clang-format off
#define VESK_LOG_COLD(...) [&]() __attribute__((cold, noinline)) { VESK_LOG(__VA_ARGS__); }()
// clang-format on

// The element readers are inlined into every caller, ParsePdu's loop above
// all, so that the read position stays in a register; their diagnostics
// are out of line (VESK_LOG_COLD).
#define VESK_READER inline __attribute__((always_inline))

// zeroed returns a record with every member zero or null, or null; the
// clearing is inlined for the record's fixed size.
template <class T>
VESK_READER T *zeroed() {
  T *t = static_cast<T *>(vesk::allocate(sizeof(T)));
  if (t != nullptr) std::memset(static_cast<void *>(t), 0, sizeof(T));
  return t;
}

// Longest identifier contents the decoder takes.
constexpr std::uint32_t kMaxOidContent = 128;

// count is a length as the unsigned count it stands for.
inline std::uint32_t count(std::int32_t length) { return static_cast<std::uint32_t>(length); }

// TypeOut is where a shim lets a parser store its tag: the caller's
// variable, or a scratch one when the caller gave none.
struct TypeOut {
  std::int16_t scratch = -1;
  std::int16_t *to;
  explicit TypeOut(std::int16_t *type) : to(type != nullptr ? type : &scratch) {}
};

// Shim runs a parser on the caller's position and hands the position back,
// where the parser left it, whatever the outcome. A null cursor or
// position, and a position at or beyond end, are read as empty data.
class Shim {
 public:
  Shim(const unsigned char **cursor, const unsigned char *end)
      : cursor_(cursor), r_{empty_at(cursor != nullptr ? *cursor : nullptr, end)} {}
  ~Shim() {
    if (cursor_ != nullptr) *cursor_ = r_.p;
  }
  Shim(const Shim &) = delete;
  Shim &operator=(const Shim &) = delete;
  Reader &reader() { return r_; }

 private:
  static Reader empty_at(const unsigned char *p, const unsigned char *end) {
    if (p == nullptr || end == nullptr || p >= end) return Reader{p, p};
    return Reader{p, end};
  }

  const unsigned char **cursor_;
  Reader r_;
};

VESK_READER int read_type(Reader &r) {
  if (r.left() == 0) {
    VESK_LOG_COLD(4, "ParseType, past end of packet.\n");
    return -1;
  }
  const unsigned char tag = *r.p++;
  if (!kKnown[tag]) {
    VESK_LOG_COLD(4, "no such type in ParseType (%d) (0x%x)\n", tag, static_cast<unsigned>(tag));
    return -1;
  }
  return tag;
}

VESK_READER std::int32_t read_length(Reader &r) {
  if (r.left() == 0) {
    VESK_LOG_COLD(4, "ParseLength, past end of packet.\n");
    return -1;
  }
  const unsigned char first = *r.p++;
  if (first < 0x80) return first;
  const unsigned lenlen = first & 0x7Fu;
  if (lenlen == 0 || lenlen > 4) {
    VESK_LOG_COLD(7, "ParseLength: lenlen invalid: (%d).\n", static_cast<int>(lenlen));
    return -1;
  }
  if (!r.fits(lenlen)) {
    VESK_LOG_COLD(4, "ParseLength, past end of packet.\n");
    return -1;
  }
  std::uint32_t len = 0;
  for (unsigned i = 0; i < lenlen; ++i) len = (len << 8) | *r.p++;
  // FF FF FF FF reads as -1, the failure value; any other four-octet length
  // of 2^31 or more comes back negative and is taken as an unsigned count
  // by every caller.
  return static_cast<std::int32_t>(len);
}

// read_expected is read_type for a caller that expects tag, a known one:
// the usual case needs no look at the table.
VESK_READER int read_expected(Reader &r, int tag) {
  if (__builtin_expect(r.left() != 0 && *r.p == tag, true)) {
    ++r.p;
    return tag;
  }
  return read_type(r);
}

VESK_READER std::int32_t read_sequence(Reader &r, std::int16_t *type) {
  const int tag = read_expected(r, SEQUENCE_TYPE);
  *type = static_cast<std::int16_t>(tag);
  if (tag != SEQUENCE_TYPE) {
    VESK_LOG_COLD(7, "ParseSequence, Unexpected type: %x\n", static_cast<unsigned>(tag));
    *type = -1;
    return -1;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParseSequence, length error.\n");
    return -1;
  }
  return len;
}

VESK_READER int read_null(Reader &r, std::int16_t *type) {
  const int tag = read_type(r);
  *type = static_cast<std::int16_t>(tag);
  if (tag != NULL_TYPE) {
    VESK_LOG_COLD(7, "ParseNull, Unexpected type: %x\n", static_cast<unsigned>(tag));
    *type = -1;
    return -1;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParseNull, length error.\n");
    return -1;
  }
  if (len != 0) {
    VESK_LOG_COLD(7, "ParseNull, length nonzero.\n");
    return -1;
  }
  return 0;
}

VESK_READER std::uint32_t read_uint(Reader &r, std::int16_t *type) {
  const int tag = read_type(r);
  *type = static_cast<std::int16_t>(tag);
  if (tag == -1) {
    VESK_LOG_COLD(7, "ParseUInt, type error.\n");
    return 0;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParseUInt, length error.\n");
    *type = -1;
    return 0;
  }
  const std::uint32_t n = count(len);
  // Five octets only as 0x00 and the four octets of the value.
  if (n > 5 || (n == 5 && r.left() != 0 && *r.p != 0x00)) {
    VESK_LOG_COLD(7, "ParseUInt, length error: %ld\n", static_cast<long>(n));
    *type = -1;
    return 0;
  }
  if (!r.fits(n)) {
    VESK_LOG_COLD(4, "ParseUInt, past end of packet.\n");
    *type = -1;
    return 0;
  }
  const unsigned char *q = r.p;
  r.p += n;
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < n; ++i) value = (value << 8) | q[i];
  return value;
}

VESK_READER std::int32_t read_int(Reader &r, std::int16_t *type) {
  const int tag = read_type(r);
  *type = static_cast<std::int16_t>(tag);
  if (tag == -1) {
    VESK_LOG_COLD(7, "parsed_signedinteger, type error.\n");
    return 0;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParseInt, length error.\n");
    *type = -1;
    return 0;
  }
  const std::uint32_t n = count(len);
  if (n > 4) {
    VESK_LOG_COLD(7, "parsed_signedinteger, length error: %ld\n", static_cast<long>(n));
    *type = -1;
    return 0;
  }
  if (!r.fits(n)) {
    VESK_LOG_COLD(4, "ParseInt, past end of packet.\n");
    *type = -1;
    return 0;
  }
  if (n == 0) return 0;
  // Two's complement in an unsigned accumulator: the first octet sign-
  // extended, so that the shifts never shift a negative value.
  const unsigned char *q = r.p;
  r.p += n;
  const auto lead = static_cast<std::int32_t>(static_cast<signed char>(q[0]));
  std::uint32_t value = static_cast<std::uint32_t>(lead);
  for (std::uint32_t i = 1; i < n; ++i) value = (value << 8) | q[i];
  return static_cast<std::int32_t>(value);
}

VESK_READER OctetString *read_string(Reader &r, std::int16_t *type) {
  const int tag = read_type(r);
  *type = static_cast<std::int16_t>(tag);
  if (tag == -1) {
    VESK_LOG_COLD(7, "ParseOctetString, type error.\n");
    return nullptr;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParseOctetString, length error.\n");
    return nullptr;
  }
  if (!r.fits(count(len))) {
    VESK_LOG_COLD(4, "ParseOctetString, past end of packet.\n");
    *type = -1;
    return nullptr;
  }
  OctetString *os = vesk::new_octet_string(r.p, len);
  if (os == nullptr) {
    VESK_LOG_COLD(7, "ParseOctetString, os_ptr\n");
    *type = -1;
    return nullptr;
  }
  r.p += count(len);
  return os;
}

VESK_READER OID *read_oid(Reader &r) {
  const int tag = read_expected(r, OBJECT_ID_TYPE);
  if (tag == -1) {
    VESK_LOG_COLD(3, "ParseOID, type error.\n");
    return nullptr;
  }
  if (tag != OBJECT_ID_TYPE) {
    VESK_LOG_COLD(3, "ParseOID, type %x not OBJECT_ID_TYPE\n", static_cast<unsigned>(tag));
    return nullptr;
  }
  const std::int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(3, "ParseOID, length error %d\n", len);
    return nullptr;
  }
  if (len != 0) {
    if (r.left() == 0) {
      VESK_LOG_COLD(4, "ParseOID, past end of packet.\n");
      return nullptr;
    }
    if ((*r.p & 0x80u) != 0) {
      VESK_LOG_COLD(3, "ParseOID, more bit set in first subidentifier.\n");
      return nullptr;
    }
  }
  Owned<OID> oid(zeroed<OID>());
  if (!oid) {
    VESK_LOG_COLD(4, "ParseOID, oid_ptr malloc %s\n", vesk::errtext());
    return nullptr;
  }
  if (len == 0) return oid.release();  // the empty identifier, without an array
  const std::uint32_t n = count(len);
  if (n > kMaxOidContent) {
    VESK_LOG_COLD(3, "ParseOID, length error %d\n", len);
    return nullptr;
  }
  // The first octet yields two sub-identifiers and every further octet at
  // most one, so n + 2 is room for any contents.
  std::uint32_t *sids = vesk::make_array<std::uint32_t>(n + 2);
  if (sids == nullptr) {
    VESK_LOG_COLD(4, "ParseOID, oid_ptr malloc %s\n", vesk::errtext());
    return nullptr;
  }
  oid->oid_ptr = sids;

  const unsigned first = *r.p++;
  sids[0] = first / 40;
  sids[1] = first % 40;
  if (n == 1) {
    oid->length = 2;
    return oid.release();
  }
  if (r.left() == 0) {
    VESK_LOG_COLD(4, "ParseOID, past end of packet.\n");
    return nullptr;
  }
  // The octets after the first that lie before end; running out of data
  // before the contents end is refused once those have been read, as an
  // octet-by-octet check would.
  const std::uint32_t want = n - 1;
  const std::uint32_t have = r.fits(want) ? want : static_cast<std::uint32_t>(r.left());
  const unsigned char *q = r.p;
  const unsigned char *const stop = q + have;
  std::uint32_t *out = sids + 2;
  while (q != stop) {
    const unsigned char lead = *q++;  // first octet of this sub-identifier
    if (lead < 0x80) {                // the usual sub-identifier of one octet
      *out++ = lead;
      continue;
    }
    std::uint32_t value = lead & 0x7Fu;
    unsigned continued = 1;  // octets with bit 7 set in this sub-identifier
    for (;;) {
      if (q == stop) goto contents_read;  // an incomplete last one is dropped
      const unsigned char octet = *q++;
      value = (value << 7) | (octet & 0x7Fu);  // kept in 32 bits: higher bits drop
      if ((octet & 0x80u) == 0) break;
      ++continued;
      // A fifth continuation octet is taken only after a lead of 0x80 to
      // 0x8F; a sixth never.
      if (continued > 5 || (continued == 5 && (lead & 0x70u) != 0)) {
        r.p = q;
        VESK_LOG_COLD(4, "ParseOID, sid value too big.\n");
        return nullptr;
      }
    }
    *out++ = value;
  }
contents_read:
  r.p = q;
  const auto subids = static_cast<std::uint32_t>(out - sids);
  if (have < want) {
    VESK_LOG_COLD(4, "ParseOID, past end of packet.\n");
    return nullptr;
  }
  if (subids > OID_MAX_SUBIDS) {
    VESK_LOG_COLD(7, "ParseOID: Bad sid string length: %d\n", static_cast<int>(subids));
    return nullptr;
  }
  oid->length = static_cast<std::int32_t>(subids);
  return oid.release();
}

VESK_READER VarBind *read_varbind(Reader &r) {
  std::int16_t seq_type;
  if (read_sequence(r, &seq_type) == -1) {
    VESK_LOG_COLD(7, "ParseVarBind, ParseSequence failure\n");
    return nullptr;
  }
  // The binding's own length is not used: it ends where its value ends.
  Owned<VarBind> vb(zeroed<VarBind>());
  if (!vb) {
    VESK_LOG_COLD(4, "ParseVarBind, vb_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  const unsigned char *start = r.p;
  vb->name = read_oid(r);
  if (vb->name == nullptr) {
    VESK_LOG_COLD(7, "ParseVarBind, vb_ptr->name\n");
    return nullptr;
  }
  vb->name_tlv_size = static_cast<std::int16_t>(r.p - start);

  if (r.left() == 0) {
    VESK_LOG_COLD(4, "ParseVarBind, past end of packet.\n");
    return nullptr;
  }
  start = r.p;
  ObjectSyntax &value = vb->value;
  const unsigned char tag = *r.p;  // looked at, not consumed
  switch (vesk::value_kind(tag)) {
    case vesk::ValueKind::kUnsigned:
      value.ul_value = read_uint(r, &value.type);
      if (value.type == -1) {
        VESK_LOG_COLD(7, "ParseVarBind, vb_ptr->value.ul_value\n");
        return nullptr;
      }
      break;
    case vesk::ValueKind::kSigned:
      value.sl_value = read_int(r, &value.type);
      if (value.type == -1) {
        VESK_LOG_COLD(7, "ParseVarBind, vb_ptr->value.sl_value\n");
        return nullptr;
      }
      break;
    case vesk::ValueKind::kOid:
      value.type = OBJECT_ID_TYPE;
      value.oid_value = read_oid(r);
      if (value.oid_value == nullptr) {
        VESK_LOG_COLD(7, "ParseVarBind, vb_ptr->value.oid_value\n");
        return nullptr;
      }
      break;
    case vesk::ValueKind::kString:
      value.os_value = read_string(r, &value.type);
      if (value.os_value == nullptr) {
        VESK_LOG_COLD(7, "ParseVarBind, vb_ptr->value.os_value\n");
        return nullptr;
      }
      break;
    case vesk::ValueKind::kNull:
      if (read_null(r, &value.type) == -1) {
        VESK_LOG_COLD(7, "ParseVarBind, ParseNull\n");
        return nullptr;
      }
      break;
    case vesk::ValueKind::kNone:
      VESK_LOG_COLD(7, "ParseVarBind, value: Illegal type: 0x%x\n", static_cast<unsigned>(tag));
      return nullptr;
  }
  vb->value_tlv_size = static_cast<std::int16_t>(r.p - start);
  return vb.release();
}

}  // namespace

namespace vesk::decode {

int type(Reader &r) { return read_type(r); }
std::int32_t length(Reader &r) { return read_length(r); }
std::int32_t sequence(Reader &r, std::int16_t *type) { return read_sequence(r, type); }
int null(Reader &r, std::int16_t *type) { return read_null(r, type); }
std::uint32_t uinteger(Reader &r, std::int16_t *type) { return read_uint(r, type); }
std::int32_t integer(Reader &r, std::int16_t *type) { return read_int(r, type); }
OctetString *octet_string(Reader &r, std::int16_t *type) { return read_string(r, type); }
OID *oid(Reader &r) { return read_oid(r); }
VarBind *varbind(Reader &r) { return read_varbind(r); }

}  // namespace vesk::decode

// The message envelope, read with the inlined element readers; its own
// messages are those of the module auth_lib.
namespace {
constexpr char kAuthModule[] = "auth_lib";
}  // namespace

// clang-format off
#define VESK_LOG_AUTH_COLD(...) \
  [&]() __attribute__((cold, noinline)) { VESK_LOG_AS(kAuthModule, __VA_ARGS__); }()
// clang-format on

Authentication *vesk::decode::message(const unsigned char *packet, int32_t length,
                                      int32_t *error_code) {
  int32_t scratch;
  if (error_code == nullptr) error_code = &scratch;
  *error_code = 0;
  Owned<Authentication> auth(zeroed<Authentication>());
  if (!auth) {
    VESK_LOG_AUTH_COLD(3, "ParseAuthentication, auth_ptr malloc\n");
    return nullptr;
  }
  // No data, or a count that cannot be one, is read as an empty message.
  const int32_t size = packet != nullptr && length > 0 ? length : 0;
  Reader r{packet, packet + size};

  int16_t type;
  const int32_t content = read_sequence(r, &type);
  if (content == -1) {
    VESK_LOG_AUTH_COLD(4, "ParseAuthentication, ParseSequence:\n");
    return nullptr;
  }
  const uint32_t announced = count(content);
  if (!r.fits(announced)) {
    const int64_t total = (r.p - packet) + int64_t{announced};
    VESK_LOG_AUTH_COLD(4, "ParseAuthentication, bad BER length: expected %d, got %d\n", length,
                       static_cast<int>(total > INT_MAX ? INT_MAX : total));
    return nullptr;
  }
  r.end = r.p + announced;  // octets after the message are ignored

  auth->version = read_uint(r, &type);
  if (type == -1) {
    VESK_LOG_AUTH_COLD(4, "ParseAuthentication, version:\n");
    return nullptr;
  }
  if (auth->version != 0) {
    VESK_LOG_AUTH_COLD(4, "ParseAuthentication: version failure: expected %d, got %d.\n", 0,
                       static_cast<int>(auth->version));
    *error_code = 10;
    return nullptr;
  }
  auth->community = read_string(r, &type);
  if (auth->community == nullptr) {
    VESK_LOG_AUTH_COLD(4, "ParseAuthentication, community\n");
    return nullptr;
  }
  auth->pdu_offset = static_cast<int32_t>(r.p - packet);
  // The PDU octets are copied as they are; ParsePdu decodes them. Without a
  // copy the record comes back without packlet, which ParsePdu refuses.
  auth->packlet = vesk::new_octet_string(r.p, static_cast<int32_t>(r.left()));
  if (auth->packlet == nullptr) VESK_LOG_AUTH_COLD(4, "MakeOctetString() returned NULL");
  return auth.release();
}

namespace {

// request_fields reads the three fields of a request layout.
bool request_fields(Reader &r, Pdu *pdu) {
  std::int16_t t;
  pdu->request_id = read_int(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, request_id\n");
    return false;
  }
  pdu->error_status = read_int(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, error_status\n");
    return false;
  }
  pdu->error_index = read_int(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, error_index\n");
    return false;
  }
  return true;
}

// trap_fields reads the five fields of the trap layout into pdu, whose type
// is already TRAP_TYPE, so that FreePdu releases what was read.
bool trap_fields(Reader &r, Pdu *pdu) {
  std::int16_t t;
  pdu->enterprise = read_oid(r);
  if (pdu->enterprise == nullptr) {
    VESK_LOG_COLD(7, "ParsePdu, enterprise\n");
    return false;
  }
  pdu->agent_addr = read_string(r, &t);
  if (pdu->agent_addr == nullptr) {
    VESK_LOG_COLD(7, "ParsePdu, agent_addr\n");
    return false;
  }
  pdu->generic_trap = read_int(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, generic_trap\n");
    return false;
  }
  pdu->specific_trap = read_int(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, specific_trap\n");
    return false;
  }
  pdu->time_ticks = read_uint(r, &t);
  if (t == -1) {
    VESK_LOG_COLD(7, "ParsePdu, time-ticks\n");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int ParseType(const unsigned char **cursor, const unsigned char *end) {
  Shim s(cursor, end);
  return read_type(s.reader());
}

int32_t ParseLength(const unsigned char **cursor, const unsigned char *end) {
  Shim s(cursor, end);
  return read_length(s.reader());
}

int32_t ParseSequence(const unsigned char **cursor, const unsigned char *end, int16_t *type) {
  Shim s(cursor, end);
  TypeOut t(type);
  return read_sequence(s.reader(), t.to);
}

int ParseNull(const unsigned char **cursor, const unsigned char *end, int16_t *type) {
  Shim s(cursor, end);
  TypeOut t(type);
  return read_null(s.reader(), t.to);
}

uint32_t ParseUInt(const unsigned char **cursor, const unsigned char *end, int16_t *type) {
  Shim s(cursor, end);
  TypeOut t(type);
  return read_uint(s.reader(), t.to);
}

int32_t ParseInt(const unsigned char **cursor, const unsigned char *end, int16_t *type) {
  Shim s(cursor, end);
  TypeOut t(type);
  return read_int(s.reader(), t.to);
}

OctetString *ParseOctetString(const unsigned char **cursor, const unsigned char *end,
                              int16_t *type) {
  Shim s(cursor, end);
  TypeOut t(type);
  return read_string(s.reader(), t.to);
}

OID *ParseOID(const unsigned char **cursor, const unsigned char *end) {
  Shim s(cursor, end);
  return read_oid(s.reader());
}

VarBind *ParseVarBind(const unsigned char **cursor, const unsigned char *end) {
  Shim s(cursor, end);
  return read_varbind(s.reader());
}

Pdu *ParsePdu(const Authentication *auth) {
  const OctetString *packlet = auth != nullptr ? auth->packlet : nullptr;
  if (packlet == nullptr || packlet->octet_ptr == nullptr || packlet->length <= 0) {
    VESK_LOG_COLD(7, "ParsePdu, bad packlet in auth_ptr->packlet:\n");
    return nullptr;
  }
  Reader r{packlet->octet_ptr, packlet->octet_ptr + packlet->length};

  Owned<Pdu> pdu(zeroed<Pdu>());
  if (!pdu) {
    VESK_LOG_COLD(3, "ParsePdu, pdu_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  const int tag = read_type(r);
  if (tag == -1) {
    VESK_LOG_COLD(7, "ParsePdu, pdu_type\n");
    return nullptr;
  }
  pdu->type = static_cast<int16_t>(tag);
  const int32_t len = read_length(r);
  if (len == -1) {
    VESK_LOG_COLD(7, "ParsePdu, length\n");
    return nullptr;
  }
  if (!r.fits(count(len))) {
    VESK_LOG_COLD(7, "ParsePdu, bad length:\n");
    return nullptr;
  }
  // From here on the fields and bindings run to the end of the data, not to
  // the end the PDU's length announces.
  if (vesk::is_request_pdu(tag)) {
    if (!request_fields(r, pdu.get())) return nullptr;
  } else if (tag == TRAP_TYPE) {
    if (!trap_fields(r, pdu.get())) return nullptr;
  } else {
    VESK_LOG_COLD(7, "ParsePdu, bad pdu_type: %x\n", static_cast<unsigned>(tag));
    return nullptr;
  }
  int16_t list_type;
  if (read_sequence(r, &list_type) == -1) {
    VESK_LOG_COLD(7, "ParsePdu, ParseSequence failure\n");
    return nullptr;
  }
  while (r.left() != 0) {
    VarBind *vb = read_varbind(r);
    if (vb == nullptr) {
      VESK_LOG_COLD(7, "ParsePdu, vb_ptr\n");
      return nullptr;
    }
    if (pdu->vb_tail != nullptr)
      pdu->vb_tail->next = vb;
    else
      pdu->vb_list = vb;
    pdu->vb_tail = vb;
    ++pdu->vb_count;
  }
  return pdu.release();
}

}  // extern "C"
