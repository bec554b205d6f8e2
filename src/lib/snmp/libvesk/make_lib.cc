// Constructors of the value model: strings, identifiers, bindings and PDUs.

#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/ber.h"
#include "internal/diag.h"
#include "internal/owned.h"
#include "internal/strings.h"
#include "internal/tags.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

constexpr char kModule[] = "make_lib";

using vesk::Owned;
using vesk::ValueKind;

// cached_size fits a size into a binding's 16-bit cache. A size the cache
// cannot hold is stored as -1, like a size that could not be computed, so
// that the encoder refuses the binding instead of trusting a cut value.
int16_t cached_size(int32_t size) {
  return size >= 0 && size <= INT16_MAX ? static_cast<int16_t>(size) : int16_t{-1};
}

// clone_oid is CloneOID, inlined into the binding constructors. With
// above (not null) it also leaves there the bits of every sub-identifier
// after the first two ORed together, for name_size.
inline __attribute__((always_inline)) OID *clone_oid(const OID *oid,
                                                     uint32_t *above = nullptr) {
  if (above != nullptr) *above = 0;
  if (oid == nullptr) return nullptr;
  auto *copy = vesk::make<OID>();
  if (copy == nullptr) {
    VESK_LOG(3, "CloneOID: clone oid struct malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  // An identifier without sub-identifiers (or with a count that cannot be
  // one) copies as the empty identifier, without an array.
  if (oid->length <= 0 || oid->oid_ptr == nullptr) return copy;
  copy->oid_ptr = vesk::make_array<uint32_t>(static_cast<size_t>(oid->length));
  if (copy->oid_ptr == nullptr) {
    VESK_LOG(3, "CloneOID: clone oid malloc: %s\n", vesk::errtext());
    vesk::release_record(copy);
    return nullptr;
  }
  if (above == nullptr) {
    std::memcpy(copy->oid_ptr, oid->oid_ptr, static_cast<size_t>(oid->length) * sizeof(uint32_t));
  } else {
    const uint32_t *from = oid->oid_ptr;
    uint32_t *to = copy->oid_ptr;
    const int32_t n = oid->length;
    uint32_t bits = 0;
    to[0] = from[0];
    if (n > 1) to[1] = from[1];
    for (int32_t i = 2; i < n; ++i) {
      to[i] = from[i];
      bits |= from[i];
    }
    *above = bits;
  }
  copy->length = oid->length;
  return copy;
}

// oid_size is FindLenOID(oid), the usual identifier (content shorter than
// 0x80 octets, which FindLenOID never refuses) counted inline.
inline int16_t oid_size(const OID *oid) {
  if (oid != nullptr) {
    const int64_t content = vesk::ber::oid_content_octets(*oid);
    if (content < 0x80) return static_cast<int16_t>(2 + content);
  }
  return FindLenOID(oid);
}

// name_size is oid_size(oid) for an identifier that clone_oid copied and
// whose sub-identifiers after the first two ORed together are above: when
// every one is below 0x80 each takes one octet.
inline int16_t name_size(const OID *oid, uint32_t above) {
  if (above < 0x80) {
    const int64_t content = oid->length > 2 ? oid->length - 1 : 1;
    if (content < 0x80) return static_cast<int16_t>(2 + content);
  }
  return oid_size(oid);
}

// Texts of one binding constructor; they differ in wording and level.
struct BindingTexts {
  const char *vb_malloc;    // "%s": the system's error text
  const char *name_failed;  // "%s" where the constructor reports the error text
  int name_level;
  const char *illegal_type;  // "0x%x": the tag
  const char *null_value;    // "0x%x": the tag
};

constexpr BindingTexts kMakeVarBind{
    "MakeVarBind, vb malloc: %s\n", "MakeVarBind: cannot malloc vb->name: %s\n", 3,
    "MakeVarBind: Illegal type: 0x%x\n", "MakeVarBind: Null value for type 0x%x\n"};
constexpr BindingTexts kMakeVarBindWithValue{
    "MakeVarBindWithValue, vb malloc: %s\n", "MakeVarBindWithValue: cannot malloc vb->name.\n", 3,
    "MakeVarBindWithValue: Illegal type: 0x%x\n",
    "MakeVarBindWithValue: Null value for type 0x%x\n"};
constexpr BindingTexts kMakeVarBindWithNull{
    "MakeVarBindWithNull, vb malloc: %s\n", "MakeVarBindWithNull: cannot malloc vb->name.\n", 4,
    "MakeVarBindWithNull: Illegal type: 0x%x\n", "MakeVarBindWithNull: Null value for type 0x%x\n"};

// set_value stores a value of the given tag in vb and caches its size. The
// integer kinds copy the number value points to; the string and identifier
// kinds take value over. Returns false, having logged, for a tag outside
// the value-type table or a missing value; vb's value is then untouched.
inline __attribute__((always_inline)) bool set_value(VarBind *vb, int32_t type, void *value,
                                                     const BindingTexts &texts) {
  const ValueKind kind = vesk::value_kind(type);
  if (kind == ValueKind::kNone) {
    VESK_LOG(4, texts.illegal_type, static_cast<unsigned>(type));
    return false;
  }
  if (kind != ValueKind::kNull && value == nullptr) {
    VESK_LOG(4, texts.null_value, static_cast<unsigned>(type));
    return false;
  }
  switch (kind) {
    case ValueKind::kSigned:
      std::memcpy(&vb->value.sl_value, value, sizeof vb->value.sl_value);
      vb->value_tlv_size = FindLenInt(vb->value.sl_value);
      break;
    case ValueKind::kUnsigned:
      std::memcpy(&vb->value.ul_value, value, sizeof vb->value.ul_value);
      vb->value_tlv_size = FindLenUInt(vb->value.ul_value);
      break;
    case ValueKind::kString:
      vb->value.os_value = static_cast<OctetString *>(value);
      vb->value_tlv_size = cached_size(FindLenOctetString(vb->value.os_value));
      break;
    case ValueKind::kOid:
      vb->value.oid_value = static_cast<OID *>(value);
      vb->value_tlv_size = FindLenOID(vb->value.oid_value);
      break;
    case ValueKind::kNull:
    case ValueKind::kNone:
      vb->value_tlv_size = 2;
      break;
  }
  vb->value.type = static_cast<int16_t>(type);
  return true;
}

// make_binding is the body of the three binding constructors: the name is
// object_id followed by instance, the value as set_value stores it.
VarBind *make_binding(const OID *object_id, const OID *instance, int32_t type, void *value,
                      const BindingTexts &texts) {
  Owned<VarBind> vb(vesk::make<VarBind>());
  if (!vb) {
    VESK_LOG(3, texts.vb_malloc, vesk::errtext());
    return nullptr;
  }
  uint32_t above = UINT32_MAX;  // not known: counted by oid_size
  vb->name = instance != nullptr ? CatOID(object_id, instance) : clone_oid(object_id, &above);
  if (vb->name == nullptr) {
    VESK_LOG(texts.name_level, texts.name_failed, vesk::errtext());
    return nullptr;
  }
  vb->name_tlv_size = name_size(vb->name, above);
  if (!set_value(vb.get(), type, value, texts)) return nullptr;
  return vb.release();
}

// new_oid returns an identifier with room for count sub-identifiers (at
// least one) and length 0, or null after logging record_text or array_text
// with the system's error text.
OID *new_oid(size_t count, const char *record_text, const char *array_text) {
  auto *oid = vesk::make<OID>();
  if (oid == nullptr) {
    VESK_LOG(3, record_text, vesk::errtext());
    return nullptr;
  }
  oid->oid_ptr = vesk::make_array<uint32_t>(count);
  if (oid->oid_ptr == nullptr) {
    VESK_LOG(3, array_text, vesk::errtext());
    vesk::release_record(oid);
    return nullptr;
  }
  return oid;
}

// new_string is new_oid for an octet string of room for count bytes.
OctetString *new_string(size_t count, const char *record_text, const char *buffer_text) {
  auto *os = vesk::make<OctetString>();
  if (os == nullptr) {
    VESK_LOG(3, record_text, vesk::errtext());
    return nullptr;
  }
  os->octet_ptr = vesk::make_array<unsigned char>(count);
  if (os->octet_ptr == nullptr) {
    VESK_LOG(3, buffer_text, vesk::errtext());
    vesk::release_record(os);
    return nullptr;
  }
  return os;
}

}  // namespace

extern "C" {

OctetString *MakeOctetString(const unsigned char *bytes, int32_t length) {
  if (length > OCTET_STRING_MAX_LENGTH || length < 0) {
    VESK_LOG(4, "MakeOctetString: Bad octetstring length: %d\n", length);
    return nullptr;
  }
  if (bytes == nullptr && length > 0) {
    VESK_LOG(4, "MakeOctetString: NULL input\n");
    return nullptr;
  }
  return vesk::fill_octet_string(bytes, length);
}

OctetString *CloneOctetString(const OctetString *os) {
  if (os == nullptr) {
    VESK_LOG(4, "CloneOctetString: NULL input\n");
    return nullptr;
  }
  return MakeOctetString(os->octet_ptr, os->length);
}

OID *MakeOID(const uint32_t *sids, int32_t length) {
  if (length > OID_MAX_SUBIDS || length < 0) {
    VESK_LOG(4, "MakeOID: Bad sid string length: %d\n", length);
    return nullptr;
  }
  if (sids == nullptr && length > 0) {
    VESK_LOG(4, "MakeOID: NULL input\n");
    return nullptr;
  }
  OID *oid = new_oid(static_cast<size_t>(length), "MakeOID, oid_ptr malloc: %s\n",
                     "MakeOID, oid_ptr->oid_ptr malloc: %s\n");
  if (oid == nullptr) return nullptr;
  if (length > 0) std::memcpy(oid->oid_ptr, sids, static_cast<size_t>(length) * sizeof *sids);
  oid->length = length;
  return oid;
}

OID *CloneOID(const OID *oid) { return clone_oid(oid); }

OID *CatOID(const OID *first, const OID *second) {
  if (first == nullptr || second == nullptr) {
    VESK_LOG(4, "CatOID: Null OID parameter.\n");
    return nullptr;
  }
  if (first->length < 0 || second->length < 0) {
    VESK_LOG(4, "CatOID: Bad sid string length: %d\n",
             first->length < 0 ? first->length : second->length);
    return nullptr;
  }
  const int64_t total = int64_t{first->length} + second->length;
  if (total > OID_MAX_SUBIDS) {
    VESK_LOG(4, "CatOID: Too long: %d\n", static_cast<int>(total > INT_MAX ? INT_MAX : total));
    return nullptr;
  }
  OID *oid = new_oid(static_cast<size_t>(total), "CatOID, cannot malloc oid: %s\n",
                     "CatOID, cannot malloc oid_ptr: %s\n");
  if (oid == nullptr) return nullptr;
  if (first->length > 0)
    std::memcpy(oid->oid_ptr, first->oid_ptr, static_cast<size_t>(first->length) * sizeof(uint32_t));
  if (second->length > 0)
    std::memcpy(oid->oid_ptr + first->length, second->oid_ptr,
                static_cast<size_t>(second->length) * sizeof(uint32_t));
  oid->length = static_cast<int32_t>(total);
  return oid;
}

VarBind *MakeVarBind(const MibObject *object, const OID *instance, void *value) {
  if (object == nullptr) {
    VESK_LOG(4, "MakeVarBind: Null object parameter.\n");
    return nullptr;
  }
  return make_binding(&object->oid, instance, object->type, value, kMakeVarBind);
}

VarBind *MakeVarBindWithValue(const OID *object, const OID *instance, int32_t type, void *value) {
  if (object == nullptr) {
    VESK_LOG(4, "MakeVarBindWithValue: Null object OID.\n");
    return nullptr;
  }
  return make_binding(object, instance, type, value, kMakeVarBindWithValue);
}

VarBind *MakeVarBindWithNull(const OID *object, const OID *instance) {
  if (object == nullptr) {
    VESK_LOG(4, "MakeVarBindWithNull: Null object OID.\n");
    return nullptr;
  }
  return make_binding(object, instance, NULL_TYPE, nullptr, kMakeVarBindWithNull);
}

VarBind *make_varbind(OID *name, int32_t type, uint32_t ul_value, int32_t sl_value,
                      OctetString *os_value, OID *oid_value) {
  auto *raw = vesk::make<VarBind>();
  if (raw == nullptr) {
    VESK_LOG(3, "make_varbind, vb_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  Owned<VarBind> vb(raw);  // released on failure, with name unless detached
  vb->name = name;
  vb->name_tlv_size = FindLenOID(name);

  static constexpr BindingTexts kTexts{nullptr, nullptr, 0, "make_varbind: Illegal type: 0x%x\n",
                                       "make_varbind: Null value for type 0x%x\n"};
  void *value = nullptr;
  switch (vesk::value_kind(type)) {
    case ValueKind::kSigned:
      value = &sl_value;
      break;
    case ValueKind::kUnsigned:
      value = &ul_value;
      break;
    case ValueKind::kString:
      value = os_value;
      break;
    case ValueKind::kOid:
      value = oid_value;
      break;
    case ValueKind::kNull:
    case ValueKind::kNone:
      break;
  }
  if (!set_value(vb.get(), type, value, kTexts)) {
    // An illegal tag releases the name with the binding. A missing value
    // leaves it to the caller, as every other refusal of a constructor
    // leaves its arguments; the caller then still releases it.
    if (vesk::value_kind(type) != ValueKind::kNone) vb->name = nullptr;
    return nullptr;
  }
  return vb.release();
}

Pdu *MakePdu(int32_t type, int32_t request_id, int32_t error_status, int32_t error_index,
             OID *enterprise, OctetString *agent_addr, int32_t generic_trap,
             int32_t specific_trap, uint32_t time_ticks) {
  auto *pdu = vesk::make<Pdu>();
  if (pdu == nullptr) {
    VESK_LOG(3, "MakePdu, pdu_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  pdu->type = static_cast<int16_t>(type);
  if (vesk::is_request_pdu(type)) {
    pdu->request_id = request_id;
    pdu->error_status = error_status;
    pdu->error_index = error_index;
    return pdu;
  }
  if (type == TRAP_TYPE) {
    // The record holds nothing yet; it is released without FreePdu so that
    // the caller's enterprise and agent_addr are never reached from it.
    if (enterprise == nullptr) {
      VESK_LOG(4, "MakePdu: Trap type but no Enterprise.\n");
      vesk::release_record(pdu);
      return nullptr;
    }
    if (agent_addr == nullptr) {
      VESK_LOG(4, "MakePdu: Trap type but no Agent_addr.\n");
      vesk::release_record(pdu);
      return nullptr;
    }
    pdu->enterprise = enterprise;
    pdu->agent_addr = agent_addr;
    pdu->generic_trap = generic_trap;
    pdu->specific_trap = specific_trap;
    pdu->time_ticks = time_ticks;
    return pdu;
  }
  VESK_LOG(4, "MakePdu: illegal type: 0x%x\n", static_cast<unsigned>(type));
  vesk::release_record(pdu);
  return nullptr;
}

int LinkVarBind(Pdu *pdu, VarBind *vb) {
  if (vb == nullptr) {
    VESK_LOG(4, "LinkVarBind: Trying to add Null Variable\n");
    return -1;
  }
  if (pdu == nullptr) {
    VESK_LOG(4, "LinkVarBind: Null pdu parameter\n");
    return -1;
  }
  if (pdu->vb_tail != nullptr)
    pdu->vb_tail->next = vb;
  else
    pdu->vb_list = vb;
  pdu->vb_tail = vb;
  return 0;
}

}  // extern "C"

void vesk::string_malloc_failed(bool buffer) {
  if (buffer)
    VESK_LOG(3, "MakeOctetString, octet_ptr malloc %s\n", vesk::errtext());
  else
    VESK_LOG(3, "MakeOctetString, os_ptr malloc: %s\n", vesk::errtext());
}

// --- Copies, comparison and conversions ---

namespace {

// has_sids tells whether oid holds sub-identifiers to read. An identifier
// with a count of 0 or less, or without an array, is empty, as CloneOID
// takes it.
bool has_sids(const OID &oid) { return oid.length > 0 && oid.oid_ptr != nullptr; }

// clamp_int fits a count computed in 64 bits into the "%d" of a message.
int clamp_int(int64_t v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// What copy_value did; the zero value is a failure.
enum class CopyStatus { kBadTag, kCopied, kStringFailed, kOidFailed };

// copy_value copies the value of from into to, whose value word is zero:
// the number for the integer kinds, a new copy of the string or identifier,
// nothing for NULL (and for SEQUENCE_TYPE when sequence_ok). A missing
// string or identifier cannot be copied and counts as a failed copy.
CopyStatus copy_value(const ObjectSyntax &from, ObjectSyntax *to, bool sequence_ok) {
  switch (vesk::value_kind(from.type)) {
    case ValueKind::kSigned:
    case ValueKind::kUnsigned:
      to->ul_value = from.ul_value;
      return CopyStatus::kCopied;
    case ValueKind::kString:
      to->os_value = CloneOctetString(from.os_value);
      return to->os_value != nullptr ? CopyStatus::kCopied : CopyStatus::kStringFailed;
    case ValueKind::kOid:
      to->oid_value = CloneOID(from.oid_value);
      return to->oid_value != nullptr ? CopyStatus::kCopied : CopyStatus::kOidFailed;
    case ValueKind::kNull:
      return CopyStatus::kCopied;
    case ValueKind::kNone:
      break;
  }
  return sequence_ok && from.type == SEQUENCE_TYPE ? CopyStatus::kCopied : CopyStatus::kBadTag;
}

// --- Hexadecimal items ---

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// read_item reads one item at p: an optional 0x or 0X prefix (taken as a
// prefix only when a digit follows it), then the run of digits, of which
// the value keeps the low 32 bits. Returns false when p holds no digit;
// otherwise advances p past the digits.
bool read_item(const unsigned char **p, uint32_t *value) {
  const unsigned char *s = *p;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0) s += 2;
  if (hex_digit(*s) < 0) return false;
  uint32_t v = 0;
  for (int d; (d = hex_digit(*s)) >= 0; ++s) v = (v << 4) | static_cast<uint32_t>(d);
  *value = v;
  *p = s;
  return true;
}

// hex_capacity is the room MakeOctetStringFromHex and MakeOIDFromHex make
// for a text of len characters: len / 2 + 1 items. It is enough: an item
// holds at least one digit and every item after the first is preceded by a
// space that follows the digits of the one before, so n items take at least
// 2n - 1 characters, and n <= (len + 1) / 2 <= len / 2 + 1.
size_t hex_capacity(size_t len) { return len / 2 + 1; }

// read_hex_items converts the items of text into out, at most capacity of
// them and at most HEX_TEXT_MAX_ITEMS, and returns how many it stored.
template <class T>
int32_t read_hex_items(const char *text, T *out, size_t capacity) {
  if (text == nullptr) return 0;
  const size_t limit = capacity < HEX_TEXT_MAX_ITEMS ? capacity : HEX_TEXT_MAX_ITEMS;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  // The first item alone may have white space and a sign before it.
  while (is_white(*p)) ++p;
  const bool negate = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  size_t count = 0;
  uint32_t value = 0;
  if (!read_item(&p, &value)) return 0;
  if (negate) value = 0u - value;
  for (;;) {
    out[count++] = static_cast<T>(value);
    if (count == limit) break;
    // The next item starts at the first digit after the next space.
    while (*p != '\0' && *p != ' ') ++p;
    if (*p == '\0') break;
    while (*p != '\0' && hex_digit(*p) < 0) ++p;
    if (!read_item(&p, &value)) break;  // the end of the text
  }
  return static_cast<int32_t>(count);
}

}  // namespace

extern "C" {

ObjectSyntax *CloneObjectSyntax(const ObjectSyntax *syntax) {
  if (syntax == nullptr) return nullptr;
  Owned<ObjectSyntax> copy(vesk::make<ObjectSyntax>());
  if (!copy) return nullptr;
  copy->type = syntax->type;
  // An unknown tag, or a string or identifier that cannot be copied (the
  // copy has said why), gives no record: never one with its value missing.
  if (copy_value(*syntax, copy.get(), /*sequence_ok=*/true) != CopyStatus::kCopied) return nullptr;
  return copy.release();
}

int CmpOctetStrings(const OctetString *a, const OctetString *b) {
  if (a == nullptr || b == nullptr) {
    VESK_LOG(4, "CmpOctetStrings: NULL input\n");
    return (a != nullptr) - (b != nullptr);  // null orders first
  }
  const int32_t n = a->length < b->length ? a->length : b->length;
  for (int32_t i = 0; i < n; ++i) {
    if (a->octet_ptr[i] != b->octet_ptr[i]) return a->octet_ptr[i] - b->octet_ptr[i];
  }
  return clamp_int(int64_t{a->length} - b->length);
}

OctetString *MakeOctetStringFromText(const char *text) {
  if (text == nullptr) {
    VESK_LOG(4, "MakeOctetStringFromText: NULL input\n");
    return nullptr;
  }
  const size_t len = std::strlen(text);
  if (len > static_cast<size_t>(INT32_MAX)) {
    VESK_LOG(4, "MakeOctetStringFromText: Too long: %zu\n", len);
    return nullptr;
  }
  OctetString *os = new_string(len, "MakeOctetStringFromText, os_ptr malloc: %s\n",
                               "MakeOctetStringFromText, octet_ptr malloc: %s\n");
  if (os == nullptr) return nullptr;
  std::memcpy(os->octet_ptr, text, len);
  os->length = static_cast<int32_t>(len);
  return os;
}

OctetString *MakeOctetStringFromHex(const char *text) {
  const size_t capacity = hex_capacity(text != nullptr ? std::strlen(text) : 0);
  OctetString *os = new_string(capacity, "MakeOctetStringFromHex, os_ptr malloc: %s\n",
                               "MakeOctetStringFromHex, octet_ptr malloc: %s");
  if (os == nullptr) return nullptr;
  os->length = read_hex_items(text, os->octet_ptr, capacity);  // low 8 bits of each
  return os;
}

OID *MakeOIDFromHex(const char *text) {
  const size_t capacity = hex_capacity(text != nullptr ? std::strlen(text) : 0);
  OID *oid = new_oid(capacity, "MakeOIDFromHex, oid_ptr malloc: %s\n",
                     "MakeOIDFromHex, oid_ptr malloc: %s\n");
  if (oid == nullptr) return nullptr;
  oid->length = read_hex_items(text, oid->oid_ptr, capacity);
  return oid;
}

OID *ClonePartialOID(const OID *oid, int32_t start, int32_t count) {
  if (oid == nullptr) return nullptr;
  const bool empty = !has_sids(*oid);
  if (!empty && (start < 0 || count < 0 || int64_t{start} + count > oid->length)) {
    VESK_LOG(4, "ClonePartialOID: Bad range: start %d count %d length %d\n", start, count,
             oid->length);
    return nullptr;
  }
  auto *copy = vesk::make<OID>();
  if (copy == nullptr) {
    VESK_LOG(3, "ClonePartialOID: clone oid struct malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  if (empty) return copy;  // whatever start and count say, without an array
  copy->oid_ptr = vesk::make_array<uint32_t>(static_cast<size_t>(count));
  if (copy->oid_ptr == nullptr) {
    VESK_LOG(3, "ClonePartialOID: clone oid malloc: %s\n", vesk::errtext());
    vesk::release_record(copy);
    return nullptr;
  }
  if (count > 0)
    std::memcpy(copy->oid_ptr, oid->oid_ptr + start, static_cast<size_t>(count) * sizeof(uint32_t));
  copy->length = count;
  return copy;
}

OID *MakeLenOID(const OID *oid) {
  if (oid == nullptr) {
    VESK_LOG(4, "MakeLenOID: passed in null oid\n");
    return nullptr;
  }
  const int64_t n = oid->length;
  if (n + 1 > OID_MAX_SUBIDS) {
    VESK_LOG(4, "MakeLenOID: Too long: %d\n", clamp_int(n + 1));
    return nullptr;
  }
  if (n < 0) {
    VESK_LOG(4, "MakeLenOID: Bad sid string length: %d\n", oid->length);
    return nullptr;
  }
  if (!has_sids(*oid)) {
    VESK_LOG(4, "MakeLenOID: Zero length OID\n");
    return nullptr;
  }
  OID *out = new_oid(static_cast<size_t>(n + 1), "MakeLenOID: cannot malloc: %s\n",
                     "MakeLenOID: cannot malloc oid_ptr: %s\n");
  if (out == nullptr) return nullptr;
  out->oid_ptr[0] = static_cast<uint32_t>(n);
  std::memcpy(out->oid_ptr + 1, oid->oid_ptr, static_cast<size_t>(n) * sizeof(uint32_t));
  out->length = static_cast<int32_t>(n + 1);
  return out;
}

OID *MakeOIDSubLen(const OID *oid) {
  if (oid == nullptr) {
    VESK_LOG(4, "MakeOIDSubLen:  A null OID was passed in\n");
    return nullptr;
  }
  const int64_t n = oid->length;
  if (n - 1 > OID_MAX_SUBIDS) {
    VESK_LOG(4, "MakeOIDSubLen: Too long %d\n", clamp_int(n - 1));
    return nullptr;
  }
  if (n <= 1 || oid->oid_ptr == nullptr) {
    VESK_LOG(4, "MakeOIDSubLen: Cannot make Zero-Length OID\n");
    return nullptr;
  }
  OID *out = new_oid(static_cast<size_t>(n - 1), "MakeOIDSubLen: cannot malloc oid: %s\n",
                     "MakeOIDSubLen: cannot malloc oid_ptr: %s\n");
  if (out == nullptr) return nullptr;
  std::memcpy(out->oid_ptr, oid->oid_ptr + 1, static_cast<size_t>(n - 1) * sizeof(uint32_t));
  out->length = static_cast<int32_t>(n - 1);
  return out;
}

VarBind *CloneVarBind(const VarBind *vb) {
  if (vb == nullptr) {
    VESK_LOG(4, "CloneVarBind: value passed in is NULL\n");
    return nullptr;
  }
  Owned<VarBind> copy(vesk::make<VarBind>());
  if (!copy) {
    VESK_LOG(3, "CloneVarBind: Cannot malloc out_vb: %s\n", vesk::errtext());
    return nullptr;
  }
  copy->content_length = vb->content_length;
  copy->name_tlv_size = vb->name_tlv_size;
  copy->value_tlv_size = vb->value_tlv_size;
  copy->name = CloneOID(vb->name);
  if (copy->name == nullptr) {
    VESK_LOG(4, "CloneVarBind: Unable to clone vb->name\n");
    return nullptr;
  }
  // The tag is set only once the value is in place, so that the release on
  // failure never follows a value word that is not the copy's own.
  switch (copy_value(vb->value, &copy->value, /*sequence_ok=*/false)) {
    case CopyStatus::kCopied:
      copy->value.type = vb->value.type;
      return copy.release();
    case CopyStatus::kStringFailed:
      VESK_LOG(4, "CloneVarBind: Unable to clone vb->value.os_value\n");
      return nullptr;
    case CopyStatus::kOidFailed:
      VESK_LOG(4, "CloneVarBind: Unable to clone vb->value.oid_value\n");
      return nullptr;
    case CopyStatus::kBadTag:
      break;
  }
  VESK_LOG(4, "CloneVarBind: Illegal type: 0x%x\n", static_cast<unsigned>(vb->value.type));
  return nullptr;
}

VarBind *CloneVarBindList(const VarBind *vb) {
  if (vb == nullptr) {
    VESK_LOG(4, "CloneVarBindList: value passed in is NULL\n");
    return nullptr;
  }
  VarBind *head = nullptr;
  VarBind **tail = &head;
  for (; vb != nullptr; vb = vb->next) {
    *tail = CloneVarBind(vb);
    if (*tail == nullptr) {
      VESK_LOG(4, "CloneVarBindList:  NULL return from CloneVarBind.\n");
      FreeVarBindList(head);
      return nullptr;
    }
    tail = &(*tail)->next;
  }
  return head;
}

}  // extern "C"
