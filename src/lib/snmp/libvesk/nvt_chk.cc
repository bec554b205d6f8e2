// Display strings: octet strings holding text in network virtual terminal
// form (printable ASCII, CR LF for a line end, CR NUL for a bare CR).

#include <cstdint>

#include "internal/alloc.h"
#include "internal/diag.h"
#include "vesk/value.h"

namespace {

constexpr char kModule[] = "nvt_chk";

constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kNul = 0x00;

bool is_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

extern "C" {

int IsDisplayString(const OctetString *os) {
  if (os == nullptr || os->octet_ptr == nullptr) return 0;
  const unsigned char *p = os->octet_ptr;
  for (int32_t i = 0; i < os->length; ++i) {
    if (p[i] == kCr) {
      if (i + 1 == os->length || (p[i + 1] != kLf && p[i + 1] != kNul)) return 0;
      ++i;  // the pair is accepted
    } else if (!is_printable(p[i])) {
      return 0;  // a lone LF or NUL among them
    }
  }
  return 1;
}

int ConvertToDisplayString(OctetString *os) {
  if (os == nullptr || os->octet_ptr == nullptr) {
    VESK_LOG(4, "ConvertToDisplayString: NULL input\n");
    return 0;
  }
  // Every byte gives at most two, and the result's length must fit.
  const int32_t length = os->length;
  if (length < 0 || length > INT32_MAX / 2) {
    VESK_LOG(4, "ConvertToDisplayString: Bad octetstring length: %d\n", length);
    return 0;
  }
  auto *out = vesk::make_array<unsigned char>(2 * static_cast<size_t>(length));
  if (out == nullptr) {
    VESK_LOG(3, "ConvertToDisplayString: octet_ptr malloc: %s\n", vesk::errtext());
    return 0;
  }
  const unsigned char *in = os->octet_ptr;
  int32_t w = 0;
  for (int32_t i = 0; i < length; ++i) {
    const unsigned char c = in[i];
    if (c == kLf) {
      out[w++] = kCr;
      out[w++] = kLf;
    } else if (c == kCr) {
      out[w++] = kCr;
      if (i + 1 < length && (in[i + 1] == kLf || in[i + 1] == kNul)) {
        out[w++] = in[++i];  // a pair already in display form
      } else {
        out[w++] = kNul;
      }
    } else if (is_printable(c)) {
      out[w++] = c;
    } else {
      vesk::release(out);  // the string stays as it was
      return 0;
    }
  }
  vesk::release(os->octet_ptr);
  os->octet_ptr = out;
  os->length = w;
  return 1;
}

int ConvertFromDisplayString(OctetString *os) {
  if (IsDisplayString(os) == 0) return 0;
  // IsDisplayString passes a negative length (no bytes to refuse), but such
  // a record holds no text to give back.
  if (os->length < 0) return 0;
  unsigned char *p = os->octet_ptr;
  if (os->length == 0) return 1;  // nothing to rewrite
  int32_t w = 0;
  for (int32_t i = 0; i < os->length; ++i) {
    if (p[i] == kCr) {
      // IsDisplayString has seen the LF or NUL that follows.
      p[w++] = p[++i] == kLf ? kLf : kCr;
    } else {
      p[w++] = p[i];
    }
  }
  os->length = w;
  return 1;
}

}  // extern "C"
