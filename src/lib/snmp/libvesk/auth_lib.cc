// The community message record and its envelope.

#include <climits>
#include <cstdint>

#include "internal/alloc.h"
#include "internal/decode.h"
#include "internal/diag.h"
#include "internal/owned.h"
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

Authentication *ParseAuthentication(const unsigned char *packet, int32_t length,
                                    int32_t *error_code) {
  int32_t scratch;
  if (error_code == nullptr) error_code = &scratch;
  *error_code = 0;
  vesk::Owned<Authentication> auth(vesk::make<Authentication>());
  if (!auth) {
    VESK_LOG(3, "ParseAuthentication, auth_ptr malloc\n");
    return nullptr;
  }
  // No data, or a count that cannot be one, is read as an empty message.
  const int32_t size = packet != nullptr && length > 0 ? length : 0;
  vesk::decode::Reader r{packet, packet + size};

  int16_t type;
  const int32_t content = vesk::decode::sequence(r, &type);
  if (content == -1) {
    VESK_LOG(4, "ParseAuthentication, ParseSequence:\n");
    return nullptr;
  }
  const uint32_t announced = static_cast<uint32_t>(content);
  if (!r.fits(announced)) {
    const int64_t total = (r.p - packet) + int64_t{announced};
    VESK_LOG(4, "ParseAuthentication, bad BER length: expected %d, got %d\n", length,
             static_cast<int>(total > INT_MAX ? INT_MAX : total));
    return nullptr;
  }
  r.end = r.p + announced;  // octets after the message are ignored

  auth->version = vesk::decode::uinteger(r, &type);
  if (type == -1) {
    VESK_LOG(4, "ParseAuthentication, version:\n");
    return nullptr;
  }
  if (auth->version != 0) {
    VESK_LOG(4, "ParseAuthentication: version failure: expected %d, got %d.\n", 0,
             static_cast<int>(auth->version));
    *error_code = 10;
    return nullptr;
  }
  auth->community = vesk::decode::octet_string(r, &type);
  if (auth->community == nullptr) {
    VESK_LOG(4, "ParseAuthentication, community\n");
    return nullptr;
  }
  auth->pdu_offset = static_cast<int32_t>(r.p - packet);
  // The PDU octets are copied as they are; ParsePdu decodes them. Without a
  // copy the record comes back without packlet, which ParsePdu refuses.
  auth->packlet = MakeOctetString(r.p, static_cast<int32_t>(r.left()));
  if (auth->packlet == nullptr) VESK_LOG(4, "MakeOctetString() returned NULL");
  return auth.release();
}

}  // extern "C"
