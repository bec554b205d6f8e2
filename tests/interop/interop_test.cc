// Proof of the codec against independent SNMP implementations: messages
// that our encoder builds are read by Net-SNMP's library and by Wireshark's
// decoder with the same fields, and messages that Net-SNMP's library builds
// are read by our decoder with the same fields.

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "interop/message.h"
#include "interop/netsnmp_peer.h"
#include "interop/pcap_writer.h"
#include "interop/tshark_reader.h"
#include "interop/vesk_side.h"
#include "support/log_capture.h"

namespace interop {

// GoogleTest finds this through the argument's namespace, so it has to stand outside the unnamed
// namespace below. The decoder's findings follow the message in brackets.
void PrintTo(const DecodedFrame &f, std::ostream *os) {
  PrintTo(f.message, os);
  for (const std::string &p : f.problems) *os << " [" << p << "]";
}

namespace {

using vesk::test::Events;
using vesk::test::TakeEvents;

const Sids kSysDescr = {1, 3, 6, 1, 2, 1, 1, 1, 0};

// The prefix is taken by value, so a caller can extend the same base many times without changing
// it.
Sids Under(Sids prefix, std::initializer_list<std::uint32_t> tail) {
  prefix.insert(prefix.end(), tail);
  return prefix;
}

// Callers pass the list's size plus one, which numbers the bindings from 1; in a failure the name
// then tells which value went wrong.
Sids Indexed(Sids prefix, std::size_t index) {
  prefix.push_back(static_cast<std::uint32_t>(index));
  return prefix;
}

// Serves the PDU types 0xA0 to 0xA3, which share one layout. The trap fields keep their defaults,
// and a decoded message must leave them so as well to compare equal.
Message Request(int type, std::int32_t id, std::vector<Binding> bindings,
                std::int32_t status = 0, std::int32_t index = 0) {
  Message m;
  m.community = ToBytes("public");
  m.pdu_type = type;
  m.request_id = id;
  m.error_status = status;
  m.error_index = index;
  m.bindings = std::move(bindings);
  return m;
}

// A v1 Trap has its own layout without request id or error fields, so those stay at their defaults
// here.
Message Trap(Sids enterprise, Bytes agent, std::int32_t generic, std::int32_t specific,
             std::uint32_t time, std::vector<Binding> bindings) {
  Message m;
  m.community = ToBytes("public");
  m.pdu_type = 0xA4;
  m.enterprise = std::move(enterprise);
  m.agent_addr = std::move(agent);
  m.generic_trap = generic;
  m.specific_trap = specific;
  m.time_ticks = time;
  m.bindings = std::move(bindings);
  return m;
}

// The repeating alphabet makes a shifted or cut string visible, which a single repeated octet
// would not: Filled(28) ends in "zab".
Bytes Filled(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

std::vector<Binding> Nulls(int n) {
  std::vector<Binding> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Null({1, 3, 6, 1, 2, 1, 2, 2, 1, 10, static_cast<std::uint32_t>(i + 1)}));
  return out;
}

// One binding for each of the nine tags 0x02, 0x04 to 0x06 and 0x40 to 0x44. The sub-identifier
// 4242 is above 127 and so takes two octets in every name, and the Opaque value holds octets that
// are not text.
std::vector<Binding> EveryValueType() {
  const Sids base = {1, 3, 6, 1, 4, 1, 4242, 1};
  return {Integer(Under(base, {1, 0}), 42),
          String(Under(base, {2, 0}), 0x04, ToBytes("text")),
          Null(Under(base, {3, 0})),
          ObjectId(Under(base, {4, 0}), {1, 3, 6, 1, 4, 1, 4242, 9, 4294967295u}),
          String(Under(base, {5, 0}), 0x40, {10, 0, 0, 1}),
          Unsigned(Under(base, {6, 0}), 0x41, 7),
          Unsigned(Under(base, {7, 0}), 0x42, 8),
          Unsigned(Under(base, {8, 0}), 0x43, 9),
          String(Under(base, {9, 0}), 0x44, {0x01, 0x02, 0xFF})};
}

// fits_udp matters only to the capture test, which puts each message into one datagram; the
// exchange with Net-SNMP's library works on plain octets and takes every case.
struct Case {
  const char *name;
  Message message;
  bool fits_udp = true;  // false for a message larger than one IPv4 datagram
};

// What our encoder builds: every PDU type and value type, integers and
// sub-identifiers at every width, each length form, a Trap.
std::vector<Case> EncoderCases() {
  std::vector<Case> cases;
  cases.push_back({"get, one NULL", Request(0xA0, 12345, {Null(kSysDescr)})});
  cases.push_back({"getnext, no bindings", Request(0xA1, 1, {})});
  cases.push_back({"getnext, ten NULLs", Request(0xA1, 2, Nulls(10))});
  cases.push_back({"set, every value type", Request(0xA3, 77, EveryValueType())});
  cases.push_back(
      {"response, every value type, error fields", Request(0xA2, 78, EveryValueType(), 2, 3)});

  // The values sit on both sides of each change of width in two's complement: 127 is 7F but 128
  // needs 00 80 to stay positive, and -128 is 80 but -129 needs FF 7F.
  std::vector<Binding> integers;
  for (std::int32_t v : {0, 1, 127, 128, 255, 256, -1, -128, -129, 32767, 32768, -32768, -32769,
                         8388607, 8388608, -8388608, -8388609, INT32_MAX, INT32_MIN})
    integers.push_back(Integer(Indexed({1, 3, 6, 1, 4, 1, 4242, 2}, integers.size() + 1), v));
  cases.push_back({"response, integers at every width", Request(0xA2, -1, integers)});

  // Unsigned types are still written as signed integers in BER, so a set top bit costs a leading
  // zero octet: 0x7FFFFFFF takes four content octets and 0x80000000 takes five.
  std::vector<Binding> unsigneds;
  for (int type : {0x41, 0x42, 0x43})
    for (std::uint32_t v : {0u, 127u, 128u, 32767u, 32768u, 8388607u, 8388608u, 0x7FFFFFFFu,
                            0x80000000u, 0xFFFFFFFFu})
      unsigneds.push_back(
          Unsigned(Indexed({1, 3, 6, 1, 4, 1, 4242, 3}, unsigneds.size() + 1), type, v));
  cases.push_back({"response, Counter Gauge TimeTicks at every width",
                   Request(0xA2, 0x7FFFFFFF, unsigneds)});
  cases.push_back({"request ids at the limits", Request(0xA3, INT32_MIN, {}, 5, INT32_MAX)});

  // A sub-identifier carries seven bits per octet: 127 is 7F, 128 is 81 00, and 4294967295 takes
  // five octets. In the value, v is followed by 0 and v again, so a decoder that misses where one
  // ends goes wrong on the next.
  std::vector<Binding> subids;
  for (std::uint32_t v : {127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u, 268435456u,
                          4294967295u})
    subids.push_back(ObjectId({1, 3, 6, 1, 4, 1, v}, {1, 3, v, 0, v}));
  // 128 sub-identifiers is the most SNMP allows in a name. The factor spreads them over several
  // widths, from 0 in one octet through 40503 in three to 125 x 40503 = 5062875 in four.
  Sids longest = {1, 3};
  for (std::uint32_t i = 0; longest.size() < 128; ++i) longest.push_back(i * 40503u);
  subids.push_back(ObjectId(longest, longest));
  cases.push_back({"sub-identifiers at every width, 128 sub-identifiers",
                   Request(0xA2, 9, subids)});

  // Lengths up to 127 take one octet, 128 to 255 take two (81 80 for 128) and 256 to 65535 take
  // three (82 01 00 for 256). Here the index in the name is the string's length, not its position.
  std::vector<Binding> strings;
  for (std::size_t n : {0, 1, 127, 128, 255, 256, 1000})
    strings.push_back(String(Indexed({1, 3, 6, 1, 4, 1, 4242, 4}, n), 0x04, Filled(n)));
  cases.push_back({"strings at each length form", Request(0xA2, 10, strings)});
  cases.push_back({"8192-byte string",
                   Request(0xA3, 11, {String({1, 3, 6, 1, 4, 1, 4242, 5, 0}, 0x04, Filled(8192))})});
  cases.push_back({"8192-byte Opaque",
                   Request(0xA2, 12, {String({1, 3, 6, 1, 4, 1, 4242, 5, 1}, 0x44, Filled(8192))})});
  // With 128 octets the community needs the long length form too, in the message header and not in
  // a binding.
  Message long_community = Request(0xA0, 13, {Null(kSysDescr)});
  long_community.community = Filled(128);
  cases.push_back({"128-byte community", long_community});
  Message empty_community = Request(0xA0, 14, {Null(kSysDescr)});
  empty_community.community.clear();
  cases.push_back({"empty community", empty_community});

  // Nine strings of 8192 octets make 73728, so the lengths that enclose them no longer fit in two
  // octets and take three.
  std::vector<Binding> huge;
  for (std::uint32_t i = 0; i < 9; ++i)
    huge.push_back(String({1, 3, 6, 1, 4, 1, 4242, 6, i}, 0x04, Filled(8192)));
  cases.push_back({"message of more than 65535 octets", Request(0xA2, 15, huge), false});

  cases.push_back({"trap, enterprise specific",
                   Trap({1, 3, 6, 1, 4, 1, 4242}, {192, 0, 2, 10}, 6, 77, 0xFFFFFFFFu,
                        EveryValueType())});
  cases.push_back({"trap, cold start, no bindings",
                   Trap({1, 3, 6, 1, 4, 1, 4242, 1}, {10, 0, 0, 1}, 0, 0, 0, {})});
  return cases;
}

// The process id keeps test processes that run at the same time from writing the same file.
std::string PcapPath(const char *name) {
  return testing::TempDir() + "vesk_interop_" + std::to_string(getpid()) + "_" + name + ".pcap";
}

// Agreement is checked twice: Net-SNMP must read the fields that went in, and must itself write
// the same octets from them. An empty result from Build means failure, with the reason in why.
TEST(OurEncoder, NetSnmpReadsTheSameMessageAndWritesTheSameOctets) {
  for (const Case &c : EncoderCases()) {
    SCOPED_TRACE(c.name);
    std::string why;
    const Bytes ours = vesk_side::Build(c.message, &why);
    ASSERT_FALSE(ours.empty()) << why;
    // Taking the events also clears them, so a message logged in one case is not blamed on the
    // next.
    EXPECT_EQ(TakeEvents(), Events{});
    const std::optional<Message> theirs = netsnmp::Parse(ours, &why);
    ASSERT_TRUE(theirs.has_value()) << why << "\n" << Hex(ours, 200);
    EXPECT_EQ(*theirs, c.message) << Hex(ours, 200);
    // Both write the shortest forms, so the octets agree as well.
    EXPECT_EQ(Hex(ours, SIZE_MAX), Hex(netsnmp::Build(c.message, &why), SIZE_MAX)) << why;
  }
}

TEST(OurEncoder, TsharkDecodesTheSameMessageWithoutFindings) {
  std::vector<Datagram> datagrams;
  std::vector<const Case *> sent;
  // Kept in a named vector because sent holds pointers into it, which have to stay valid until the
  // frames are compared.
  const std::vector<Case> cases = EncoderCases();
  for (const Case &c : cases) {
    if (!c.fits_udp) continue;
    std::string why;
    Bytes ours = vesk_side::Build(c.message, &why);
    ASSERT_FALSE(ours.empty()) << c.name << ": " << why;
    // Traps go to port 162 and the rest to 161, the ports by which the decoder recognises SNMP.
    datagrams.push_back({std::move(ours), static_cast<std::uint16_t>(
                                              c.message.pdu_type == 0xA4 ? 162 : 161)});
    sent.push_back(&c);
  }
  // The last frame is a control that the decoder must report, so that a
  // silent decoder cannot pass: the first message with its last NULL made
  // to announce one content octet past the end.
  Bytes bad = datagrams.front().payload;
  // This relies on the first case ending in a NULL binding, whose last octets 05 00 become 05 01.
  // Another case put first in EncoderCases would change what the control frame tests.
  bad.back() = 0x01;
  datagrams.push_back({bad, 161});

  const std::string pcap = PcapPath("encoder");
  ASSERT_TRUE(WritePcap(pcap, datagrams));
  std::string why;
  const std::vector<DecodedFrame> frames = ReadWithTshark(VESK_TSHARK, pcap, &why);
  // Frames are matched to cases by position, with one more frame than sent has entries, so a
  // differing count must stop the test before the loop indexes them.
  ASSERT_EQ(frames.size(), datagrams.size()) << why;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i]->name);
    EXPECT_TRUE(frames[i].has_snmp);
    EXPECT_EQ(frames[i].problems, std::vector<std::string>{});
    EXPECT_EQ(frames[i].message, sent[i]->message);
  }
  EXPECT_FALSE(frames.back().problems.empty()) << "the control frame was not reported";
  std::remove(pcap.c_str());
  std::remove((pcap + ".err").c_str());
  EXPECT_EQ(TakeEvents(), Events{});
}

