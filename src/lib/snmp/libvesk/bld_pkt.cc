// Encoded sizes of BER elements, and the encoder: the element writers and
// BuildPdu.

#include <climits>
#include <cstdint>

#include "internal/alloc.h"
#include "internal/ber.h"
#include "internal/diag.h"
#include "internal/free.h"
#include "internal/owned.h"
#include "internal/tags.h"
#include "internal/writer.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

constexpr char kModule[] = "bld_pkt";

// lenlen_or_log is DoLenLen for the encoder's own use: the number of length
// octets for len, or -1 after DoLenLen's diagnostic. A length beyond 32 bits
// is refused like any beyond the three-octet form.
int lenlen_or_log(int64_t len) {
  const int lenlen = vesk::ber::length_octets(len);
  if (lenlen < 0) VESK_LOG(7, "Lenlen: Length greater than 0x01000000???\n");
  return lenlen;
}

// value_size is the element size of vb's value by its type, or the cached
// size for a type outside the value-type table.
int16_t value_size(const VarBind &vb) {
  switch (vesk::value_kind(vb.value.type)) {
    case vesk::ValueKind::kUnsigned:
      return FindLenUInt(vb.value.ul_value);
    case vesk::ValueKind::kSigned:
      return FindLenInt(vb.value.sl_value);
    case vesk::ValueKind::kOid:
      return FindLenOID(vb.value.oid_value);
    case vesk::ValueKind::kString: {
      const int32_t size = FindLenOctetString(vb.value.os_value);
      return size >= 0 && size <= INT16_MAX ? static_cast<int16_t>(size) : int16_t{-1};
    }
    case vesk::ValueKind::kNull:
      return 2;
    case vesk::ValueKind::kNone:
      break;
  }
  return vb.value_tlv_size;
}

// reverse turns the list around in place and returns its new first binding.
VarBind *reverse(VarBind *vb) {
  VarBind *done = nullptr;
  while (vb != nullptr) {
    VarBind *next = vb->next;
    vb->next = done;
    done = vb;
    vb = next;
  }
  return done;
}

}  // namespace

extern "C" {

int DoLenLen(int32_t length) { return lenlen_or_log(length); }

int16_t FindLenUInt(uint32_t value) {
  return static_cast<int16_t>(2 + vesk::ber::uint_octets(value));
}

int16_t FindLenInt(int32_t value) {
  return static_cast<int16_t>(2 + vesk::ber::int_octets(value));
}

int32_t FindLenOctetString(const OctetString *os) {
  if (os == nullptr) {
    VESK_LOG(7, "FindLenOctetString, NULL input\n");
    return -1;
  }
  const int lenlen = DoLenLen(os->length);
  if (lenlen < 0) {
    VESK_LOG(7, "FindLenOctetString, lenlen\n");
    return -1;
  }
  return 1 + lenlen + os->length;
}

int16_t FindLenOID(const OID *oid) {
  if (oid == nullptr) {
    VESK_LOG(7, "FindLenOID: NULL input\n");
    return -1;
  }
  const int64_t count = vesk::ber::oid_content_octets(*oid);
  const int lenlen = DoLenLen(static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count));
  // A size that does not fit the 16-bit result is refused like one that
  // cannot be written, rather than returned cut.
  const int64_t size = 1 + lenlen + count;
  if (lenlen < 0 || size > INT16_MAX) {
    VESK_LOG(7, "FindLenOID, lenlen\n");
    return -1;
  }
  return static_cast<int16_t>(size);
}

int32_t FindLenVarBind(VarBind *vb) {
  int64_t total = 0;
  for (; vb != nullptr; vb = vb->next) {
    vb->content_length = vb->name_tlv_size + vb->value_tlv_size;
    const int lenlen = DoLenLen(vb->content_length);
    if (lenlen < 0) {
      VESK_LOG(7, "FindLenVarBind, lenlen\n");
      return -1;
    }
    total += 1 + lenlen + vb->content_length;
    // Past this no list can be written; DoLenLen refuses the clamped total.
    if (total > INT32_MAX) total = INT32_MAX;
  }
  return static_cast<int32_t>(total);
}

