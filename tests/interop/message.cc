/*
 * Builds the messages' bindings for the interop tests and prints bindings and messages when a
 * comparison fails. Each builder sets the type tag and the one value field that type uses, leaving
 * the others zero or empty, as a decoder's result must also do to compare equal. Both PrintTo
 * overloads are picked up by GoogleTest, and the one for a message calls the one for a binding.
 */
#include "interop/message.h"

#include <cstdio>

namespace interop {

Binding Null(Sids name) { return Binding{std::move(name), 0x05, 0, {}, {}}; }

Binding Integer(Sids name, std::int32_t value) {
  return Binding{std::move(name), 0x02, value, {}, {}};
}

// The tag is the caller's because 0x41, 0x42 and 0x43 share this form.
Binding Unsigned(Sids name, int type, std::uint32_t value) {
  return Binding{std::move(name), type, value, {}, {}};
}

Binding String(Sids name, int type, Bytes octets) {
  return Binding{std::move(name), type, 0, std::move(octets), {}};
}

Binding ObjectId(Sids name, Sids value) {
  return Binding{std::move(name), 0x06, 0, {}, std::move(value)};
}

Bytes ToBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The limit counts octets, not digits: 01 02 FF with a limit of 2 gives "0102...(3 bytes)".
std::string Hex(const Bytes &bytes, std::size_t limit) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string DottedOid(const Sids &sids) {
  std::string out;
  for (std::size_t i = 0; i < sids.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(sids[i]);
  }
  return out;
}

void PrintTo(const Binding &b, std::ostream *os) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "0x%02x", b.type);
  *os << DottedOid(b.name) << " " << tag << " ";
  switch (b.type) {
    case 0x02: case 0x41: case 0x42: case 0x43:
      *os << b.number;
      break;
    case 0x04: case 0x40: case 0x44:
      *os << Hex(b.octets);
      break;
    case 0x06:
      *os << DottedOid(b.oid);
      break;
    // A NULL has no value, so its name and tag are all that is printed.
    default:
      break;
  }
}

void PrintTo(const Message &m, std::ostream *os) {
  char tag[8];
  std::snprintf(tag, sizeof tag, "0x%02x", m.pdu_type);
  *os << "{v" << m.version << " community " << Hex(m.community) << " pdu " << tag;
  if (m.pdu_type == 0xA4) {
    *os << " enterprise " << DottedOid(m.enterprise) << " agent " << Hex(m.agent_addr)
        << " generic " << m.generic_trap << " specific " << m.specific_trap << " time "
        << m.time_ticks;
  } else {
    *os << " id " << m.request_id << " status " << m.error_status << " index " << m.error_index;
  }
  for (const Binding &b : m.bindings) {
    *os << "; ";
    PrintTo(b, os);
  }
  *os << "}";
}

}  // namespace interop