// What Net-SNMP's library builds for SNMPv1 Get, GetNext, Set, Response and
// Trap, read by our decoder.
TEST(OurDecoder, ReadsWhatNetSnmpBuilds) {
  // Several bindings here share one name, which is fine since they are compared in order. In the
  // last value 268435456, 2097152, 16384 and 128 are the smallest sub-identifiers that take five,
  // four, three and two octets.
  const std::vector<Case> cases = {
      {"get", Request(0xA0, 12345, {Null(kSysDescr)})},
      {"getnext", Request(0xA1, 1, Nulls(3))},
      {"set", Request(0xA3, -77, EveryValueType())},
      {"response", Request(0xA2, 0x7FFFFFFF, EveryValueType(), 5, 9)},
      {"response, limits",
       Request(0xA2, INT32_MIN,
               {Integer(kSysDescr, INT32_MIN), Integer(kSysDescr, -129),
                Unsigned(kSysDescr, 0x41, 0xFFFFFFFFu), Unsigned(kSysDescr, 0x42, 0x80000000u),
                Unsigned(kSysDescr, 0x43, 128), String(kSysDescr, 0x04, Filled(300)),
                ObjectId({1, 3, 6, 1, 4294967295u}, {1, 3, 268435456u, 2097152u, 16384u, 128u})})},
      {"trap", Trap({1, 3, 6, 1, 4, 1, 4242}, {192, 0, 2, 10}, 6, 77, 0xFFFFFFFFu,
                    EveryValueType())},
      {"trap, no bindings", Trap({1, 3, 6, 1, 6, 3, 1, 1, 5}, {10, 1, 2, 3}, 2, 0, 4711, {})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // The expected message never passes through our encoder, so an error shared by our encoder and
    // decoder cannot cancel itself out.
    const Bytes theirs = netsnmp::Build(c.message, &why);
    ASSERT_FALSE(theirs.empty()) << why;
    const std::optional<Message> ours = vesk_side::Parse(theirs, &why);
    ASSERT_TRUE(ours.has_value()) << why << "\n" << Hex(theirs, 200);
    EXPECT_EQ(*ours, c.message) << Hex(theirs, 200);
    EXPECT_EQ(TakeEvents(), Events{});
  }
}

}  // namespace
}  // namespace interop
