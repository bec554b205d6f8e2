// Wireshark's command-line decoder as a black-box peer: it reads a capture
// file and gives, per frame, the SNMP message it decoded and every expert
// finding of warning level or above (malformed packets included).

#ifndef VESK_TESTS_INTEROP_TSHARK_READER_H
#define VESK_TESTS_INTEROP_TSHARK_READER_H

#include <string>
#include <vector>

#include "interop/message.h"

namespace interop {

struct DecodedFrame {
  bool has_snmp = false;
  Message message;
  std::vector<std::string> problems;
};

// ReadWithTshark runs the decoder at tshark on the capture file at pcap and
// returns its frames in order; empty with *why set when it cannot run.
std::vector<DecodedFrame> ReadWithTshark(const std::string &tshark, const std::string &pcap,
                                         std::string *why);

}  // namespace interop

#endif  // VESK_TESTS_INTEROP_TSHARK_READER_H
