// Release functions of the value model. Each accepts null and logs nothing.

#include "internal/alloc.h"
#include "internal/tags.h"
#include "vesk/value.h"

namespace {

// release_value releases the value object that syntax's type owns.
void release_value(ObjectSyntax &syntax) {
  switch (vesk::value_kind(syntax.type)) {
    case vesk::ValueKind::kString:
      FreeOctetString(syntax.os_value);
      break;
    case vesk::ValueKind::kOid:
      FreeOID(syntax.oid_value);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" {

void FreeOctetString(OctetString *os) {
  if (os == nullptr) return;
  vesk::release(os->octet_ptr);
  vesk::release(os);
}

void FreeOID(OID *oid) {
  if (oid == nullptr) return;
  vesk::release(oid->oid_ptr);
  vesk::release(oid);
}

void FreeObjectSyntax(ObjectSyntax *syntax) {
  if (syntax == nullptr) return;
  release_value(*syntax);
  vesk::release(syntax);
}

void FreeVarBind(VarBind *vb) {
  if (vb == nullptr) return;
  FreeOID(vb->name);
  release_value(vb->value);
  vesk::release(vb);
}

void FreeVarBindList(VarBind *vb) {
  while (vb != nullptr) {
    VarBind *next = vb->next;
    FreeVarBind(vb);
    vb = next;
  }
}

void FreePdu(Pdu *pdu) {
  if (pdu == nullptr) return;
  FreeOctetString(pdu->packlet);
  if (pdu->type == TRAP_TYPE) {
    FreeOID(pdu->enterprise);
    FreeOctetString(pdu->agent_addr);
  }
  FreeVarBindList(pdu->vb_list);
  vesk::release(pdu);
}

void FreeAuthentication(Authentication *auth) {
  if (auth == nullptr) return;
  FreeOctetString(auth->community);
  FreeOctetString(auth->packlet);
  vesk::release(auth);
}

}  // extern "C"
