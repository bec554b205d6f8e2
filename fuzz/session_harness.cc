/*
 * Builds one session whose peers live in the same process, so a target can play both the agent and
 * the trap daemon. Build binds the listener and the agent socket before Snmp_Open, because the
 * configuration carries their path and port; only afterwards does it accept the trap connection
 * and learn the session's own address. OpenSession keeps the result, which SendDatagram and
 * DropPending fetch themselves, while WriteAll and Readable work on whatever descriptor they are
 * given.
 */
#include "session_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "veskmon/session.h"

namespace vesk::fuzz {
namespace {

void Need(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }
}

void FreeTrap(SnmpPdu *pdu) { Snmp_FreeSnmpPdu(pdu); }

Harness Build() {
  quiet_logger();
  Harness h;
  const std::string dir = make_temp_dir("vesk_fuzz");
  const std::string mib = dir + "/fuzz.dat";
  std::FILE *f = std::fopen(mib.c_str(), "w");
  Need(f != nullptr, "MIB file");
  std::fputs("sysUpTime 1.3.6.1.2.1.1.3 TimeTicks read-only\n", f);
  std::fclose(f);
  setenv("TARQ_HOSTNAME", "fuzz", 1);

  static std::string trap_path = dir + "/draxl";
  // Non-blocking so that the accept loop in DropPending ends once no connection waits.
  h.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  // The length test sets no errno itself, so Need would otherwise print an unrelated reason.
  errno = ENAMETOOLONG;
  Need(trap_path.size() < sizeof un.sun_path, "trap channel path");
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, trap_path.c_str(), sizeof un.sun_path - 1);
  Need(h.listener >= 0 && bind(h.listener, reinterpret_cast<sockaddr *>(&un), sizeof un) == 0 &&
           listen(h.listener, 64) == 0,
       "trap listener");

  // The port stays 0 in the bind, so the system picks a free one; getsockname reads it back for
  // config.port.
  h.agent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  Need(h.agent >= 0 && bind(h.agent, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0 &&
           getsockname(h.agent, reinterpret_cast<sockaddr *>(&in), &len) == 0,
       "agent socket");

  // Static, like trap_path, because config holds bare pointers into these strings and they must
  // not dangle once Build returns.
  static std::string community = "public", host = "127.0.0.1";
  static std::string mib_path = mib;
  SnmpConfig config{};
  config.MIBfname = mib_path.data();
  config.clusterName = community.data();
  config.host = host.data();
  config.trap_fifo_path = trap_path.data();
  config.port = ntohs(in.sin_port);
  config.timeOut = 60;
  vesk::clock::fake::enable(1'000'000, 0);
  int32_t descriptors[2];
  Need(Snmp_Open(&config, descriptors) == 0, "Snmp_Open");
  Need(Snmp_SetTrapHandler(FreeTrap) == 0, "Snmp_SetTrapHandler");
  // Accept on the non-blocking listener would fail at once if the connection were not there yet,
  // hence the wait of up to 5 seconds.
  pollfd p{h.listener, POLLIN, 0};
  Need(poll(&p, 1, 5000) == 1, "trap connection");
  h.trap_writer = accept(h.listener, nullptr, nullptr);
  Need(h.trap_writer >= 0, "accept");

  // The session's socket is bound here, so that the agent knows where it
  // receives before the first request.
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = sizeof client;
  Need(bind(fd, reinterpret_cast<sockaddr *>(&client), sizeof client) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr *>(&client), &len) == 0,
       "client address");
  h.client = client;
  return h;
}

}  // namespace

Harness &OpenSession() {
  static Harness h = Build();
  return h;
}

bool SendDatagram(const std::uint8_t *data, std::size_t size) {
  Harness &h = OpenSession();
  return sendto(h.agent, data, size, 0, reinterpret_cast<const sockaddr *>(&h.client),
                sizeof h.client) == static_cast<ssize_t>(size);
}

void WriteAll(int descriptor, const std::uint8_t *data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which Need reports, instead of a
    // SIGPIPE that kills the process silently.
    const ssize_t n = send(descriptor, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    Need(n > 0, "write to the trap channel");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void DropPending() {
  Harness &h = OpenSession();
  for (;;) {
    const int c = accept(h.listener, nullptr, nullptr);
    if (c < 0) return;
    close(c);
  }
}

bool Readable(int descriptor) {
  pollfd p{descriptor, POLLIN, 0};
  // The zero timeout makes this a pure check. A hang-up counts as readable too, while a descriptor
  // of -1 is ignored by poll and gives false.
  return poll(&p, 1, 0) == 1;
}

void ForgetResponses() { vesk::mgr::empty_queue(); }

}  // namespace vesk::fuzz
