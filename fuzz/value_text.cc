// Strings and identifiers from hexadecimal text, and display-string
// conversion, over arbitrary input.
//
// Checks: the two hex readers agree item for item and never hold more than
// 40 items or more than the text could carry; a failed display conversion
// leaves the string as it was, a successful one passes the check and
// converts back.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vesk/value.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void hex_items(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // stops at a NUL
  const size_t len = std::strlen(text.c_str());
  OctetString *os = MakeOctetStringFromHex(text.c_str());
  OID *oid = MakeOIDFromHex(text.c_str());
  check(os != nullptr && oid != nullptr);
  check(os->length == oid->length);
  check(os->length >= 0 && os->length <= HEX_TEXT_MAX_ITEMS);
  check(static_cast<size_t>(os->length) <= len / 2 + 1);
  for (int32_t i = 0; i < os->length; ++i)
    check(os->octet_ptr[i] == static_cast<uint8_t>(oid->oid_ptr[i]));
  FreeOctetString(os);
  FreeOID(oid);
}

void display(const uint8_t *data, size_t size) {
  if (size > OCTET_STRING_MAX_LENGTH) size = OCTET_STRING_MAX_LENGTH;
  OctetString *os = MakeOctetString(data, static_cast<int32_t>(size));
  check(os != nullptr);
  const int was_display = IsDisplayString(os);
  unsigned char *buffer = os->octet_ptr;
  if (ConvertToDisplayString(os) == 1) {
    check(IsDisplayString(os) == 1);
    check(ConvertFromDisplayString(os) == 1);
    check(os->length <= static_cast<int32_t>(size));
  } else {
    check(os->octet_ptr == buffer && os->length == static_cast<int32_t>(size));
    check(std::memcmp(os->octet_ptr, data, size) == 0);
    check(was_display == 0);
    check(ConvertFromDisplayString(os) == 0);
  }
  FreeOctetString(os);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = (vesk::fuzz::quiet_logger(), true);
  (void)quiet;
  hex_items(data, size);
  display(data, size);
  return 0;
}
