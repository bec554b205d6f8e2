// A neutral description of one SNMPv1 message, independent of any
// implementation's records: what the interop tests build with one side and
// expect to read back from the other.

#ifndef VESK_TESTS_INTEROP_MESSAGE_H
#define VESK_TESTS_INTEROP_MESSAGE_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace interop {

using Bytes = std::vector<std::uint8_t>;
using Sids = std::vector<std::uint32_t>;

// Binding: a name and a value; type is the value's tag and selects which of
// number (INTEGER as its signed value, Counter, Gauge, TimeTicks as
// unsigned), octets (OCTET STRING, IpAddress, Opaque) or oid is meaningful.
struct Binding {
  Sids name;
  int type = 0x05;
  std::int64_t number = 0;
  Bytes octets;
  Sids oid;
  bool operator==(const Binding &) const = default;
};

struct Message {
  long version = 0;
  Bytes community;
  int pdu_type = 0xA0;
  // GetRequest, GetNextRequest, GetResponse, SetRequest
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  // Trap
  Sids enterprise;
  Bytes agent_addr;
  std::int32_t generic_trap = 0;
  std::int32_t specific_trap = 0;
  std::uint32_t time_ticks = 0;
  std::vector<Binding> bindings;
  bool operator==(const Message &) const = default;
};

// Helpers to write bindings in tables.
Binding Null(Sids name);
Binding Integer(Sids name, std::int32_t value);
Binding Unsigned(Sids name, int type, std::uint32_t value);
Binding String(Sids name, int type, Bytes octets);
Binding ObjectId(Sids name, Sids value);

Bytes ToBytes(const std::string &text);
std::string Hex(const Bytes &bytes, std::size_t limit = 64);
std::string DottedOid(const Sids &sids);

void PrintTo(const Binding &b, std::ostream *os);
void PrintTo(const Message &m, std::ostream *os);

}  // namespace interop

#endif  // VESK_TESTS_INTEROP_MESSAGE_H
