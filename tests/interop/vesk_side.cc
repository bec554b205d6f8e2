/*
 * Converts between the neutral Message and the library's C records, using the library's own
 * encoder and decoder. Build makes a PDU, links the bindings, encodes the PDU and then wraps it in
 * an authentication record that ends up holding the finished message; Parse takes the same layers
 * off in the opposite order. Each record is held by a smart pointer that calls its matching Free
 * function. A call to release marks the point where another record has taken ownership, or where a
 * binding is returned to the caller.
 */
#include "interop/vesk_side.h"

#include <memory>

#include "vesk/codec.h"
#include "vesk/value.h"

namespace interop::vesk_side {
namespace {

// The Free function is a template argument rather than a stored pointer, so each smart pointer
// type is tied to the right function and can be built from the raw pointer alone.
template <class T, void (*Free)(T *)>
struct Releaser {
  void operator()(T *p) const { Free(p); }
};
using OidPtr = std::unique_ptr<OID, Releaser<OID, FreeOID>>;
using StringPtr = std::unique_ptr<OctetString, Releaser<OctetString, FreeOctetString>>;
using PduPtr = std::unique_ptr<Pdu, Releaser<Pdu, FreePdu>>;
using AuthPtr = std::unique_ptr<Authentication, Releaser<Authentication, FreeAuthentication>>;
using VarBindPtr = std::unique_ptr<VarBind, Releaser<VarBind, FreeVarBind>>;

// The length counts sub-identifiers, not bytes.
OID *NewOid(const Sids &sids) { return MakeOID(sids.data(), static_cast<int32_t>(sids.size())); }

OctetString *NewString(const Bytes &bytes) {
  return MakeOctetString(bytes.data(), static_cast<int32_t>(bytes.size()));
}

Sids SidsOf(const OID *oid) {
  // The early return avoids arithmetic on oid_ptr when there is nothing to copy.
  if (oid == nullptr || oid->length == 0) return {};
  return Sids(oid->oid_ptr, oid->oid_ptr + oid->length);
}

Bytes BytesOf(const OctetString *os) {
  if (os == nullptr) return {};
  return Bytes(os->octet_ptr, os->octet_ptr + os->length);
}

// Returns a binding that the caller must free or link, or null on failure. The name stays owned by
// this function and is freed on return, whereas an octet string or OID value is given up once the
// binding exists; before that, its smart pointer still frees it.
VarBind *NewBinding(const Binding &b) {
  OidPtr name(NewOid(b.name));
  if (!name) return nullptr;
  switch (b.type) {
    case INTEGER_TYPE: {
      // Numbers are passed by the address of a local, so there is nothing to release afterwards.
      int32_t value = static_cast<int32_t>(b.number);
      return MakeVarBindWithValue(name.get(), nullptr, b.type, &value);
    }
    case COUNTER_TYPE:
    case GAUGE_TYPE:
    case TIME_TICKS_TYPE: {
      uint32_t value = static_cast<uint32_t>(b.number);
      return MakeVarBindWithValue(name.get(), nullptr, b.type, &value);
    }
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE: {
      StringPtr value(NewString(b.octets));
      if (!value) return nullptr;
      VarBind *vb = MakeVarBindWithValue(name.get(), nullptr, b.type, value.get());
      if (vb != nullptr) value.release();
      return vb;
    }
    case OBJECT_ID_TYPE: {
      OidPtr value(NewOid(b.oid));
      if (!value) return nullptr;
      VarBind *vb = MakeVarBindWithValue(name.get(), nullptr, b.type, value.get());
      if (vb != nullptr) value.release();
      return vb;
    }
    default:
      return MakeVarBindWithNull(name.get(), nullptr);
  }
}

}  // namespace

Bytes Build(const Message &m, std::string *why) {
  PduPtr pdu;
  if (m.pdu_type == TRAP_TYPE) {
    OidPtr enterprise(NewOid(m.enterprise));
    StringPtr agent(NewString(m.agent_addr));
    if (!enterprise || !agent) {
      *why = "trap fields not made";
      return {};
    }
    pdu.reset(MakePdu(m.pdu_type, 0, 0, 0, enterprise.get(), agent.get(), m.generic_trap,
                      m.specific_trap, m.time_ticks));
    // Only a PDU that was really made owns the enterprise and agent address. If MakePdu fails, the
    // smart pointers keep both and free them on return.
    if (pdu) {
      enterprise.release();
      agent.release();
    }
  } else {
    pdu.reset(MakePdu(m.pdu_type, m.request_id, m.error_status, m.error_index, nullptr, nullptr,
                      0, 0, 0));
  }
  if (!pdu) {
    *why = "MakePdu failed";
    return {};
  }
  for (const Binding &b : m.bindings) {
    VarBindPtr vb(NewBinding(b));
    // LinkVarBind returns 0 on success. Until then vb keeps ownership, so a failed link frees the
    // binding here and the bindings linked earlier go with the PDU.
    if (!vb || LinkVarBind(pdu.get(), vb.get()) != 0) {
      *why = "binding not made";
      return {};
    }
    vb.release();
  }
  // The bindings must all be linked by now, since this call encodes the PDU that
  // BuildAuthentication then wraps.
  if (BuildPdu(pdu.get()) != 0) {
    *why = "BuildPdu failed";
    return {};
  }
  StringPtr community(NewString(m.community));
  if (!community) {
    *why = "community not made";
    return {};
  }
  AuthPtr auth(MakeAuthentication(community.get()));
  if (!auth) {
    *why = "MakeAuthentication failed";
    return {};
  }
  community.release();
  // MakeAuthentication takes no version, so it is set here, before the message is encoded.
  auth->version = static_cast<uint32_t>(m.version);
  if (BuildAuthentication(auth.get(), pdu.get()) != 0) {
    *why = "BuildAuthentication failed";
    return {};
  }
  // The bytes are copied into the result before auth is destroyed and its packlet with it.
  return BytesOf(auth->packlet);
}

std::optional<Message> Parse(const Bytes &bytes, std::string *why) {
  int32_t error_code = 0;
  // The outer layer has to be decoded first, because ParsePdu works from the authentication
  // record.
  AuthPtr auth(ParseAuthentication(bytes.data(), static_cast<int32_t>(bytes.size()), &error_code));
  if (!auth) {
    *why = "ParseAuthentication failed, error code " + std::to_string(error_code);
    return std::nullopt;
  }
  PduPtr pdu(ParsePdu(auth.get()));
  if (!pdu) {
    *why = "ParsePdu failed";
    return std::nullopt;
  }
  Message m;
  m.version = auth->version;
  m.community = BytesOf(auth->community);
  m.pdu_type = pdu->type;
  if (pdu->type == TRAP_TYPE) {
    m.enterprise = SidsOf(pdu->enterprise);
    m.agent_addr = BytesOf(pdu->agent_addr);
    m.generic_trap = pdu->generic_trap;
    m.specific_trap = pdu->specific_trap;
    m.time_ticks = pdu->time_ticks;
  } else {
    m.request_id = pdu->request_id;
    m.error_status = pdu->error_status;
    m.error_index = pdu->error_index;
  }
  int32_t count = 0;
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next, ++count) {
    Binding b;
    b.name = SidsOf(vb->name);
    b.type = vb->value.type;
    switch (vb->value.type) {
      case INTEGER_TYPE:
        // INTEGER is read from the signed member and the counter types from the unsigned one, so
        // the same 32 bits can give -1 here and 4294967295 below.
        b.number = vb->value.sl_value;
        break;
      case COUNTER_TYPE:
      case GAUGE_TYPE:
      case TIME_TICKS_TYPE:
        b.number = vb->value.ul_value;
        break;
      case OCTET_STRING_TYPE:
      case IP_ADDRESS_TYPE:
      case OPAQUE_TYPE:
        b.octets = BytesOf(vb->value.os_value);
        break;
      case OBJECT_ID_TYPE:
        b.oid = SidsOf(vb->value.oid_value);
        break;
      default:
        break;
    }
    m.bindings.push_back(std::move(b));
  }
  // The list and its stored count must agree. A mismatch is reported as a failed parse, even
  // though every binding could be read.
  if (count != pdu->vb_count) {
    *why = "vb_count " + std::to_string(pdu->vb_count) + " for " + std::to_string(count) +
           " bindings";
    return std::nullopt;
  }
  return m;
}

}  // namespace interop::vesk_side
