// What the session takes from outside: a datagram or trap message through
// the decoder and dispatcher (both modes), and a trap channel's byte stream
// through the record reader. Nothing may crash, leak or read past its
// buffer; every record handed over is released.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "internal/session.h"

namespace {

namespace mgr = vesk::mgr;

void drop_trap(SnmpPdu *pdu) { Snmp_FreeSnmpPdu(pdu); }

// read_records plays bytes as the daemon's end of a trap channel that then
// closes, and reads records until the channel is gone.
void read_records(const uint8_t *data, size_t size) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(ends[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(ends[1]);
  mgr::trap_fd = ends[0];
  unsigned char buffer[mgr::kBufferSize];
  // Each record read consumes at least one byte or ends the channel (no
  // path to reconnect to).
  while (mgr::trap_fd != -1) {
    int32_t length = sizeof buffer;
    mgr::snmp_Receive_Trap(buffer, &length);
    if (length > 0) mgr::snmp_Process_Data(mgr::kDispatch, buffer, length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    vesk::fuzz::quiet_logger();
    mgr::snmpInt.trapHandler = drop_trap;
    return true;
  }();
  (void)ready;
  if (size == 0 || size > 65536) return 0;
  const int use = data[0] % 3;
  ++data;
  --size;
  if (use == 2) {
    read_records(data, size);
  } else {
    Snmp_FreeSnmpPdu(mgr::snmp_Process_Data(use, data, static_cast<int32_t>(size)));
  }
  mgr::empty_queue();
  return 0;
}
