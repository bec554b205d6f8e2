// The community message record and its envelope.

#include <climits>
#include <cstdint>

#include "internal/alloc.h"
#include "internal/ber.h"
#include "internal/decode.h"
#include "internal/diag.h"
#include "internal/free.h"
#include "internal/owned.h"
#include "internal/wipe.h"
#include "internal/writer.h"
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

int BuildAuthentication(Authentication *auth, const Pdu *pdu) {
  if (auth == nullptr) {
    VESK_LOG(4, "BuildAuthentication, NULL auth_ptr input\n");
    return -1;
  }
  // Each call replaces the message of the one before (wiped: it holds the
  // community).
  vesk::free_message(auth->packlet);
  auth->packlet = nullptr;
  vesk::Owned<OctetString> packlet(
      static_cast<OctetString *>(vesk::allocate(sizeof(OctetString))));
  if (packlet == nullptr) {
    VESK_LOG(3, "BuildAuthentication, packlet malloc\n");
    return -1;
  }
  packlet->octet_ptr = nullptr;  // until the buffer is made; length is set with it
  // A packlet that cannot be a PDU's encoding counts as none.
  const OctetString *encoded = pdu != nullptr ? pdu->packlet : nullptr;
  if (encoded == nullptr || encoded->length < 0 ||
      (encoded->octet_ptr == nullptr && encoded->length > 0)) {
    VESK_LOG(4, "BuildAuthentication, NO PDU.\n");
    return -1;
  }

  // Size of the message from its three parts.
  // A community whose length is negative has no size.
  if (auth->community != nullptr && auth->community->length < 0) {
    VESK_LOG(4, "BuildAuthentication, bad community length: %d\n", auth->community->length);
    return -1;
  }
  int64_t community = vesk::ber::string_element_size(auth->community);
  if (community < 0) {
    community = FindLenOctetString(auth->community);  // its diagnostic
    if (community < 0) return -1;
  }
  const int64_t content = 2 + vesk::ber::uint_octets(auth->version) + community + encoded->length;
  const int lenlen = vesk::ber::length_octets(content);
  if (lenlen < 0) {
    DoLenLen(static_cast<int32_t>(content > INT32_MAX ? INT32_MAX : content));  // its diagnostic
    return -1;
  }
  const int32_t total = static_cast<int32_t>(1 + lenlen + content);

  packlet->octet_ptr = static_cast<unsigned char *>(vesk::allocate(static_cast<size_t>(total)));
  if (packlet->octet_ptr == nullptr) {
    VESK_LOG(3, "BuildAuthentication malloc\n");
    return -1;
  }
  packlet->length = total;

  // The whole message is one unit of the size counted above from the same
  // element sizes that the stores write.
  vesk::ber::Writer w(packlet->octet_ptr, static_cast<size_t>(total));
  if (unsigned char *p = w.unit(static_cast<size_t>(total))) {
    p = vesk::ber::put_header(p, SEQUENCE_TYPE, content);
    p = vesk::ber::put_uinteger(p, INTEGER_TYPE, auth->version);
    p = vesk::ber::put_octets(p, OCTET_STRING_TYPE, auth->community->octet_ptr,
                              auth->community->length);
    vesk::copy_bytes(p, encoded->octet_ptr, static_cast<size_t>(encoded->length));
  }
  // The sizes were computed above; this only proves it.
  if (!w.ok() || w.room() != 0) {
    vesk::wipe(packlet->octet_ptr, static_cast<size_t>(total));
    VESK_LOG(7, "BuildAuthentication, message does not fill packlet of %d octets\n", total);
    return -1;
  }
  auth->packlet = packlet.release();
  return 0;
}

Authentication *ParseAuthentication(const unsigned char *packet, int32_t length,
                                    int32_t *error_code) {
  return vesk::decode::message(packet, length, error_code);
}

}  // extern "C"