void NormalizeVarBindListLengths(VarBind *vb) {
  // Later bindings are sized before earlier ones, which orders the
  // diagnostics of a list. The list is walked backwards by reversing it in
  // place and back again, so that neither the stack nor the heap grows
  // with its length.
  VarBind *reversed = reverse(vb);
  for (VarBind *b = reversed; b != nullptr; b = b->next) {
    b->name_tlv_size = FindLenOID(b->name);
    b->value_tlv_size = value_size(*b);
    b->content_length = b->name_tlv_size + b->value_tlv_size;
  }
  reverse(reversed);
}

}  // extern "C"

// --- The encoder ---
//
// Each element is checked first, with its diagnostics, and written only
// once it is known to be writable, so a refused element leaves no octet
// behind. The octets go through a vesk::ber::Writer: BuildPdu's is bounded
// by the buffer it sized, the exported cursor writers' is not (they are for
// buffers sized beforehand with the size functions).

namespace {

using vesk::ber::Writer;

// oid_ok tells whether oid can be written, logging why not; *content is
// then its content length.
bool oid_ok(const OID *oid, int64_t *content) {
  if (oid == nullptr) {
    VESK_LOG(7, "AddOID: NULL input\n");
    return false;
  }
  *content = vesk::ber::oid_content_octets(*oid);
  if (lenlen_or_log(*content) < 0) {
    VESK_LOG(7, "AddOID,lenlen\n");
    return false;
  }
  // An identifier without sub-identifiers has no first octet to write,
  // though its size counts one: it is refused rather than written short.
  if (oid->length <= 0) {
    VESK_LOG(7, "AddOID: oid_prt->length %d\n", oid->length);
    return false;
  }
  // The first two sub-identifiers share one octet, never split: a sum of
  // 128 or more cannot be written in it and is refused rather than cut.
  const uint64_t first = vesk::ber::oid_first_octet(*oid);
  if (first >= 0x80) {
    VESK_LOG(7, "AddOID: first octet %llu does not fit 7 bits\n",
             static_cast<unsigned long long>(first));
    return false;
  }
  return true;
}

// string_ok tells whether os can be written, logging why not.
bool string_ok(const OctetString *os) {
  if (os == nullptr) {
    VESK_LOG(7, "AddOctetString: NULL input\n");
    return false;
  }
  // A negative length cannot be written either.
  if (os->length < 0 || lenlen_or_log(os->length) < 0) {
    VESK_LOG(7, "AddOctetString, lenlen\n");
    return false;
  }
  return true;
}

// needed_sizes gives the element sizes that vb's name and value take as
// they are now, each -1 when it cannot be written at all.
inline __attribute__((always_inline)) void needed_sizes(const VarBind &vb, int64_t *name,
                                                        int64_t *value) {
  *name = vesk::ber::oid_element_size(vb.name);
  switch (vesk::value_kind(vb.value.type)) {
    case vesk::ValueKind::kUnsigned:
      *value = 2 + vesk::ber::uint_octets(vb.value.ul_value);
      break;
    case vesk::ValueKind::kSigned:
      *value = 2 + vesk::ber::int_octets(vb.value.sl_value);
      break;
    case vesk::ValueKind::kOid:
      *value = vesk::ber::oid_element_size(vb.value.oid_value);
      break;
    case vesk::ValueKind::kString:
      *value = vesk::ber::string_element_size(vb.value.os_value);
      break;
    case vesk::ValueKind::kNull:
      *value = 2;
      break;
    case vesk::ValueKind::kNone:
      *value = -1;
      break;
  }
}

// put_binding stores a binding that can be written: the SEQUENCE header
// from its content_length, the name of name_content octets of contents,
// then the value (oid_content: the contents of an identifier value).
void put_binding(Writer &w, const VarBind &vb, int64_t name_content, int64_t oid_content) {
  const int type = vb.value.type;
  w.header(SEQUENCE_TYPE, vb.content_length);
  w.oid(OBJECT_ID_TYPE, *vb.name, name_content);
  switch (vesk::value_kind(type)) {
    case vesk::ValueKind::kUnsigned:
      w.uinteger(type, vb.value.ul_value);
      break;
    case vesk::ValueKind::kSigned:
      w.integer(type, vb.value.sl_value);
      break;
    case vesk::ValueKind::kOid:
      w.oid(type, *vb.value.oid_value, oid_content);
      break;
    case vesk::ValueKind::kString:
      w.octets(type, vb.value.os_value->octet_ptr, vb.value.os_value->length);
      break;
    case vesk::ValueKind::kNull:
    case vesk::ValueKind::kNone:
      w.null(type);
      break;
  }
}

// write_binding writes one binding, the index-th of the bindings given:
// SEQUENCE header from its content_length, name, value. Returns -1, having
// logged and written nothing, when a part cannot be written, or when the
// cached sizes no longer describe the name and value: the caller sized its
// buffer from them (FindLenVarBind), and the octets written must be the
// octets sized.
int write_binding(Writer &w, const VarBind &vb, int index) {
  if (lenlen_or_log(vb.content_length) < 0) {
    VESK_LOG(7, "AddVarBind, lenlen:\n");
    return -1;
  }
  int64_t name_content = 0;
  if (!oid_ok(vb.name, &name_content)) {
    VESK_LOG(7, "AddVarBind, AddOID\n");
    return -1;
  }
  const int type = vb.value.type;
  int64_t oid_content = 0;
  switch (vesk::value_kind(type)) {
    case vesk::ValueKind::kOid:
      if (!oid_ok(vb.value.oid_value, &oid_content)) {
        VESK_LOG(7, "AddVarBind, AddOID\n");
        return -1;
      }
      break;
    case vesk::ValueKind::kString:
      if (!string_ok(vb.value.os_value)) {
        VESK_LOG(7, "AddVarBind, AddOctetString\n");
        return -1;
      }
      break;
    case vesk::ValueKind::kNone:
      VESK_LOG(7, "AddVarBind, value: Illegal type: 0x%x\n", static_cast<unsigned>(type));
      return -1;
    default:
      break;
  }
  int64_t name_needs = 0;
  int64_t value_needs = 0;
  needed_sizes(vb, &name_needs, &value_needs);
  if (name_needs != vb.name_tlv_size || value_needs != vb.value_tlv_size) {
    VESK_LOG(7, "AddVarBind, varbind %d sizes %d/%d, values need %lld/%lld\n", index,
             vb.name_tlv_size, vb.value_tlv_size, static_cast<long long>(name_needs),
             static_cast<long long>(value_needs));
    return -1;
  }
  if (vb.content_length != vb.name_tlv_size + vb.value_tlv_size) {
    VESK_LOG(7, "AddVarBind, varbind %d content_length %d, sizes sum to %d\n", index,
             vb.content_length, vb.name_tlv_size + vb.value_tlv_size);
    return -1;
  }

  put_binding(w, vb, name_content, oid_content);
  return 0;
}

// write_bindings writes vb and every binding after it, counting each one
// written in pdu's vb_count; index is vb's place among the bindings the
// caller gave, from 1. Returns -1 at the first that cannot be written.
int write_bindings(Writer &w, const VarBind *vb, Pdu *pdu, int index) {
  for (; vb != nullptr; vb = vb->next, ++index) {
    if (write_binding(w, *vb, index) < 0) return -1;
    ++pdu->vb_count;
  }
  return 0;
}

// write_sized_binding writes a binding whose cached sizes have been checked
// against its name and value (size_list), with no further checks: the
// element, of the size its content_length gives, is one unit.
inline __attribute__((always_inline)) void write_sized_binding(Writer &w, const VarBind &vb) {
  using namespace vesk::ber;
  unsigned char *p = w.unit(static_cast<size_t>(element_size(vb.content_length)));
  if (p == nullptr) return;
  const int type = vb.value.type;
  p = put_header(p, SEQUENCE_TYPE, vb.content_length);
  p = put_oid(p, OBJECT_ID_TYPE, *vb.name, element_content(vb.name_tlv_size));
  switch (vesk::value_kind(type)) {
    case vesk::ValueKind::kUnsigned:
      put_uinteger(p, type, vb.value.ul_value);
      break;
    case vesk::ValueKind::kSigned:
      put_integer(p, type, vb.value.sl_value);
      break;
    case vesk::ValueKind::kOid:
      put_oid(p, type, *vb.value.oid_value, element_content(vb.value_tlv_size));
      break;
    case vesk::ValueKind::kString:
      put_octets(p, type, vb.value.os_value->octet_ptr, vb.value.os_value->length);
      break;
    case vesk::ValueKind::kNull:
    case vesk::ValueKind::kNone:
      put_null(p, type);
      break;
  }
}

// ListSize is BuildPdu's size pass over the binding list.
struct ListSize {
  // The content length of the list SEQUENCE, as FindLenVarBind gives it.
  int64_t length = 0;
  // The first binding whose sizes were not checked because it cannot be
  // written at all (the write pass refuses it with its own diagnostics and
  // writes nothing after it), or null.
  const VarBind *unchecked = nullptr;
  // The first binding whose cached sizes do not describe its name and
  // value, or that the 16-bit cache cannot describe; its place in the list
  // from 1, and the sizes its name and value need.
  const VarBind *stale = nullptr;
  int stale_index = 0;
  int64_t name_needs = 0;
  int64_t value_needs = 0;
};

// A content_length is the sum of two 16-bit sizes: it always has a length.
static_assert(vesk::ber::length_octets(2 * INT16_MAX) > 0);

// size_list sets every binding's content_length and sums the list as
// FindLenVarBind does, and checks on the way that the cached sizes of each
// binding describe its current name and value, so that the write pass
// fills exactly the buffer sized from them.
ListSize size_list(VarBind *vb) {
  ListSize out;
  // add counts one binding into the list's length.
  const auto add = [&out](VarBind *b) {
    const int32_t content_length = b->name_tlv_size + b->value_tlv_size;
    b->content_length = content_length;
    out.length += vesk::ber::element_size(content_length);
    if (out.length > INT32_MAX) out.length = INT32_MAX;  // FindLenVarBind's clamp
  };
  int index = 1;
  for (; vb != nullptr; vb = vb->next, ++index) {
    add(vb);
    int64_t name = 0;
    int64_t value = 0;
    needed_sizes(*vb, &name, &value);
    if (name < 0 || value < 0) {
      out.unchecked = vb;
      break;
    }
    if (name != vb->name_tlv_size || value != vb->value_tlv_size) {
      out.stale = vb;
      out.stale_index = index;
      out.name_needs = name;
      out.value_needs = value;
      break;
    }
  }
  // After the first binding that stopped the checks, only the length.
  if (vb != nullptr) {
    for (vb = vb->next; vb != nullptr; vb = vb->next) add(vb);
  }
  return out;
}

// usable_cursor tells whether cursor names a write position.
bool usable_cursor(unsigned char **cursor) { return cursor != nullptr && *cursor != nullptr; }

}  // namespace

