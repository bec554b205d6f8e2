// BuildAuthentication: the message around an encoded PDU, its length forms,
// replacement of an earlier message, and its refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::bytes;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::hex;
using vesk::test::TakeEvents;

// These tests wrap an encoded GetRequest in a message with BuildAuthentication and compare the
// result octet by octet. The fixture runs BuildPdu first, because the message embeds pdu->packlet
// as it stands, and gives auth the community "harv"; the tests then change the community, the
// version or the packlet and build again. Results are read back through auth->packlet, and
// TakeEvents drains the log, so that each check sees just the events since the last one.
const std::string kGetRequest =
    "A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";

Events auth_lib(int level, const std::string &text) { return {{level, "auth_lib", text}}; }

std::string message(const Authentication *auth) {
  if (auth->packlet == nullptr) return "(none)";
  return hex(auth->packlet->octet_ptr, static_cast<size_t>(auth->packlet->length));
}

struct Envelope : testing::Test {
  Pdu *pdu = nullptr;
  Authentication *auth = nullptr;

  // The name is freed before BuildPdu reads the binding, so the binding must hold a copy of its
  // own. BuildPdu has to succeed here, since BuildAuthentication refuses a PDU without a packlet.
  void SetUp() override {
    const uint32_t sys_descr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    OID *name = MakeOID(sys_descr, 9);
    pdu = MakePdu(GET_REQUEST_TYPE, 12345, 0, 0, nullptr, nullptr, 0, 0, 0);
    LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr));
    FreeOID(name);
    ASSERT_EQ(BuildPdu(pdu), 0);
    auth = MakeAuthentication(MakeOctetString(reinterpret_cast<const unsigned char *>("harv"), 4));
  }
  void TearDown() override {
    FreeAuthentication(auth);
    FreePdu(pdu);
  }
  // Replaces the community that auth owns: the old string is freed first, and the new one is
  // released by FreeAuthentication or by the next call. The encoded message is left alone until
  // the next build.
  void set_community(const std::string &text) {
    FreeOctetString(auth->community);
    auth->community = MakeOctetString(reinterpret_cast<const unsigned char *>(text.data()),
                                      static_cast<int32_t>(text.size()));
  }
};

