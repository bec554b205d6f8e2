// Message envelope, receiving side: ParseAuthentication's version check,
// community and PDU copies, the end of the message, its refusals with their
// events, and a whole received message through ParsePdu.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::bytes;
using vesk::test::Event;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::hex;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

// ParseAuthentication is run on hand-made octets, and the parts it returns, its error code and the
// exact log events are compared with what is expected. Parsed owns the result of one such run and
// frees it; three small helpers build the events of the three sources that can speak on this path.
// Where a PDU was copied out, or could not be, the tests go on to ParsePdu, which works from the
// Authentication and not from the received octets. Events pile up until TakeEvents drains them, so
// a test that expects none also proves that its earlier steps were silent.
Event al(int level, const std::string &text) { return {level, "auth_lib", text}; }
Event pp(int level, const std::string &text) { return {level, "prse_pkt", text}; }
Event ml(int level, const std::string &text) { return {level, "make_lib", text}; }

// The 28-byte GetRequest for 1.3.6.1.2.1.1.1.0, request 12345.
const std::string kGetRequest =
    "A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";
// The 39-byte message carrying it with the community "abcd".
const std::string kMessage = "30 25 02 01 00 04 04 61 62 63 64 " + kGetRequest;

// Parsed runs ParseAuthentication on an exact-size heap copy of the octets
// (plus extra octets beyond the message when given), so that nothing read
// can lie past the data unnoticed; the copy is gone before the result is
// looked at.
struct Parsed {
  // Both start at values that show whether the parser wrote them; -7 is a code that no test here
  // expects.
  Authentication *auth = nullptr;
  int32_t error_code = -7;
  // The length is passed apart from the octets, so that a test can claim a count that differs from
  // the data, such as -1 for a full message. An empty vector may have a null data(), which memcpy
  // must not be given even for zero octets.
  Parsed(const std::vector<uint8_t> &b, int32_t length) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[b.size()]);
    if (!b.empty()) std::memcpy(copy.get(), b.data(), b.size());
    auth = ParseAuthentication(copy.get(), length, &error_code);
  }
  // For well-formed calls: the length is the number of octets in the text.
  explicit Parsed(const std::string &text)
      : Parsed(bytes(text), static_cast<int32_t>(bytes(text).size())) {}
  ~Parsed() { FreeAuthentication(auth); }
};

std::string Bytes(const OctetString *os) {
  return os == nullptr ? "null" : hex(os->octet_ptr, static_cast<std::size_t>(os->length));
}

TEST(ParseAuthentication, TakesTheMessageApart) {
  Parsed m(kMessage);
  ASSERT_NE(m.auth, nullptr);
  EXPECT_EQ(m.error_code, 0);
  EXPECT_EQ(m.auth->version, 0u);
  EXPECT_EQ(Bytes(m.auth->community), "61 62 63 64");
  // The offset counts from the start of the message: 2 octets of SEQUENCE header, 3 of version and
  // 6 of community make 11.
  EXPECT_EQ(m.auth->pdu_offset, 11);
  EXPECT_EQ(Bytes(m.auth->packlet), hex(bytes(kGetRequest)));
  EXPECT_EQ(TakeEvents(), Events{});

  // ParsePdu reads the copy held in m.auth, as the received octets were freed when Parsed was
  // constructed.
  Pdu *pdu = ParsePdu(m.auth);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(pdu->type, GET_REQUEST_TYPE);
  EXPECT_EQ(pdu->request_id, 12345);
  EXPECT_EQ(pdu->vb_count, 1);
  ASSERT_NE(pdu->vb_list, nullptr);
  EXPECT_EQ(pdu->vb_list->name->length, 9);
  EXPECT_EQ(pdu->vb_list->value.type, NULL_TYPE);
  FreePdu(pdu);
}

