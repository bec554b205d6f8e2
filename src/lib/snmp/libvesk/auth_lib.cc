// The community message record and its envelope.

#include "internal/alloc.h"
#include "internal/diag.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {
constexpr char kModule[] = "auth_lib";
}  // namespace

extern "C" {

Authentication *MakeAuthentication(OctetString *community) {
  auto *auth = vesk::make<Authentication>();
  if (auth == nullptr) {
    VESK_LOG(3, "MakeAuthentication, auth_ptr malloc\n");
    return nullptr;
  }
  auth->community = community;
  return auth;
}

}  // extern "C"