extern "C" {

void AddLen(unsigned char **cursor, int lenlen, int32_t length) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddLen: NULL input\n");
    return;
  }
  // Only the one-octet form and 0x81 to 0x83 exist; anything else would
  // write a wrong first octet or shift past 32 bits.
  if (lenlen < 1 || lenlen > 4) {
    VESK_LOG(7, "AddLen: bad lenlen %d\n", lenlen);
    return;
  }
  Writer w(*cursor, Writer::kUnbounded);
  w.length(lenlen, static_cast<uint32_t>(length));
  *cursor = w.pos();
}

int AddInt(unsigned char **cursor, int type, int32_t value) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddInt: NULL input\n");
    return -1;
  }
  Writer w(*cursor, Writer::kUnbounded);
  w.integer(type, value);
  *cursor = w.pos();
  return 0;
}

int AddUInt(unsigned char **cursor, int type, uint32_t value) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddUInt: NULL input\n");
    return -1;
  }
  Writer w(*cursor, Writer::kUnbounded);
  w.uinteger(type, value);
  *cursor = w.pos();
  return 0;
}

int AddOctetString(unsigned char **cursor, int type, const OctetString *os) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddOctetString: NULL input\n");
    return -1;
  }
  if (!string_ok(os)) return -1;
  Writer w(*cursor, Writer::kUnbounded);
  w.octets(type, os->octet_ptr, os->length);
  *cursor = w.pos();
  return 0;
}

