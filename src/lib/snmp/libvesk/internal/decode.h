// The decoder's bounded reader and its element parsers (prse_pkt.cc), and
// the envelope decoder behind ParseAuthentication (auth_lib.cc).
//
// A Reader is a read position and the end of the data, the position never
// beyond end: whoever makes one makes it so (the exported shims make a
// position that is null or beyond end into empty data), and every read
// goes through left() and advances by at most the octets it counted, so no
// octet at or beyond end is read. The parsers below are the bodies of the
// exported Parse... functions with the same rules and messages (all from
// the module prse_pkt); on failure they leave the position where they
// stopped, and the exported shims hand that position back to their caller.

#ifndef VESK_INTERNAL_DECODE_H
#define VESK_INTERNAL_DECODE_H

#include <cstddef>
#include <cstdint>

#include "vesk/value.h"

namespace vesk::decode {

struct Reader {
  const unsigned char *p;
  const unsigned char *end;

  // left is the number of octets before end.
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  // fits tells whether the next count octets (an unsigned count, as every
  // length the decoder reads is taken) all lie before end.
  bool fits(std::uint32_t count) const { return count <= left(); }
};

// message is ParseAuthentication (codec.h), its messages those of the
// module auth_lib.
Authentication *message(const unsigned char *packet, std::int32_t length,
                        std::int32_t *error_code);

// Each returns what the exported function of the same role returns (see
// codec.h); type may not be null.
int type(Reader &r);
std::int32_t length(Reader &r);
std::int32_t sequence(Reader &r, std::int16_t *type);
int null(Reader &r, std::int16_t *type);
std::uint32_t uinteger(Reader &r, std::int16_t *type);
std::int32_t integer(Reader &r, std::int16_t *type);
OctetString *octet_string(Reader &r, std::int16_t *type);
OID *oid(Reader &r);
VarBind *varbind(Reader &r);

}  // namespace vesk::decode

#endif  // VESK_INTERNAL_DECODE_H