TEST(ParseAuthentication, IgnoresOctetsAfterTheMessage) {
  // 42 octets are passed while the SEQUENCE describes 39. The surplus is not an error and must not
  // reach the packlet, which still has just the 28 PDU octets.
  Parsed m(kMessage + " 01 02 03");
  ASSERT_NE(m.auth, nullptr);
  EXPECT_EQ(Bytes(m.auth->community), "61 62 63 64");
  EXPECT_EQ(Bytes(m.auth->packlet), hex(bytes(kGetRequest)));

  // A shorter SEQUENCE ends the data for the elements inside it: the
  // community may not run on into the octets after it.
  Parsed cut("30 05 02 01 00 04 02 61 62");
  // The SEQUENCE ends after 2 + 5 = 7 octets, right behind the community's header, although the
  // buffer holds the two octets that the header announces.
  EXPECT_EQ(cut.auth, nullptr);
  EXPECT_EQ(TakeEvents(), (Events{pp(4, "ParseOctetString, past end of packet.\n"),
                                  al(4, "ParseAuthentication, community\n")}));
}

TEST(ParseAuthentication, AcceptsOtherTagsForVersionAndCommunity) {
  // The version comes as a five-octet 0x41 element and the community under tag 0x40. The offset
  // follows the real sizes: 2 + 7 + 5 = 14.
  Parsed m("30 0E 41 05 00 00 00 00 00 40 03 61 62 63 A1 00");
  ASSERT_NE(m.auth, nullptr);
  EXPECT_EQ(m.auth->version, 0u);
  EXPECT_EQ(Bytes(m.auth->community), "61 62 63");
  EXPECT_EQ(m.auth->pdu_offset, 14);
  EXPECT_EQ(Bytes(m.auth->packlet), "A1 00");
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(ParseAuthentication, LongCommunity) {
  const std::string community(128, 'c');
  std::string text = "30 81 A2 02 01 00 04 81 80 ";
  for (char ch : community) text += hex(reinterpret_cast<const uint8_t *>(&ch), 1) + " ";
  Parsed m(text + kGetRequest);
  ASSERT_NE(m.auth, nullptr);
  ASSERT_EQ(m.auth->community->length, 128);
  EXPECT_EQ(std::memcmp(m.auth->community->octet_ptr, community.data(), 128), 0);
  // Here the SEQUENCE header and the community header take 3 octets each: 3 + 3 + 3 + 128 = 137.
  EXPECT_EQ(m.auth->pdu_offset, 137);
  EXPECT_EQ(m.auth->packlet->length, 28);
}

TEST(ParseAuthentication, Refusals) {
  const std::vector<uint8_t> message = bytes(kMessage);
  // The error code tells a version mismatch, 10, from the other refusals, which leave it at 0.
  // Encoded lengths too large for 32 signed bits are reported as 2147483647 and do not wrap to a
  // negative number that could pass the length check. A version of FF FF FF FF is printed as -1.
  // The events run from the innermost parser outwards.
  const struct {
    std::vector<uint8_t> in;
    int32_t length;
    int32_t error_code;
    Events events;
  } rows[] = {
      {std::vector<uint8_t>(message.begin(), message.end() - 1),
       38,
       0,
       {al(4, "ParseAuthentication, bad BER length: expected 38, got 39\n")}},
      {bytes("30 84 FF FF FF F0 02 01 00"),
       9,
       0,
       {al(4, "ParseAuthentication, bad BER length: expected 9, got 2147483647\n")}},
      {bytes("30 84 80 00 00 00 02 01 00"),
       9,
       0,
       {al(4, "ParseAuthentication, bad BER length: expected 9, got 2147483647\n")}},
      {bytes("30 0E 02 01 01 04 04 61 62 63 64 A1 03 02 01 01"),
       16,
       10,
       {al(4, "ParseAuthentication: version failure: expected 0, got 1.\n")}},
      {bytes("30 07 41 05 00 FF FF FF FF"),
       9,
       10,
       {al(4, "ParseAuthentication: version failure: expected 0, got -1.\n")}},
      {bytes("02 01 00"),
       3,
       0,
       {pp(7, "ParseSequence, Unexpected type: 2\n"),
        al(4, "ParseAuthentication, ParseSequence:\n")}},
      {bytes("30 80 02 01 00"),
       5,
       0,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseSequence, length error.\n"),
        al(4, "ParseAuthentication, ParseSequence:\n")}},
      {{},
       0,
       0,
       {pp(4, "ParseType, past end of packet.\n"),
        pp(7, "ParseSequence, Unexpected type: ffffffff\n"),
        al(4, "ParseAuthentication, ParseSequence:\n")}},
      // A negative count is no data.
      {message,
       -1,
       0,
       {pp(4, "ParseType, past end of packet.\n"),
        pp(7, "ParseSequence, Unexpected type: ffffffff\n"),
        al(4, "ParseAuthentication, ParseSequence:\n")}},
      {bytes("30 03 45 01 00"),
       5,
       0,
       {pp(4, "no such type in ParseType (69) (0x45)\n"), pp(7, "ParseUInt, type error.\n"),
        al(4, "ParseAuthentication, version:\n")}},
      {bytes("30 00"),
       2,
       0,
       {pp(4, "ParseType, past end of packet.\n"), pp(7, "ParseUInt, type error.\n"),
        al(4, "ParseAuthentication, version:\n")}},
      {bytes("30 05 02 01 00 45 00"),
       7,
       0,
       {pp(4, "no such type in ParseType (69) (0x45)\n"), pp(7, "ParseOctetString, type error.\n"),
        al(4, "ParseAuthentication, community\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(hex(row.in));
    // The row's own length is used and not in.size(), which matters for the row that passes -1
    // with a whole message.
    Parsed m(row.in, row.length);
    EXPECT_EQ(m.auth, nullptr);
    EXPECT_EQ(m.error_code, row.error_code);
    EXPECT_EQ(TakeEvents(), row.events);
  }
  // Null data with a positive length is refused as well, and a null error_code pointer is accepted
  // on the refusal path. Only the last event is compared.
  EXPECT_EQ(ParseAuthentication(nullptr, 39, nullptr), nullptr);
  EXPECT_EQ(TakeEvents().back(), al(4, "ParseAuthentication, ParseSequence:\n"));
}

TEST(ParseAuthentication, EveryProperPrefixIsRefused) {
  // The second message has a version of five octets and a two-octet PDU, so the cuts fall inside
  // other elements than in the first.
  for (const std::string &text :
       {kMessage, std::string("30 0E 41 05 00 00 00 00 00 40 03 61 62 63 A1 00")}) {
    const std::vector<uint8_t> all = bytes(text);
    for (std::size_t n = 0; n < all.size(); ++n) {
      SCOPED_TRACE(n);
      Parsed m(std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(n)),
               static_cast<int32_t>(n));
      EXPECT_EQ(m.auth, nullptr);
      // Drained and not compared: the events depend on where the cut falls, and they would
      // otherwise run into the next test's check.
      TakeEvents();
    }
  }
}

TEST(ParseAuthentication, NothingAfterTheCommunity) {
  // The SEQUENCE ends with the community, so the offset, 11, equals the size of the message.
  // Parsing still succeeds, with a packlet of length 0 and not a null one; it is ParsePdu that
  // refuses it.
  Parsed m("30 09 02 01 00 04 04 61 62 63 64");
  ASSERT_NE(m.auth, nullptr);
  ASSERT_NE(m.auth->packlet, nullptr);
  EXPECT_EQ(m.auth->packlet->length, 0);
  EXPECT_EQ(m.auth->pdu_offset, 11);
  EXPECT_EQ(ParsePdu(m.auth), nullptr);
  EXPECT_EQ(TakeEvents(), (Events{pp(7, "ParsePdu, bad packlet in auth_ptr->packlet:\n")}));
}

TEST(ParseAuthentication, PduTooLongToCopy) {
  // 30 82 20 0A, version, community "ab", then a 8193-octet PDU element.
  std::vector<uint8_t> in = bytes("30 82 20 0A 02 01 00 04 02 61 62");
  std::vector<uint8_t> pdu = bytes("A2 82 1F FE");
  pdu.resize(8193, 0);
  in.insert(in.end(), pdu.begin(), pdu.end());
  // The length octets are set from the real size: 11 octets before the PDU and 8193 of PDU make
  // 8204, less the 4-octet header 8200, stored as 20 08.
  in[2] = static_cast<uint8_t>((in.size() - 4) >> 8);
  in[3] = static_cast<uint8_t>((in.size() - 4) & 0xFF);
  Parsed m(in, static_cast<int32_t>(in.size()));
  ASSERT_NE(m.auth, nullptr);
  // MakeOctetString refuses 8193 octets, yet the Authentication is returned with its community. A
  // caller must therefore be ready for a null packlet, as ParsePdu is below.
  EXPECT_EQ(m.auth->packlet, nullptr);
  EXPECT_EQ(Bytes(m.auth->community), "61 62");
  EXPECT_EQ(TakeEvents(), (Events{ml(4, "MakeOctetString: Bad octetstring length: 8193\n"),
                                  al(4, "MakeOctetString() returned NULL")}));
  EXPECT_EQ(ParsePdu(m.auth), nullptr);
  EXPECT_EQ(TakeEvents(), (Events{pp(7, "ParsePdu, bad packlet in auth_ptr->packlet:\n")}));
}

TEST(ParseAuthentication, ErrorCodeIsResetOnEntry) {
  const std::vector<uint8_t> in = bytes(kMessage);
  // A stale 10 from an earlier message would look like a version failure if the parser did not
  // clear it.
  int32_t error_code = 10;
  Authentication *auth =
      ParseAuthentication(in.data(), static_cast<int32_t>(in.size()), &error_code);
  EXPECT_EQ(error_code, 0);
  FreeAuthentication(auth);
  // The pointer is optional on the successful path too.
  auth = ParseAuthentication(in.data(), static_cast<int32_t>(in.size()), nullptr);
  EXPECT_NE(auth, nullptr);
  FreeAuthentication(auth);
}

// A received message through both steps, with each allocation failing in
// turn: a failed copy of the PDU octets ends in ParsePdu's refusal.
TEST(ParseAuthentication, EachAllocationOfAReceivedMessageFails) {
  const std::vector<uint8_t> in = bytes(kMessage);
  const std::string nomem = kNoMemory;
  // Frees auth before returning, so the PDU must not refer to it. When only the PDU copy fails,
  // auth is not null and the failure shows up through ParsePdu.
  auto receive = [&]() -> Pdu * {
    int32_t error_code;
    Authentication *auth =
        ParseAuthentication(in.data(), static_cast<int32_t>(in.size()), &error_code);
    if (auth == nullptr) return nullptr;
    Pdu *pdu = ParsePdu(auth);
    FreeAuthentication(auth);
    return pdu;
  };
  const Event bad_packlet = pp(7, "ParsePdu, bad packlet in auth_ptr->packlet:\n");
  const Event vb_ptr = pp(7, "ParsePdu, vb_ptr\n");
  // The two allocations of a name, the record and its array, end in the same events, so this list
  // stands twice in the table.
  const Events name = {pp(4, "ParseOID, oid_ptr malloc " + nomem + "\n"),
                       pp(7, "ParseVarBind, vb_ptr->name\n"), vb_ptr};
  // The nine entries follow the order of the allocations: the Authentication, two for the
  // community, two for the PDU copy, the Pdu, the binding and two for its name. A new allocation
  // on this path needs an entry at its place.
  ForEachAllocationFailure(
      receive, FreePdu,
      {
          {al(3, "ParseAuthentication, auth_ptr malloc\n")},
          {ml(3, "MakeOctetString, os_ptr malloc: " + nomem + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), al(4, "ParseAuthentication, community\n")},
          {ml(3, "MakeOctetString, octet_ptr malloc " + nomem + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), al(4, "ParseAuthentication, community\n")},
          {ml(3, "MakeOctetString, os_ptr malloc: " + nomem + "\n"),
           al(4, "MakeOctetString() returned NULL"), bad_packlet},
          {ml(3, "MakeOctetString, octet_ptr malloc " + nomem + "\n"),
           al(4, "MakeOctetString() returned NULL"), bad_packlet},
          {pp(3, "ParsePdu, pdu_ptr malloc: " + nomem + "\n")},
          {pp(4, "ParseVarBind, vb_ptr malloc: " + nomem + "\n"), vb_ptr},
          name,
          name,
      });
}

}  // namespace
