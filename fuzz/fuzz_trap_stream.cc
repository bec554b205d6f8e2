// The trap channel's whole content as arbitrary bytes, the daemon closing
// its end after them: the session reads record after record until the
// stream has ended and the channel has been connected anew. The first byte
// chooses how: directly (Snmp_Receive, a record at a time) or through the
// wait for input (which reads what the channel holds and delivers every
// record in it), or the two in turn; with or without a trap handler, and
// with a handler that itself takes the next record with Snmp_Receive while
// the wait's records are being delivered. No read may hang, and each must
// consume input.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "internal/session.h"
#include "session_harness.h"
#include "veskmon/session.h"

namespace {

constexpr std::size_t kMaxStream = 1 << 16;

// The handler: releases the trap, or first takes the next record itself
// from the input's channel (whose writer is closed: a read never blocks).
bool g_nested = false;
int g_channel = -1;
void Handler(SnmpPdu *pdu) {
  Snmp_FreeSnmpPdu(pdu);
  if (!g_nested || vesk::mgr::trap_fd != g_channel) return;
  SnmpPdu *next = nullptr;
  if (Snmp_Receive(vesk::mgr::trap_fd, &next) == 0) Snmp_FreeSnmpPdu(next);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::OpenSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0 || size > kMaxStream) return 0;
  vesk::fuzz::OpenSession();
  const bool direct_first = (data[0] & 1) == 0;
  const bool alternate = (data[0] & 2) != 0;
  g_nested = (data[0] & 8) != 0;
  Snmp_SetTrapHandler((data[0] & 4) != 0 ? Handler : nullptr);
  ++data;
  --size;
  // A fresh channel in place of the session's: the daemon's end gets the
  // bytes and is closed.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) __builtin_trap();
  const int buffer = static_cast<int>(kMaxStream * 2);
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (vesk::mgr::trap_fd == -1) {
    vesk::mgr::trap_fd = pair[0];
  } else {
    dup2(pair[0], vesk::mgr::trap_fd);
    close(pair[0]);
  }
  const int channel = vesk::mgr::trap_fd;
  g_channel = channel;
  vesk::fuzz::WriteAll(pair[1], data, size);
  close(pair[1]);

  // Each read takes at least one byte or meets the end; so many reads as
  // there are bytes, and one for the end, are enough.
  for (std::size_t reads = 0; reads <= size + 1; ++reads) {
    if (vesk::mgr::trap_fd != channel || !vesk::fuzz::Readable(channel)) break;
    SnmpPdu *pdu = nullptr;
    const bool direct = alternate ? (reads % 2 == 0) == direct_first : direct_first;
    if (direct) {
      if (Snmp_Receive(channel, &pdu) == 0) Snmp_FreeSnmpPdu(pdu);
    } else {
      int32_t any = -1;
      if (Snmp_GetResponse(0, &any, &pdu) == 0) Snmp_FreeSnmpPdu(pdu);
    }
    vesk::fuzz::ForgetResponses();
  }
  // The stream ended: the session either connected anew or gave the channel
  // up; it never goes on reading the old one.
  if (vesk::mgr::trap_fd == channel && vesk::fuzz::Readable(channel)) __builtin_trap();
  vesk::fuzz::DropPending();
  return 0;
}
