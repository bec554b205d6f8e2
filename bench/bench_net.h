// What the benchmark programs share of the network: loopback addresses, a
// free UDP port, and the step over one BER element of a message.

#ifndef VESK_BENCH_BENCH_NET_H
#define VESK_BENCH_BENCH_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vesk::bench {

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// FreeUdpPort is a UDP port of the loopback address that was free a moment
// ago, or -1.
inline int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(0);
  socklen_t size = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : -1;
}

// Skip steps over the identifier and length octets of one element of type
// tag at data[at], and over its contents too with skip_contents. Returns
// the offset after them, or -1 when the element is not there or does not
// fit in size bytes.
inline long Skip(const unsigned char *data, long size, long at, unsigned char tag,
                 bool skip_contents) {
  if (at < 0 || at + 2 > size || data[at] != tag) return -1;
  long length = data[at + 1];
  at += 2;
  if (length & 0x80) {
    const int octets = static_cast<int>(length & 0x7f);
    if (octets < 1 || octets > 3 || at + octets > size) return -1;
    length = 0;
    for (int i = 0; i < octets; ++i) length = (length << 8) | data[at++];
  }
  if (at + length > size) return -1;
  return skip_contents ? at + length : at;
}

}  // namespace vesk::bench

#endif  // VESK_BENCH_BENCH_NET_H
