// A classic libpcap capture file of UDP datagrams over IPv4 and Ethernet,
// for a packet decoder to read back.

#ifndef VESK_TESTS_INTEROP_PCAP_WRITER_H
#define VESK_TESTS_INTEROP_PCAP_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "interop/message.h"

namespace interop {

struct Datagram {
  Bytes payload;             // at most 65507 bytes, the most one IPv4 datagram carries
  std::uint16_t dst_port;    // 161 for requests and responses, 162 for traps
};

// WritePcap writes the datagrams as frames 1, 2, ... of a new capture file
// at path; false when the file cannot be written or a payload is too long.
bool WritePcap(const std::string &path, const std::vector<Datagram> &datagrams);

}  // namespace interop

#endif  // VESK_TESTS_INTEROP_PCAP_WRITER_H
