// The session's receive path over arbitrary bytes, after a first byte that
// chooses the way in: a datagram from the agent or a trap record on the
// trap channel (framed with its true length), read directly (Snmp_Receive)
// or delivered by the wait for input (responses to the queue, traps to the
// handler).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/session.h"
#include "session_harness.h"
#include "veskmon/session.h"

namespace {

constexpr std::size_t kMaxDatagram = 65000;

void Deliver(bool direct, int descriptor) {
  SnmpPdu *pdu = nullptr;
  if (direct) {
    if (Snmp_Receive(descriptor, &pdu) == 0) Snmp_FreeSnmpPdu(pdu);
  } else {
    int32_t any = -1;
    if (Snmp_GetResponse(0, &any, &pdu) == 0) Snmp_FreeSnmpPdu(pdu);
  }
  vesk::fuzz::ForgetResponses();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::OpenSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  vesk::fuzz::Harness &h = vesk::fuzz::OpenSession();
  const std::uint8_t way = data[0] & 3;
  ++data;
  --size;
  const bool direct = (way & 1) == 0;
  if ((way & 2) == 0) {
    if (size > kMaxDatagram || !vesk::fuzz::SendDatagram(data, size)) return 0;
    Deliver(direct, fd);
    // A datagram the wait did not take (a trap arriving first) is read now.
    while (vesk::fuzz::Readable(fd)) Deliver(false, fd);
    return 0;
  }
  unsigned char header[10] = {127, 0, 0, 1, 0, 162};
  const auto length = static_cast<std::int32_t>(size);
  std::memcpy(header + 6, &length, sizeof length);
  vesk::fuzz::WriteAll(h.trap_writer, header, sizeof header);
  vesk::fuzz::WriteAll(h.trap_writer, data, size);
  // The whole record, however long, is read before the call returns.
  Deliver(direct, vesk::mgr::trap_fd);
  if (vesk::mgr::trap_fd == -1 || vesk::fuzz::Readable(vesk::mgr::trap_fd)) __builtin_trap();
  return 0;
}
