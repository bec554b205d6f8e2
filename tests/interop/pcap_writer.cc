/*
 * Assembles a whole capture file in memory and writes it in one go. WritePcap lays down the file
 * header, then for each datagram a record header and the Ethernet frame that Frame builds around
 * the payload. A payload that is too long is refused before the file is opened, so an existing
 * file at the path is then left as it was.
 */
#include "interop/pcap_writer.h"

#include <cstdio>
#include <memory>

namespace interop {
namespace {

constexpr std::size_t kEthernet = 14, kIpv4 = 20, kUdp = 8;
// The IPv4 total length field has 16 bits; a larger payload would make the lengths computed in
// Frame wrap.
constexpr std::size_t kMaxPayload = 0xFFFF - kIpv4 - kUdp;

// Little-endian for the file's own headers (the magic number tells readers
// the byte order), big-endian for the protocol headers.
void le32(Bytes &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le16(Bytes &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void be16(Bytes &out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes Frame(const Datagram &d, std::uint16_t ip_id) {
  Bytes f;
  const std::uint8_t dst_mac[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  const std::uint8_t src_mac[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  f.insert(f.end(), dst_mac, dst_mac + 6);
  f.insert(f.end(), src_mac, src_mac + 6);
  be16(f, 0x0800);

  const std::size_t ip_start = f.size();
  f.push_back(0x45);  // version 4, 5 header words
  f.push_back(0x00);
  be16(f, static_cast<std::uint16_t>(kIpv4 + kUdp + d.payload.size()));
  be16(f, ip_id);
  be16(f, 0x4000);    // don't fragment
  f.push_back(64);    // time to live
  f.push_back(17);    // UDP
  be16(f, 0);         // header checksum, filled below
  const std::uint8_t src_ip[] = {192, 0, 2, 1}, dst_ip[] = {192, 0, 2, 2};
  f.insert(f.end(), src_ip, src_ip + 4);
  f.insert(f.end(), dst_ip, dst_ip + 4);
  // The header checksum is the complement of the sum of the ten 16-bit header words, taken while
  // the checksum field is still zero. Carries are folded back in: 0x2ABCD becomes 0xABCD + 2 =
  // 0xABCF. The result goes to bytes 10 and 11 of the header.
  std::uint32_t sum = 0;
  for (std::size_t i = ip_start; i < ip_start + kIpv4; i += 2)
    sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto checksum = static_cast<std::uint16_t>(~sum);
  f[ip_start + 10] = static_cast<std::uint8_t>(checksum >> 8);
  f[ip_start + 11] = static_cast<std::uint8_t>(checksum);

  be16(f, 40000);  // source port
  be16(f, d.dst_port);
  be16(f, static_cast<std::uint16_t>(kUdp + d.payload.size()));
  be16(f, 0);      // no UDP checksum
  f.insert(f.end(), d.payload.begin(), d.payload.end());
  return f;
}

}  // namespace

bool WritePcap(const std::string &path, const std::vector<Datagram> &datagrams) {
  Bytes file;
  le32(file, 0xA1B2C3D4);  // microsecond timestamps
  le16(file, 2);
  le16(file, 4);
  le32(file, 0);           // GMT offset
  le32(file, 0);           // timestamp accuracy
  le32(file, 0x40000);     // snapshot length
  le32(file, 1);           // Ethernet
  std::uint32_t seconds = 1700000000;
  std::uint16_t ip_id = 1;
  for (const Datagram &d : datagrams) {
    if (d.payload.size() > kMaxPayload) return false;
    const Bytes frame = Frame(d, ip_id++);
    // Each record header holds seconds, microseconds, captured length and original length. The two
    // lengths are equal because no frame is cut, and the rising seconds keep the frames in time
    // order.
    le32(file, seconds++);
    le32(file, 0);
    le32(file, static_cast<std::uint32_t>(frame.size()));
    le32(file, static_cast<std::uint32_t>(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
  }
  std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!out) return false;
  if (std::fwrite(file.data(), 1, file.size(), out.get()) != file.size()) return false;
  // Buffered data may reach the disk only at this close, so its result counts as part of the
  // write. Releasing the pointer first prevents a second close by the deleter.
  return std::fclose(out.release()) == 0;
}

}  // namespace interop
