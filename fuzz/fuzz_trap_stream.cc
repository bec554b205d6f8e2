// The trap channel's whole content as arbitrary bytes, the daemon closing
// its end after them: the session reads record after record (directly, or
// through the wait for input, as the first byte chooses) until the stream
// has ended and the channel has been connected anew. No read may hang, and
// each must consume input.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "internal/session.h"
#include "session_harness.h"
#include "veskmon/session.h"

namespace {

constexpr std::size_t kMaxStream = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vesk::fuzz::OpenSession();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0 || size > kMaxStream) return 0;
  vesk::fuzz::OpenSession();
  const bool direct = (data[0] & 1) == 0;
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
  vesk::fuzz::WriteAll(pair[1], data, size);
  close(pair[1]);

  // Each read takes at least one byte or meets the end; so many reads as
  // there are bytes, and one for the end, are enough.
  for (std::size_t reads = 0; reads <= size + 1; ++reads) {
    if (vesk::mgr::trap_fd != channel || !vesk::fuzz::Readable(channel)) break;
    SnmpPdu *pdu = nullptr;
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
