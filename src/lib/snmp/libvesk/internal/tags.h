// How a tag's value is held: the one table that construction, copying,
// release, sizing, encoding and decoding dispatch on.

#ifndef VESK_INTERNAL_TAGS_H
#define VESK_INTERNAL_TAGS_H

#include "vesk/value.h"

namespace vesk {

enum class ValueKind {
  kSigned,    // sl_value
  kUnsigned,  // ul_value
  kString,    // os_value, owned
  kOid,       // oid_value, owned
  kNull,      // no member
  kNone,      // not a value type
};

constexpr ValueKind value_kind(int tag) {
  switch (tag) {
    case INTEGER_TYPE:
      return ValueKind::kSigned;
    case COUNTER_TYPE:
    case GAUGE_TYPE:
    case TIME_TICKS_TYPE:
      return ValueKind::kUnsigned;
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE:
      return ValueKind::kString;
    case OBJECT_ID_TYPE:
      return ValueKind::kOid;
    case NULL_TYPE:
      return ValueKind::kNull;
    default:
      return ValueKind::kNone;
  }
}

constexpr bool is_request_pdu(int tag) {
  return tag == GET_REQUEST_TYPE || tag == GET_NEXT_REQUEST_TYPE || tag == GET_RESPONSE_TYPE ||
         tag == SET_REQUEST_TYPE;
}

static_assert(value_kind(0x30) == ValueKind::kNone);
static_assert(value_kind(0x44) == ValueKind::kString);

}  // namespace vesk

#endif  // VESK_INTERNAL_TAGS_H
