// The caller records (module snmpmgr): binding lists made by name and
// instance, the records made from decoded bindings and PDUs, their
// release, and the description of a MIB object.

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "internal/alloc.h"
#include "internal/lock.h"
#include "internal/session.h"
#include "internal/tags.h"
#include "orv.h"
#include "veskmon/session.h"

namespace vesk::mgr {

static_assert(sizeof(MibOidEntry) == 20 && offsetof(MibOidEntry, access) == 8 &&
                  offsetof(MibOidEntry, syntax) == 10,
              "mib_oid_table entries: 20 bytes, 16-bit fields at bytes 8 and 10");

char *copy_string(const char *text) {
  const std::size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void release_string(char *text) { release(text); }

namespace {

// Size of the buffers of an identifier's text: "%s.%d" of a caller's
// binding, the dotted form of a received one.
constexpr int kDotSize = ORV_DOT_BUFFER_SIZE;

void append(Snmp_VarBind **list, Snmp_VarBind *record) {
  while (*list != nullptr) list = &(*list)->next;
  *list = record;
}

void fill(Snmp_VarBind *record, VarBind *vb, int32_t instance) {
  record->next = nullptr;
  record->instance = instance;
  record->vb = vb;
  record->oid = vb->name;
  record->value = &vb->value;
}

void release_record(Snmp_VarBind *record) {
  release_string(record->name);
  release(record);
}

}  // namespace

namespace {

// make_received makes the record of a received binding vb and appends it
// to the list. The record's binding is a copy of vb, or, when taken is
// vb, vb itself: a binding taken over from a decoded PDU that is released
// right after, which spares the copy and its release. A binding whose value
// the copy would refuse is copied all the same, so that it fails as a copy
// does.
int make_received(Snmp_VarBind **list, const VarBind *vb, VarBind *taken) {
  constexpr char kOp[] = "snmp_MakeVarBind";
  if (list == nullptr || vb == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  set_errno(SNMP_ERR_NONE);
  auto *record = make<Snmp_VarBind>();
  if (record == nullptr) {
    MGR_NOMEM(kOp, "malloc", sizeof(Snmp_VarBind));
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  // MakeDotFromOID ends its text with a NUL, or leaves an empty one.
  char text[kDotSize];
  text[0] = '\0';
  const bool rendered = MakeDotFromOID(vb->name, text) != -1;
  const std::size_t length = rendered ? strnlen(text, kDotSize) : 0;
  if (!rendered || length >= kDotSize ||
      (record->name = static_cast<char *>(allocate(length + 1))) == nullptr) {
    release(record);
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  std::memcpy(record->name, text, length + 1);
  const bool take = taken == vb && value_kind(vb->value.type) != ValueKind::kNone;
  VarBind *own = take ? taken : CloneVarBind(vb);
  if (own == nullptr) {
    release_record(record);
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  if (take) own->next = nullptr;  // the record's list is its own
  fill(record, own, 0);
  append(list, record);
  return 0;
}

// construct makes the caller's record of a decoded PDU. With owner (the
// same PDU, released right after), the bindings move into the records
// instead of being copied; those not taken when a record fails stay in
// owner, which is released as usual.
int construct(SnmpPdu **out, const Pdu *pdu, Pdu *owner) {
  constexpr char kOp[] = "snmp_ConstructSnmpPdu";
  if (out == nullptr || pdu == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  auto *record = make<SnmpPdu>();
  if (record == nullptr) {
    MGR_NOMEM(kOp, "malloc", sizeof(SnmpPdu));
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  record->type = pdu->type;
  record->vb_count = pdu->vb_count;
  if (pdu->type == TRAP_TYPE) {
    record->generic_trap = pdu->generic_trap;
    record->specific_trap = pdu->specific_trap;
    record->trap_spare = 0;
  } else {
    record->request_id = pdu->request_id;
    record->error_status = pdu->error_status;
    record->error_index = pdu->error_index;
  }
  // Each binding is appended at the place after the last one.
  Snmp_VarBind **place = &record->vb_list;
  // keep: the link of owner's list to the bindings it still owns; kept,
  // the last of them.
  VarBind **keep = owner != nullptr ? &owner->vb_list : nullptr;
  VarBind *kept = nullptr;
  VarBind *next = nullptr;
  for (VarBind *vb = pdu->vb_list; vb != nullptr; vb = next) {
    next = vb->next;
    if (make_received(place, vb, owner != nullptr ? vb : nullptr) != 0) {
      Snmp_FreeSnmpPdu(record);
      return -1;
    }
    if (keep != nullptr) {
      if ((*place)->vb == vb) {
        *keep = next;
      } else {
        kept = vb;
        keep = &vb->next;
      }
    }
    place = &(*place)->next;
  }
  if (owner != nullptr) owner->vb_tail = kept;
  *out = record;
  return 0;
}

}  // namespace

int snmp_MakeVarBind(Snmp_VarBind **list, const VarBind *vb) {
  return make_received(list, vb, nullptr);
}

int snmp_ConstructSnmpPdu(SnmpPdu **out, const Pdu *pdu) { return construct(out, pdu, nullptr); }

int snmp_TakeSnmpPdu(SnmpPdu **out, Pdu *pdu) { return construct(out, pdu, pdu); }

}  // namespace vesk::mgr

using namespace vesk;
using namespace vesk::mgr;

extern "C" {

int Snmp_MakeVarBindWithValue(Snmp_VarBind **list, const char *name, int32_t instance,
                              int32_t type, void *value) {
  constexpr char kOp[] = "Snmp_MakeVarBindWithValue";
  SessionGuard guard;
  if (instance == -1) {
    MGR_FAIL(SNMP_ERR_PARTY, kOp);
    return -1;
  }
  if (list == nullptr || name == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  }
  set_errno(SNMP_ERR_NONE);
  auto *record = make<Snmp_VarBind>();
  if (record == nullptr) {
    VESK_LOG(3, "malloc(Snmp_VarBind %d) failed; errno %s\n",
             static_cast<int>(sizeof(Snmp_VarBind)), errtext());
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  record->name = copy_string(name);
  if (record->name == nullptr) {
    VESK_LOG(3, "strdup(%d) failed; errno %s\n", static_cast<int>(std::strlen(name)), errtext());
    release(record);
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  // The text is refused, not cut, when it does not fit: a cut text could
  // name another instance.
  char text[kDotSize];
  const int length = std::snprintf(text, sizeof text, "%s.%d", name, instance);
  if (length < 0 || length >= kDotSize) {
    VESK_LOG(3, "%s:%s:object name of %d characters is longer than %d\n", kLibName, kOp, length,
             kDotSize - 1);
    release_record(record);
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  OID *oid = MakeOIDFromDot(text);
  if (oid == nullptr) {
    const char *error = std::strerror(errno);
    VESK_LOG(3, "MakeOIDFromDot(%s, len %d) returned errno %s\n", text, length, error);
    release_record(record);
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  VarBind *vb = type == -1 ? MakeVarBindWithNull(oid, nullptr)
                           : MakeVarBindWithValue(oid, nullptr, type, value);
  FreeOID(oid);
  if (vb == nullptr) {
    release_record(record);
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  fill(record, vb, instance);
  append(list, record);
  return 0;
}

int Snmp_MakeVarBindWithNull(Snmp_VarBind **list, const char *name, int32_t instance) {
  return Snmp_MakeVarBindWithValue(list, name, instance, -1, nullptr);
}

void Snmp_FreeVarBindList(Snmp_VarBind **list) {
  if (list == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "Snmp_FreeVarBindList");
    return;
  }
  while (Snmp_VarBind *record = *list) {
    *list = record->next;
    FreeVarBindList(record->vb);
    release_record(record);
  }
}

void Snmp_FreeSnmpPdu(SnmpPdu *pdu) {
  if (pdu == nullptr) return;
  Snmp_FreeVarBindList(&pdu->vb_list);
  release(pdu);
}

SnmpObjectInfo *Snmp_GetObjectInfo(const char *name) {
  constexpr char kOp[] = "Snmp_GetObjectInfo";
  SessionGuard guard;
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return nullptr;
  }
  if (name == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return nullptr;
  }
  set_errno(SNMP_ERR_NONE);
  const int index = GetMIBTableIndex(name);
  if (index < 0 || mib_oid_table == nullptr) {
    MGR_FAIL(SNMP_ERR_NO_SUCH_OBJECT, kOp);
    return nullptr;
  }
  // The record and its name are the caller's, released with free().
  auto *info = static_cast<SnmpObjectInfo *>(allocate_c(sizeof(SnmpObjectInfo)));
  if (info == nullptr) {
    MGR_NOMEM(kOp, "malloc", sizeof(SnmpObjectInfo));
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return nullptr;
  }
  const std::size_t length = std::strlen(name);
  info->name = static_cast<char *>(allocate_c(length + 1));
  if (info->name == nullptr) {
    MGR_NOMEM(kOp, "strdup", length);
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    release_c(info);
    return nullptr;
  }
  std::memcpy(info->name, name, length + 1);
  info->oid = MakeOIDFromDot(name);
  if (info->oid == nullptr) {
    MGR_FAIL(SNMP_ERR_NO_SUCH_OBJECT, kOp);
    release_c(info->name);
    release_c(info);
    return nullptr;
  }
  info->attrA = mib_oid_table[index].syntax;
  info->attrB = mib_oid_table[index].access;
  return info;
}

}  // extern "C"
