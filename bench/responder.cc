// bench_responder: the trivial agent of the client benchmark. It answers
// every SNMPv1 GetRequest with a GetResponse carrying the same request
// identifier and bindings, by rewriting the PDU's tag in place and sending
// the datagram back, so that it costs next to nothing and the same for
// every client. Anything else is ignored.
//
// It binds a UDP socket to 127.0.0.1 at a port the system chooses, writes
// that port as one line on standard output, and serves until it is sent
// SIGTERM or its parent exits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "bench_net.h"

namespace {

using vesk::bench::Skip;

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kOctetString = 0x04;
constexpr unsigned char kGetRequest = 0xA0, kGetResponse = 0xA2;

// The offset of the PDU's tag in a community message, or -1.
long PduTagOffset(const unsigned char *data, long size) {
  long at = Skip(data, size, 0, kSequence, false);
  if (at >= 0) at = Skip(data, size, at, kInteger, true);      // version
  if (at >= 0) at = Skip(data, size, at, kOctetString, true);  // community
  return at >= 0 && at < size ? at : -1;
}

}  // namespace

int main() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t self_size = sizeof self;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_size) != 0) {
    std::perror("bench_responder");
    return 2;
  }
  std::printf("%d\n", ntohs(self.sin_port));
  std::fflush(stdout);

  unsigned char buffer[65536];
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&peer), &peer_size);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("bench_responder: recvfrom");
      return 2;
    }
    const long tag = PduTagOffset(buffer, got);
    if (tag < 0 || buffer[tag] != kGetRequest) continue;
    buffer[tag] = kGetResponse;
    sendto(fd, buffer, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr *>(&peer),
           peer_size);
  }
}
