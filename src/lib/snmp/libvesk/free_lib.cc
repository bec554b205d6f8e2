// Release functions of the value model. Each accepts null and logs nothing.

#include "internal/alloc.h"
#include "internal/free.h"
#include "internal/tags.h"
#include "internal/wipe.h"
#include "vesk/value.h"

namespace {

// The bodies, inlined into each release function, so that releasing a
// parsed message is one function's work rather than a call per record.
#define VESK_FREE inline __attribute__((always_inline))

using vesk::free_oid;
using vesk::free_string;

// release_value releases the value object that syntax's type owns.
VESK_FREE void release_value(ObjectSyntax &syntax) {
  switch (vesk::value_kind(syntax.type)) {
    case vesk::ValueKind::kString:
      free_string(syntax.os_value);
      break;
    case vesk::ValueKind::kOid:
      free_oid(syntax.oid_value);
      break;
    default:
      break;
  }
}

VESK_FREE void free_varbind(VarBind *vb) {
  if (vb == nullptr) return;
  free_oid(vb->name);
  release_value(vb->value);
  vesk::release_record(vb);
}

VESK_FREE void free_varbind_list(VarBind *vb) {
  while (vb != nullptr) {
    VarBind *next = vb->next;
    free_varbind(vb);
    vb = next;
  }
}

}  // namespace

extern "C" {

void FreeOctetString(OctetString *os) { free_string(os); }

void FreeOID(OID *oid) { free_oid(oid); }

void FreeObjectSyntax(ObjectSyntax *syntax) {
  if (syntax == nullptr) return;
  release_value(*syntax);
  vesk::release_record(syntax);
}

void FreeVarBind(VarBind *vb) { free_varbind(vb); }

void FreeVarBindList(VarBind *vb) { free_varbind_list(vb); }

void FreePdu(Pdu *pdu) {
  if (pdu == nullptr) return;
  free_string(pdu->packlet);
  if (pdu->type == TRAP_TYPE) {
    free_oid(pdu->enterprise);
    free_string(pdu->agent_addr);
  }
  free_varbind_list(pdu->vb_list);
  vesk::release_record(pdu);
}

// A message record holds the community, and after BuildAuthentication the
// whole message with it: both are wiped before they are released.
void FreeAuthentication(Authentication *auth) {
  if (auth == nullptr) return;
  vesk::free_secret(auth->community);
  vesk::free_message(auth->packlet);
  vesk::release_record(auth);
}

}  // extern "C"
