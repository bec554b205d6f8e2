// EncodeMessage is the message that carries pdu with community: the PDU is
// encoded, wrapped and released. An empty result means the codec refused.

#ifndef VESK_TESTS_SUPPORT_ENCODE_MESSAGE_H
#define VESK_TESTS_SUPPORT_ENCODE_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/codec.h"
#include "vesk/value.h"

namespace vesk::test {

inline std::vector<std::uint8_t> EncodeMessage(Pdu *pdu, const std::string &community) {
  std::vector<std::uint8_t> out;
  if (BuildPdu(pdu) == 0) {
    Authentication *auth = MakeAuthentication(
        MakeOctetString(reinterpret_cast<const unsigned char *>(community.data()),
                        static_cast<std::int32_t>(community.size())));
    if (auth != nullptr && BuildAuthentication(auth, pdu) == 0)
      out.assign(auth->packlet->octet_ptr, auth->packlet->octet_ptr + auth->packlet->length);
    FreeAuthentication(auth);
  }
  FreePdu(pdu);
  return out;
}

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_ENCODE_MESSAGE_H
