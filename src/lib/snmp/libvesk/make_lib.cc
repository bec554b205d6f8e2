// Constructors of the value model: strings, identifiers, bindings and PDUs.

#include <climits>
#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/diag.h"
#include "internal/owned.h"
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
bool set_value(VarBind *vb, int32_t type, void *value, const BindingTexts &texts) {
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
  vb->name = instance != nullptr ? CatOID(object_id, instance) : CloneOID(object_id);
  if (vb->name == nullptr) {
    VESK_LOG(texts.name_level, texts.name_failed, vesk::errtext());
    return nullptr;
  }
  vb->name_tlv_size = FindLenOID(vb->name);
  if (!set_value(vb.get(), type, value, texts)) return nullptr;
  return vb.release();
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
  auto *os = vesk::make<OctetString>();
  if (os == nullptr) {
    VESK_LOG(3, "MakeOctetString, os_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  os->octet_ptr = vesk::make_array<unsigned char>(static_cast<size_t>(length));
  if (os->octet_ptr == nullptr) {
    VESK_LOG(3, "MakeOctetString, octet_ptr malloc %s\n", vesk::errtext());
    vesk::release(os);
    return nullptr;
  }
  if (length > 0) std::memcpy(os->octet_ptr, bytes, static_cast<size_t>(length));
  os->length = length;
  return os;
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
  auto *oid = vesk::make<OID>();
  if (oid == nullptr) {
    VESK_LOG(3, "MakeOID, oid_ptr malloc: %s\n", vesk::errtext());
    return nullptr;
  }
  oid->oid_ptr = vesk::make_array<uint32_t>(static_cast<size_t>(length));
  if (oid->oid_ptr == nullptr) {
    VESK_LOG(3, "MakeOID, oid_ptr->oid_ptr malloc: %s\n", vesk::errtext());
    vesk::release(oid);
    return nullptr;
  }
  if (length > 0) std::memcpy(oid->oid_ptr, sids, static_cast<size_t>(length) * sizeof *sids);
  oid->length = length;
  return oid;
}

OID *CloneOID(const OID *oid) {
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
    vesk::release(copy);
    return nullptr;
  }
  std::memcpy(copy->oid_ptr, oid->oid_ptr, static_cast<size_t>(oid->length) * sizeof(uint32_t));
  copy->length = oid->length;
  return copy;
}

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
  auto *oid = vesk::make<OID>();
  if (oid == nullptr) {
    VESK_LOG(3, "CatOID, cannot malloc oid: %s\n", vesk::errtext());
    return nullptr;
  }
  oid->oid_ptr = vesk::make_array<uint32_t>(static_cast<size_t>(total));
  if (oid->oid_ptr == nullptr) {
    VESK_LOG(3, "CatOID, cannot malloc oid_ptr: %s\n", vesk::errtext());
    vesk::release(oid);
    return nullptr;
  }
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
  Owned<VarBind> vb(raw);  // from here on the binding, and so name, is released on failure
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
  if (!set_value(vb.get(), type, value, kTexts)) return nullptr;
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
      vesk::release(pdu);
      return nullptr;
    }
    if (agent_addr == nullptr) {
      VESK_LOG(4, "MakePdu: Trap type but no Agent_addr.\n");
      vesk::release(pdu);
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
  vesk::release(pdu);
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