int AddOID(unsigned char **cursor, int type, const OID *oid) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddOID: NULL input\n");
    return -1;
  }
  int64_t content = 0;
  if (!oid_ok(oid, &content)) return -1;
  Writer w(*cursor, Writer::kUnbounded);
  w.oid(type, *oid, content);
  *cursor = w.pos();
  return 0;
}

void AddNull(unsigned char **cursor, int type) {
  if (!usable_cursor(cursor)) {
    VESK_LOG(7, "AddNull: NULL input\n");
    return;
  }
  Writer w(*cursor, Writer::kUnbounded);
  w.null(type);
  *cursor = w.pos();
}

int AddVarBind(unsigned char **cursor, VarBind *vb, Pdu *pdu) {
  if (!usable_cursor(cursor) || vb == nullptr || pdu == nullptr) return 0;
  Writer w(*cursor, Writer::kUnbounded);
  const int result = write_bindings(w, vb, pdu, 1);
  *cursor = w.pos();  // past the bindings written
  return result;
}

int BuildPdu(Pdu *pdu) {
  if (pdu == nullptr) {
    VESK_LOG(7, "BuildPdu: NULL pdu_ptr input\n");
    return -1;
  }
  // An encoding from an earlier call is replaced, not leaked; a failure
  // leaves the PDU without one.
  if (pdu->packlet != nullptr) {
    vesk::free_string(pdu->packlet);
    pdu->packlet = nullptr;
  }

  // Size pass: the binding list from the cached sizes, then the fields.
  const ListSize sized = size_list(pdu->vb_list);
  const int64_t list = sized.length;
  if (list < 0) {
    VESK_LOG(7, "BuildPdu, varbindlen:\n");
    return -1;
  }
  const int list_lenlen = lenlen_or_log(list);
  if (list_lenlen < 0) {
    VESK_LOG(7, "BuildPdu,varbindlenlen:\n");
    return -1;
  }
  int64_t content = 1 + list_lenlen + list;
  const int type = pdu->type;
  if (vesk::is_request_pdu(type)) {
    content += 6 + vesk::ber::int_octets(pdu->request_id) +
               vesk::ber::int_octets(pdu->error_status) + vesk::ber::int_octets(pdu->error_index);
  } else if (type == TRAP_TYPE) {
    content += 6 + vesk::ber::int_octets(pdu->generic_trap) +
               vesk::ber::int_octets(pdu->specific_trap) + vesk::ber::uint_octets(pdu->time_ticks);
    const int16_t enterprise = FindLenOID(pdu->enterprise);
    if (enterprise < 0) {
      VESK_LOG(7, "BuildPdu, temp_data_len (1)\n");
      return -1;
    }
    const int32_t agent_addr = FindLenOctetString(pdu->agent_addr);
    if (agent_addr < 0) {
      VESK_LOG(7, "BuildPdu, temp_data_len (2)\n");
      return -1;
    }
    content += enterprise + int64_t{agent_addr};
  } else {
    VESK_LOG(7, "BuildPdu, bad pdu type: %x\n", static_cast<unsigned>(type));
    return -1;
  }
  const int lenlen = lenlen_or_log(content);
  if (lenlen < 0) {
    VESK_LOG(7, "BuildPdu, lenlen:\n");
    return -1;
  }
  if (sized.stale != nullptr) {
    VESK_LOG(7, "BuildPdu, varbind %d sizes %d/%d, values need %lld/%lld\n", sized.stale_index,
             sized.stale->name_tlv_size, sized.stale->value_tlv_size,
             static_cast<long long>(sized.name_needs), static_cast<long long>(sized.value_needs));
    return -1;
  }
  const int32_t total = static_cast<int32_t>(1 + lenlen + content);

  // One buffer of exactly that size.
  vesk::Owned<OctetString> packlet(
      static_cast<OctetString *>(vesk::allocate(sizeof(OctetString))));
  if (packlet == nullptr) {
    VESK_LOG(3, "BuildPdu, pdu_ptr->packlet malloc: %s\n", vesk::errtext());
    return -1;
  }
  // Only octet_ptr is read when the record is released on failure.
  packlet->octet_ptr = static_cast<unsigned char *>(vesk::allocate(static_cast<size_t>(total)));
  if (packlet->octet_ptr == nullptr) {
    VESK_LOG(3, "BuildPdu, pdu_ptr->packlet->octet_ptr malloc: %s\n", vesk::errtext());
    return -1;
  }
  packlet->length = total;

  // Write pass, front to back.
  Writer w(packlet->octet_ptr, static_cast<size_t>(total));
  if (type == TRAP_TYPE) {
    w.header(type, content);
    int64_t enterprise = 0;
    if (!oid_ok(pdu->enterprise, &enterprise)) {
      VESK_LOG(7, "AddVarBind, AddOID\n");
      return -1;
    }
    w.oid(OBJECT_ID_TYPE, *pdu->enterprise, enterprise);
    if (!string_ok(pdu->agent_addr)) {
      VESK_LOG(7, "AddVarBind, AddOctetString\n");
      return -1;
    }
    w.octets(IP_ADDRESS_TYPE, pdu->agent_addr->octet_ptr, pdu->agent_addr->length);
    w.integer(INTEGER_TYPE, pdu->generic_trap);
    w.integer(INTEGER_TYPE, pdu->specific_trap);
    w.uinteger(TIME_TICKS_TYPE, pdu->time_ticks);
    w.header(SEQUENCE_TYPE, list);
  } else {
    // The PDU's header, the three fields and the list's header: one unit of
    // the sizes counted above.
    if (unsigned char *p = w.unit(static_cast<size_t>(total - list))) {
      p = vesk::ber::put_header(p, type, content);
      p = vesk::ber::put_integer(p, INTEGER_TYPE, pdu->request_id);
      p = vesk::ber::put_integer(p, INTEGER_TYPE, pdu->error_status);
      p = vesk::ber::put_integer(p, INTEGER_TYPE, pdu->error_index);
      vesk::ber::put_header(p, SEQUENCE_TYPE, list);
    }
  }
  const VarBind *vb = pdu->vb_list;
  int32_t written = 0;
  for (; vb != sized.unchecked; vb = vb->next) {
    write_sized_binding(w, *vb);
    ++written;
  }
  pdu->vb_count += written;
  if (vb != nullptr) {
    // The rest are written with their checks, through a copy of the writer
    // (the compiler then keeps less of this one in memory).
    Writer rest = w;
    const int result = write_bindings(rest, vb, pdu, written + 1);
    w = rest;
    if (result < 0) return -1;
  }
  // The sizes were checked above; this only proves it.
  if (!w.ok() || w.room() != 0) {
    VESK_LOG(7, "BuildPdu, encoding does not fill packlet of %d octets\n", total);
    return -1;
  }
  pdu->packlet = packlet.release();
  return 0;
}

}  // extern "C"
