// Encoded sizes of BER elements.

#include <climits>
#include <cstdint>

#include "internal/ber.h"
#include "internal/diag.h"
#include "internal/tags.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

constexpr char kModule[] = "bld_pkt";

// value_size is the element size of vb's value by its type, or the cached
// size for a type outside the value-type table.
int16_t value_size(const VarBind &vb) {
  switch (vesk::value_kind(vb.value.type)) {
    case vesk::ValueKind::kUnsigned:
      return FindLenUInt(vb.value.ul_value);
    case vesk::ValueKind::kSigned:
      return FindLenInt(vb.value.sl_value);
    case vesk::ValueKind::kOid:
      return FindLenOID(vb.value.oid_value);
    case vesk::ValueKind::kString: {
      const int32_t size = FindLenOctetString(vb.value.os_value);
      return size >= 0 && size <= INT16_MAX ? static_cast<int16_t>(size) : int16_t{-1};
    }
    case vesk::ValueKind::kNull:
      return 2;
    case vesk::ValueKind::kNone:
      break;
  }
  return vb.value_tlv_size;
}

// reverse turns the list around in place and returns its new first binding.
VarBind *reverse(VarBind *vb) {
  VarBind *done = nullptr;
  while (vb != nullptr) {
    VarBind *next = vb->next;
    vb->next = done;
    done = vb;
    vb = next;
  }
  return done;
}

}  // namespace

extern "C" {

int DoLenLen(int32_t length) {
  const int lenlen = vesk::ber::length_octets(length);
  if (lenlen < 0) VESK_LOG(7, "Lenlen: Length greater than 0x01000000???\n");
  return lenlen;
}

int16_t FindLenUInt(uint32_t value) {
  return static_cast<int16_t>(2 + vesk::ber::uint_octets(value));
}

int16_t FindLenInt(int32_t value) {
  return static_cast<int16_t>(2 + vesk::ber::int_octets(value));
}

int32_t FindLenOctetString(const OctetString *os) {
  if (os == nullptr) {
    VESK_LOG(7, "FindLenOctetString, NULL input\n");
    return -1;
  }
  const int lenlen = DoLenLen(os->length);
  if (lenlen < 0) {
    VESK_LOG(7, "FindLenOctetString, lenlen\n");
    return -1;
  }
  return 1 + lenlen + os->length;
}

int16_t FindLenOID(const OID *oid) {
  if (oid == nullptr) {
    VESK_LOG(7, "FindLenOID: NULL input\n");
    return -1;
  }
  const int64_t count = vesk::ber::oid_content_octets(*oid);
  const int lenlen = DoLenLen(static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count));
  // A size that does not fit the 16-bit result is refused like one that
  // cannot be written, rather than returned cut.
  const int64_t size = 1 + lenlen + count;
  if (lenlen < 0 || size > INT16_MAX) {
    VESK_LOG(7, "FindLenOID, lenlen\n");
    return -1;
  }
  return static_cast<int16_t>(size);
}

int32_t FindLenVarBind(VarBind *vb) {
  int64_t total = 0;
  for (; vb != nullptr; vb = vb->next) {
    vb->content_length = vb->name_tlv_size + vb->value_tlv_size;
    const int lenlen = DoLenLen(vb->content_length);
    if (lenlen < 0) {
      VESK_LOG(7, "FindLenVarBind, lenlen\n");
      return -1;
    }
    total += 1 + lenlen + vb->content_length;
    // Past this no list can be written; DoLenLen refuses the clamped total.
    if (total > INT32_MAX) total = INT32_MAX;
  }
  return static_cast<int32_t>(total);
}

void NormalizeVarBindListLengths(VarBind *vb) {
  // Later bindings are sized before earlier ones, which orders the
  // diagnostics of a list. The list is walked backwards by reversing it in
  // place and back again, so that neither the stack nor the heap grows
  // with its length.
  VarBind *reversed = reverse(vb);
  for (VarBind *b = reversed; b != nullptr; b = b->next) {
    b->name_tlv_size = FindLenOID(b->name);
    b->value_tlv_size = value_size(*b);
    b->content_length = b->name_tlv_size + b->value_tlv_size;
  }
  reverse(reversed);
}

}  // extern "C"