TEST_F(Envelope, FourByteCommunityAndTheGetRequest) {
  // Taken before the build, to show below that the PDU's own packlet is copied from and not
  // altered or taken over.
  const std::string pdu_before = hex(pdu->packlet->octet_ptr, 28);
  ASSERT_EQ(BuildAuthentication(auth, pdu), 0);
  EXPECT_EQ(message(auth), "30 25 02 01 00 04 04 68 61 72 76 " + kGetRequest);
  EXPECT_EQ(auth->packlet->length, 39);
  EXPECT_EQ(hex(pdu->packlet->octet_ptr, 28), pdu_before);
  EXPECT_EQ(pdu->packlet->length, 28);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Envelope, LengthForms) {
  // The content is 3 octets of version, the community with its header, and the 28-octet PDU. For
  // 94 that is 3 + 2 + 94 + 28 = 127, which fits one length octet; for 128 the community header
  // grows to 3 octets, giving 3 + 3 + 128 + 28 = 162, or 81 A2.
  const struct {
    size_t community;
    const char *head;  // message header and community header
  } rows[] = {
      {0, "30 21 02 01 00 04 00"},
      {94, "30 7F 02 01 00 04 5E"},       // content 127: the last short form
      {95, "30 81 80 02 01 00 04 5F"},    // content 128
      {127, "30 81 A0 02 01 00 04 7F"},
      {128, "30 81 A2 02 01 00 04 81 80"},
      {255, "30 82 01 21 02 01 00 04 81 FF"},
      {256, "30 82 01 23 02 01 00 04 82 01 00"},
      {8192, "30 82 20 23 02 01 00 04 82 20 00"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.community);
    const std::string community(row.community, 'c');
    set_community(community);
    ASSERT_EQ(BuildAuthentication(auth, pdu), 0);
    std::vector<uint8_t> want = bytes(row.head);
    want.insert(want.end(), community.begin(), community.end());
    const std::vector<uint8_t> tail = bytes(kGetRequest);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(message(auth), hex(want));
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Envelope, VersionUsesTheUnsignedRule) {
  // A value with its top bit set gets a leading 00, so that it does not read as negative: 128
  // becomes 00 80, and the message grows from 37 to 38 content octets (0x26).
  const struct {
    uint32_t version;
    const char *head;
  } rows[] = {{1, "30 25 02 01 01"},
              {128, "30 26 02 02 00 80"},
              {0x80000000u, "30 29 02 05 00 80 00 00 00"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.version);
    auth->version = row.version;
    ASSERT_EQ(BuildAuthentication(auth, pdu), 0);
    EXPECT_EQ(message(auth), std::string(row.head) + " 04 04 68 61 72 76 " + kGetRequest);
  }
}

TEST_F(Envelope, ReplacesAnEarlierMessage) {
  ASSERT_EQ(BuildAuthentication(auth, pdu), 0);
  set_community("public");
  ASSERT_EQ(BuildAuthentication(auth, pdu), 0);  // the first is released
  // Two community octets more than "harv": 2 + 3 + 8 + 28 = 41.
  EXPECT_EQ(auth->packlet->length, 41);
  // A refusal releases it too and leaves none.
  EXPECT_EQ(BuildAuthentication(auth, nullptr), -1);
  EXPECT_EQ(auth->packlet, nullptr);
  EXPECT_EQ(TakeEvents(), auth_lib(4, "BuildAuthentication, NO PDU.\n"));
}

TEST_F(Envelope, Refusals) {
  Pdu *unencoded = MakePdu(GET_REQUEST_TYPE, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(BuildAuthentication(auth, unencoded), -1);
  EXPECT_EQ(TakeEvents(), auth_lib(4, "BuildAuthentication, NO PDU.\n"));
  // A packlet whose length is negative is no encoding either.
  OctetString bad{nullptr, -1};
  // The packlet points at a local variable here and at the next one below, so it must be null
  // again before FreePdu runs.
  unencoded->packlet = &bad;
  EXPECT_EQ(BuildAuthentication(auth, unencoded), -1);
  EXPECT_EQ(TakeEvents(), auth_lib(4, "BuildAuthentication, NO PDU.\n"));

  // A message of 16777216 content octets or more: only DoLenLen speaks.
  unsigned char never_read[1] = {0};
  // Version and community take 3 + 6 = 9 octets, so the content comes to exactly 16777216, the
  // first size refused. The buffer holds a single octet: the refusal has to come before the PDU is
  // copied.
  OctetString huge{never_read, 16777216 - 9};
  unencoded->packlet = &huge;
  EXPECT_EQ(BuildAuthentication(auth, unencoded), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "Lenlen: Length greater than 0x01000000???\n"}}));
  EXPECT_EQ(auth->packlet, nullptr);
  unencoded->packlet = nullptr;
  FreePdu(unencoded);

  OctetString *community = auth->community;
  auth->community = nullptr;
  EXPECT_EQ(BuildAuthentication(auth, pdu), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOctetString, NULL input\n"}}));
  auth->community = community;
  community->length = -2;
  EXPECT_EQ(BuildAuthentication(auth, pdu), -1);
  EXPECT_EQ(TakeEvents(), auth_lib(4, "BuildAuthentication, bad community length: -2\n"));
  // The true length goes back before TearDown frees the string.
  community->length = 4;
  EXPECT_EQ(auth->packlet, nullptr);

  EXPECT_EQ(BuildAuthentication(nullptr, pdu), -1);
  EXPECT_EQ(TakeEvents(), auth_lib(4, "BuildAuthentication, NULL auth_ptr input\n"));
}

TEST_F(Envelope, EachAllocationFails) {
  // One list of events is given for each allocation of a build, in order. The successful run frees
  // the packlet and clears it, so the final check sees no packlet left behind by the failing runs.
  ForEachAllocationFailure(
      [&] { return BuildAuthentication(auth, pdu); },
      [&](int) {
        EXPECT_EQ(auth->packlet->length, 39);
        FreeOctetString(auth->packlet);
        auth->packlet = nullptr;
      },
      {auth_lib(3, "BuildAuthentication, packlet malloc\n"),
       auth_lib(3, "BuildAuthentication malloc\n")});
  EXPECT_EQ(auth->packlet, nullptr);
}

}  // namespace
