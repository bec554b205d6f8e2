// The encoder: every element writer byte for byte, the binding writer, and
// BuildPdu's examples, refusals, allocation failures and buffer exactness.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/seam_control.h"
#include "internal/writer.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::bytes;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::hex;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

// The tests encode values with the single writers, with AddVarBind and with BuildPdu, and compare
// octets, cursor and log with fixed expectations. ExpectWrites and ExpectRefused carry the writer
// tests: one gives a buffer of the exact size, the other a marked buffer that must stay untouched.
// The binding tests rest on the sizes cached in a VarBind: FindLenVarBind adds them up to size a
// buffer, so an edit without NormalizeVarBindListLengths makes them stale and the encoders must
// refuse. ExpectRefusals runs tables of such spoiled PDUs through BuildPdu. Events collect until
// TakeEvents is called, so set-up steps that may log are followed by a drain.
Events bld(int level, const std::string &text) { return {{level, "bld_pkt", text}}; }
// Several events of level 7, the level at which the writers report their refusals; the other
// overload is for one event of a chosen level.
Events bld(std::initializer_list<std::string> texts) {
  Events out;
  for (const auto &t : texts) out.push_back({7, "bld_pkt", t});
  return out;
}

// Logged when a length needs more than three octets, that is from 16777216 on. It comes first,
// before the event of the function that asked for the length.
const std::string kLenlen = "Lenlen: Length greater than 0x01000000???\n";

// Written runs write on a heap buffer of exactly want's size, so that
// AddressSanitizer's redzone begins right at its end, and checks the bytes
// and that the cursor moved past exactly them.
template <class Write>
void ExpectWrites(Write write, const std::vector<uint8_t> &want) {
  std::vector<unsigned char> buf(want.size());
  unsigned char *cursor = buf.data();
  write(&cursor);
  // Comparing the cursor as well catches a writer that stores the right octets but leaves the next
  // element to start at the wrong place.
  EXPECT_EQ(cursor - buf.data(), static_cast<std::ptrdiff_t>(want.size()));
  EXPECT_EQ(hex(buf), hex(want));
}

// ExpectRefused checks that write stores nothing and leaves the cursor.
template <class Write>
void ExpectRefused(Write write, const Events &events) {
  // The octets start as 0xEE, so a stray store shows even if the cursor is put back afterwards.
  unsigned char buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  unsigned char *cursor = buf;
  write(&cursor);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(hex(buf, sizeof buf), "EE EE EE EE EE EE EE EE");
  EXPECT_EQ(TakeEvents(), events);
}

// The caller owns the result: it is either freed with FreeOID or handed to a structure that frees
// it.
OID *oid(const std::vector<uint32_t> &sids) {
  return MakeOID(sids.data(), static_cast<int32_t>(sids.size()));
}

const std::vector<uint32_t> kSysDescr{1, 3, 6, 1, 2, 1, 1, 1, 0};

// --- Element writers ---

TEST(AddInt, ShortestTwosComplement) {
  // The rows sit on both sides of each change of size. 127 fits in 7F, but 128 needs 00 80, since
  // 80 alone means -128; likewise -129 needs FF 7F, since 7F alone means 127.
  const struct {
    int32_t value;
    const char *encoding;
  } rows[] = {
      {0, "02 01 00"},          {127, "02 01 7F"},          {128, "02 02 00 80"},
      {256, "02 02 01 00"},     {-1, "02 01 FF"},           {-128, "02 01 80"},
      {-129, "02 02 FF 7F"},    {32767, "02 02 7F FF"},     {32768, "02 03 00 80 00"},
      {-32769, "02 03 FF 7F FF"}, {8388608, "02 04 00 80 00 00"},
      {2147483647, "02 04 7F FF FF FF"}, {INT32_MIN, "02 04 80 00 00 00"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddInt(c, INTEGER_TYPE, row.value), 0); },
                 bytes(row.encoding));
  }
  // Only the low 8 bits of the tag are the identifier.
  ExpectWrites([](unsigned char **c) { EXPECT_EQ(AddInt(c, 0x102, 5), 0); }, bytes("02 01 05"));
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(AddUInt, NonNegativeUpToFiveOctets) {
  // The sign rule holds for unsigned values too, so 2147483648, whose top bit is set, takes a
  // fifth octet: 00 80 00 00 00.
  const struct {
    uint32_t value;
    const char *encoding;
  } rows[] = {
      {0, "41 01 00"},
      {127, "41 01 7F"},
      {128, "41 02 00 80"},
      {32768, "41 03 00 80 00"},
      {2147483647u, "41 04 7F FF FF FF"},
      {2147483648u, "41 05 00 80 00 00 00"},
      {4294967295u, "41 05 00 FF FF FF FF"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddUInt(c, COUNTER_TYPE, row.value), 0); },
                 bytes(row.encoding));
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(AddLen, AllFourForms) {
  // lenlen counts all the octets of the length field, including the first: 256 with lenlen 3 is 82
  // followed by 01 00.
  const struct {
    int lenlen;
    int32_t length;
    const char *encoding;
  } rows[] = {
      {1, 0, "00"},          {1, 127, "7F"},          {2, 128, "81 80"},
      {2, 255, "81 FF"},     {3, 256, "82 01 00"},    {3, 65535, "82 FF FF"},
      {4, 65536, "83 01 00 00"}, {4, 16777215, "83 FF FF FF"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.length);
    ExpectWrites([&](unsigned char **c) { AddLen(c, row.lenlen, row.length); },
                 bytes(row.encoding));
  }
  EXPECT_EQ(TakeEvents(), Events{});
  // No other form exists: nothing is written for one.
  for (int lenlen : {0, -1, 5, 40}) {
    SCOPED_TRACE(lenlen);
    ExpectRefused([&](unsigned char **c) { AddLen(c, lenlen, 300); },
                  bld(7, "AddLen: bad lenlen " + std::to_string(lenlen) + "\n"));
  }
}

TEST(AddOctetString, LengthFormsAndBytes) {
  const struct {
    int32_t length;
    const char *header;
  } rows[] = {{0, "04 00"},         {127, "04 7F"},       {128, "04 81 80"},
              {255, "04 81 FF"},    {256, "04 82 01 00"}, {65536, "04 83 01 00 00"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.length);
    std::vector<unsigned char> content(static_cast<size_t>(row.length));
    // Neighbouring octets differ, and the pattern repeats only after 256, so a shifted or
    // shortened copy does not compare equal.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7);
    OctetString os{content.data(), row.length};
    std::vector<uint8_t> want = bytes(row.header);
    want.insert(want.end(), content.begin(), content.end());
    ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddOctetString(c, OCTET_STRING_TYPE, &os), 0); },
                 want);
  }
  unsigned char addr[] = {10, 0, 0, 1};
  OctetString ip{addr, 4};
  ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddOctetString(c, IP_ADDRESS_TYPE, &ip), 0); },
               bytes("40 04 0A 00 00 01"));
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(AddOID, FirstOctetAndBase128) {
  // The first two numbers share one octet, first * 40 + second: 1.3 gives 43, or 2B, and a lone 1
  // gives 40, or 28. Later numbers are split into groups of 7 bits, with the top bit set on all
  // but the last: 128 is 81 00, and 4294967295 takes five octets, of which the first carries just
  // 4 bits, 8F.
  const struct {
    std::vector<uint32_t> sids;
    const char *encoding;
  } rows[] = {
      {kSysDescr, "06 08 2B 06 01 02 01 01 01 00"},
      {{1}, "06 01 28"},
      {{3}, "06 01 78"},
      {{2, 47}, "06 01 7F"},
      {{0, 0}, "06 01 00"},
      {{1, 3, 127}, "06 02 2B 7F"},
      {{1, 3, 128}, "06 03 2B 81 00"},
      {{1, 3, 16383}, "06 03 2B FF 7F"},
      {{1, 3, 16384}, "06 04 2B 81 80 00"},
      {{1, 3, 2097151}, "06 04 2B FF FF 7F"},
      {{1, 3, 2097152}, "06 05 2B 81 80 80 00"},
      {{1, 3, 268435455}, "06 05 2B FF FF FF 7F"},
      {{1, 3, 268435456}, "06 06 2B 81 80 80 80 00"},
      {{1, 3, 4294967295u}, "06 06 2B 8F FF FF FF 7F"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.encoding);
    OID o{static_cast<int32_t>(row.sids.size()), const_cast<uint32_t *>(row.sids.data())};
    ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddOID(c, OBJECT_ID_TYPE, &o), 0); },
                 bytes(row.encoding));
    // FindLenOID counts the tag and length octets too, so it must equal the size of the whole
    // encoding and not of the contents.
    EXPECT_EQ(FindLenOID(&o), static_cast<int16_t>(bytes(row.encoding).size()));
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(AddNull, TwoOctets) {
  ExpectWrites([](unsigned char **c) { AddNull(c, NULL_TYPE); }, bytes("05 00"));
}

TEST(Writers, RefuseWithoutWriting) {
  unsigned char *null_position = nullptr;
  OctetString os{nullptr, 0};
  uint32_t sids[] = {1, 3};
  OID o{2, sids};
  // Both kinds of null are tried: no cursor at all, and a cursor whose position is null. Each of
  // the six writers must log one event for either.
  for (unsigned char **cursor : {static_cast<unsigned char **>(nullptr), &null_position}) {
    AddLen(cursor, 1, 0);
    EXPECT_EQ(AddInt(cursor, INTEGER_TYPE, 0), -1);
    EXPECT_EQ(AddUInt(cursor, COUNTER_TYPE, 0), -1);
    EXPECT_EQ(AddOctetString(cursor, OCTET_STRING_TYPE, &os), -1);
    EXPECT_EQ(AddOID(cursor, OBJECT_ID_TYPE, &o), -1);
    AddNull(cursor, NULL_TYPE);
    EXPECT_EQ(TakeEvents(), bld({"AddLen: NULL input\n", "AddInt: NULL input\n",
                                 "AddUInt: NULL input\n", "AddOctetString: NULL input\n",
                                 "AddOID: NULL input\n", "AddNull: NULL input\n"}));
  }

  ExpectRefused([](unsigned char **c) { EXPECT_EQ(AddOctetString(c, OCTET_STRING_TYPE, nullptr), -1); },
                bld({"AddOctetString: NULL input\n"}));
  // The contents are null, so this passes only if the length is judged before an octet is read.
  OctetString huge{nullptr, 16777216};
  ExpectRefused([&](unsigned char **c) { EXPECT_EQ(AddOctetString(c, OCTET_STRING_TYPE, &huge), -1); },
                bld({kLenlen, "AddOctetString, lenlen\n"}));
  // A negative length gives one event and not two: the message about too great a length is for
  // large values only.
  OctetString negative{nullptr, -1};
  ExpectRefused([&](unsigned char **c) { EXPECT_EQ(AddOctetString(c, OCTET_STRING_TYPE, &negative), -1); },
                bld({"AddOctetString, lenlen\n"}));
  ExpectRefused([](unsigned char **c) { EXPECT_EQ(AddOID(c, OBJECT_ID_TYPE, nullptr), -1); },
                bld({"AddOID: NULL input\n"}));
}

TEST(AddOID, RefusesWhatCannotBeWrittenExactly) {
  const struct {
    std::vector<uint32_t> sids;
    int32_t length;  // as stored, may differ from sids.size()
    std::string text;
  } rows[] = {
      // No sub-identifiers: the size counts a first octet there is none of.
      {{}, 0, "AddOID: oid_prt->length 0\n"},
      {{1, 3}, -3, "AddOID: oid_prt->length -3\n"},
      // The first octet holds first * 40 + second and is never split.
      {{4}, 1, "AddOID: first octet 160 does not fit 7 bits\n"},
      {{1, 88}, 2, "AddOID: first octet 128 does not fit 7 bits\n"},
      {{2, 48, 1}, 3, "AddOID: first octet 128 does not fit 7 bits\n"},
      {{3, 8}, 2, "AddOID: first octet 128 does not fit 7 bits\n"},
      // 32-bit arithmetic would wrap this to 60.
      {{4294967295u, 100}, 2, "AddOID: first octet 171798691900 does not fit 7 bits\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    // The stored length decides and not the size of the vector; the row with -3 has two numbers
    // that must not be used. The const_cast is there because OID holds a plain pointer, while
    // AddOID only reads through it.
    OID o{row.length, const_cast<uint32_t *>(row.sids.data())};
    ExpectRefused([&](unsigned char **c) { EXPECT_EQ(AddOID(c, OBJECT_ID_TYPE, &o), -1); },
                  bld({row.text}));
  }

  // Contents of 16777216 octets or more: 2 + 3355443 five-octet
  // sub-identifiers make 1 + 16777215 octets.
  std::vector<uint32_t> many(2 + 3355443, 0xFFFFFFFFu);
  // A valid start, 1.3, leaves the total length as the sole ground for refusal.
  many[0] = 1;
  many[1] = 3;
  OID big{static_cast<int32_t>(many.size()), many.data()};
  ExpectRefused([&](unsigned char **c) { EXPECT_EQ(AddOID(c, OBJECT_ID_TYPE, &big), -1); },
                bld({kLenlen, "AddOID,lenlen\n"}));
}

// The bounded writer under BuildPdu: given every room from 0 to the size of
// a run of elements plus one, it writes them all exactly when they fit and
// otherwise never stores outside its room.
TEST(Writer, NeverWritesPastItsRoom) {
  uint32_t sids[] = {1, 3, 6, 1, 4, 1, 300};
  OID o{7, sids};
  const unsigned char text[] = "community";
  // The contents are 7 + 6 + 9 + 4 + 2 = 28 octets, the length given to the header, so the whole
  // run is 30.
  const auto write_all = [&](vesk::ber::Writer &w) {
    w.header(SEQUENCE_TYPE, 28);
    w.uinteger(INTEGER_TYPE, 0x80000000u);
    w.octets(OCTET_STRING_TYPE, text, 4);
    w.oid(OBJECT_ID_TYPE, o, vesk::ber::oid_content_octets(o));
    w.integer(INTEGER_TYPE, -129);
    w.null(NULL_TYPE);
  };
  const std::string want =
      "30 1C 02 05 00 80 00 00 00 04 04 63 6F 6D 6D 06 07 2B 06 01 04 01 82 2C 02 02 FF 7F 05 00";
  const size_t n = bytes(want).size();
  for (size_t room = 0; room <= n + 1; ++room) {
    SCOPED_TRACE(room);
    // Four octets beyond the room given to the writer serve as a guard; they must still be 0xEE
    // afterwards.
    std::vector<unsigned char> buf(room + 4, 0xEE);
    vesk::ber::Writer w(buf.data(), room);
    write_all(w);
    // A failure has to stick. With 5 octets of room the header takes 2 and the unsigned integer,
    // which needs 7, does not fit; the null at the end would fit in the 3 left, and yet ok() must
    // stay false.
    EXPECT_EQ(w.ok(), room >= n);
    for (size_t i = room; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "stored at " << i;
    if (room >= n) {
      EXPECT_EQ(hex(buf.data(), n), want);
      EXPECT_EQ(w.room(), room - n);
    }
  }
}

// --- Bindings and PDUs ---

struct Encoder : testing::Test {
  // The tests build their bindings from this one OID and the fixture frees it, which works because
  // MakeVarBindWithNull gives the binding its own copy of the name.
  OID *sys_descr = oid(kSysDescr);
  ~Encoder() override { FreeOID(sys_descr); }

  // "(none)" stands for a missing packlet, so a comparison fails with readable text and not with a
  // null dereference.
  static std::string packlet(const Pdu *pdu) {
    if (pdu->packlet == nullptr) return "(none)";
    return hex(pdu->packlet->octet_ptr, static_cast<size_t>(pdu->packlet->length));
  }
  Pdu *request(int type, int32_t request_id) {
    return MakePdu(type, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  }
  VarBind *null_binding() { return MakeVarBindWithNull(sys_descr, nullptr); }
};

TEST_F(Encoder, GetRequestExample) {
  Pdu *pdu = request(GET_REQUEST_TYPE, 12345);
  ASSERT_EQ(LinkVarBind(pdu, null_binding()), 0);
  ASSERT_EQ(BuildPdu(pdu), 0);
  EXPECT_EQ(packlet(pdu),
            "A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00");
  EXPECT_EQ(pdu->packlet->length, 28);
  EXPECT_EQ(pdu->vb_count, 1);
  // The binding's contents without its own header: 10 octets of name and 2 of null, the 0C in the
  // encoding.
  EXPECT_EQ(pdu->vb_list->content_length, 12);
  EXPECT_EQ(TakeEvents(), Events{});
  FreePdu(pdu);
}

TEST_F(Encoder, GetNextRequestWithoutBindings) {
  Pdu *pdu = request(GET_NEXT_REQUEST_TYPE, 1);
  ASSERT_EQ(BuildPdu(pdu), 0);
  // Without bindings the list is still written, as an empty SEQUENCE: 3 + 3 + 3 + 2 = 11 content
  // octets.
  EXPECT_EQ(packlet(pdu), "A1 0B 02 01 01 02 01 00 02 01 00 30 00");
  EXPECT_EQ(pdu->vb_count, 0);
  FreePdu(pdu);
}

TEST_F(Encoder, TrapExample) {
  const unsigned char addr[] = {0x0A, 0x00, 0x00, 0x01};
  // The enterprise and the address are handed over to the PDU and not freed here. The arguments 6,
  // 77 and 100 come out as 02 01 06, 02 01 4D and 43 01 64, and a trap has no request id, error
  // status or error index in front.
  Pdu *pdu = MakePdu(TRAP_TYPE, 0, 0, 0, oid({1, 3, 6, 1, 2, 1, 11}), MakeOctetString(addr, 4), 6,
                     77, 100);
  ASSERT_EQ(BuildPdu(pdu), 0);
  EXPECT_EQ(packlet(pdu),
            "A4 19 06 06 2B 06 01 02 01 0B 40 04 0A 00 00 01 02 01 06 02 01 4D 43 01 64 30 00");
  FreePdu(pdu);
}

TEST_F(Encoder, EveryValueTypeAndLongForms) {
  // A SetRequest whose list needs the 0x82 form and whose PDU does too.
  Pdu *pdu = MakePdu(SET_REQUEST_TYPE, -1, 2, 3, nullptr, nullptr, 0, 0, 0);
  int32_t number = -129;
  uint32_t big = 0x80000000u;
  std::vector<unsigned char> text(300, 'a');
  const unsigned char addr[] = {192, 168, 0, 1};
  // The numbers are passed by address. The strings and the OID are allocated for this list and not
  // freed by the test, as they go to the bindings.
  const std::vector<std::pair<int32_t, void *>> values = {
      {INTEGER_TYPE, &number},
      {COUNTER_TYPE, &big},
      {GAUGE_TYPE, &big},
      {TIME_TICKS_TYPE, &big},
      {OCTET_STRING_TYPE, MakeOctetString(text.data(), 300)},
      {IP_ADDRESS_TYPE, MakeOctetString(addr, 4)},
      {OPAQUE_TYPE, MakeOctetString(addr, 2)},
      {OBJECT_ID_TYPE, oid({1, 3, 6, 1, 4, 1, 300})},
      {NULL_TYPE, nullptr},
  };
  for (const auto &[type, value] : values)
    ASSERT_EQ(LinkVarBind(pdu, MakeVarBindWithValue(sys_descr, nullptr, type, value)), 0);
  ASSERT_EQ(BuildPdu(pdu), 0);

  const std::string name = "06 08 2B 06 01 02 01 01 01 00 ";
  // A binding's length is the 10 octets of the name plus the value element: 10 + 4 = 14 (0E) for
  // the integer, and 10 + 304 = 314 (82 01 3A) for the string of 300 octets.
  std::string bindings = "30 0E " + name + "02 02 FF 7F " +       //
                         "30 11 " + name + "41 05 00 80 00 00 00 " +  //
                         "30 11 " + name + "42 05 00 80 00 00 00 " +  //
                         "30 11 " + name + "43 05 00 80 00 00 00 " +  //
                         "30 82 01 3A " + name + "04 82 01 2C ";
  for (int i = 0; i < 300; ++i) bindings += "61 ";
  bindings += "30 10 " + name + "40 04 C0 A8 00 01 " +  //
              "30 0E " + name + "44 02 C0 A8 " +        //
              "30 13 " + name + "06 07 2B 06 01 04 01 82 2C " + "30 0C " + name + "05 00";
  const std::vector<uint8_t> list = bytes(bindings);
  ASSERT_EQ(list.size(), 460u);
  // The list is 460 octets (01 CC). With 9 octets for the three integers and 4 for the list
  // header, the PDU's contents are 473 (01 D9).
  const std::string want = "A3 82 01 D9 02 01 FF 02 01 02 02 01 03 30 82 01 CC " + bindings;
  EXPECT_EQ(packlet(pdu), hex(bytes(want)));
  EXPECT_EQ(pdu->packlet->length, 4 + 9 + 4 + 460);
  EXPECT_EQ(pdu->vb_count, 9);
  EXPECT_EQ(TakeEvents(), Events{});
  FreePdu(pdu);
}

TEST_F(Encoder, LongNameUsesTheLongLengthForm) {
  std::vector<uint32_t> sids{1, 3};
  sids.insert(sids.end(), 70, 200);  // 1 + 70 * 2 = 141 content octets
  OID *name = oid(sids);
  Pdu *pdu = request(GET_REQUEST_TYPE, 0);
  LinkVarBind(pdu, MakeVarBindWithNull(name, nullptr));
  FreeOID(name);
  ASSERT_EQ(BuildPdu(pdu), 0);
  // The long form carries through every level: the name is 3 + 141 = 144 octets, the binding's
  // contents are 146 (92), the list 149 (95) and the PDU 9 + 152 = 161 (A1). Each 200 is 1 * 128 +
  // 72, written 81 48.
  std::string want = "A0 81 A1 02 01 00 02 01 00 02 01 00 30 81 95 30 81 92 06 81 8D 2B";
  for (int i = 0; i < 70; ++i) want += " 81 48";
  want += " 05 00";
  EXPECT_EQ(packlet(pdu), want);
  EXPECT_EQ(pdu->packlet->length, 164);
  FreePdu(pdu);
}

TEST_F(Encoder, AddVarBindWritesTheListAndCounts) {
  Pdu *pdu = request(GET_REQUEST_TYPE, 1);
  LinkVarBind(pdu, null_binding());
  LinkVarBind(pdu, null_binding());
  // Two bindings of 14 octets; the header of the enclosing list is not counted, and AddVarBind
  // does not write one.
  ASSERT_EQ(FindLenVarBind(pdu->vb_list), 28);
  const std::string one = "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";
  ExpectWrites([&](unsigned char **c) { EXPECT_EQ(AddVarBind(c, pdu->vb_list, pdu), 0); },
               bytes(one + " " + one));
  EXPECT_EQ(pdu->vb_count, 2);

  // Null arguments write nothing and succeed.
  unsigned char *none = nullptr;
  unsigned char buf[1];
  unsigned char *cursor = buf;
  // A null cursor, position, binding or PDU counts as nothing to do, unlike in the single writers,
  // which refuse null. Neither the cursor nor vb_count may move.
  EXPECT_EQ(AddVarBind(nullptr, pdu->vb_list, pdu), 0);
  EXPECT_EQ(AddVarBind(&none, pdu->vb_list, pdu), 0);
  EXPECT_EQ(AddVarBind(&cursor, nullptr, pdu), 0);
  EXPECT_EQ(AddVarBind(&cursor, pdu->vb_list, nullptr), 0);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(pdu->vb_count, 2);

  // The binding that cannot be written is not begun; the cursor stays past
  // the ones before it, which are counted.
  pdu->vb_tail->value.type = SEQUENCE_TYPE;
  // Reset by hand, because AddVarBind adds to the count it finds and the call above left 2 there.
  pdu->vb_count = 0;
  // Room for the first binding alone: an octet written for the second would land outside the
  // buffer.
  std::vector<unsigned char> out(14);
  cursor = out.data();
  EXPECT_EQ(AddVarBind(&cursor, pdu->vb_list, pdu), -1);
  EXPECT_EQ(cursor, out.data() + 14);
  EXPECT_EQ(hex(out), hex(bytes(one)));
  EXPECT_EQ(pdu->vb_count, 1);
  EXPECT_EQ(TakeEvents(), bld({"AddVarBind, value: Illegal type: 0x30\n"}));
  // The type must suit the value again before FreePdu releases the binding.
  pdu->vb_tail->value.type = NULL_TYPE;
  FreePdu(pdu);
}

// A binding edited after FindLenVarBind sized the buffer: AddVarBind writes
// the bindings before it, refuses it without writing, and never passes the
// buffer's end (the heap buffer is exactly the size counted).
TEST_F(Encoder, AddVarBindRefusesStaleBindings) {
  static std::vector<unsigned char> long_text(200, 'x');
  // Static, so that the edits below can use it without capturing it. It does not come from the
  // heap, so no binding may still hold it as its value when the PDU is freed.
  static OctetString long_string{long_text.data(), 200};
  const std::string one = "30 0C 06 08 2B 06 01 02 01 01 01 00 05 00";
  const struct {
    const char *what;
    std::function<void(VarBind *)> edit;
    const char *event;
  } cases[] = {
      {"longer name",
       [](VarBind *vb) {
         FreeOID(vb->name);
         // The new name needs 2 + 16 = 18 octets: one for 1.3, one for each of the next 13 numbers
         // and two for 300. The cached 10 is left as it was, and that is the point of the case.
         vb->name = oid({1, 3, 6, 1, 4, 1, 42, 2, 3, 4, 5, 6, 7, 8, 9, 300});
       },
       "AddVarBind, varbind 2 sizes 10/2, values need 18/2\n"},
      {"string value swapped in",
       [](VarBind *vb) {
         vb->value.type = OCTET_STRING_TYPE;
         // 200 octets of text need a 3-octet header, so 203 in all against the cached 2.
         vb->value.os_value = &long_string;
       },
       "AddVarBind, varbind 2 sizes 10/2, values need 10/203\n"},
      {"integer value changed",
       [](VarBind *vb) {
         vb->value.type = INTEGER_TYPE;
         // -100000 takes 3 content octets, 5 with its header.
         vb->value.sl_value = -100000;
       },
       "AddVarBind, varbind 2 sizes 10/2, values need 10/5\n"},
      {"cached size lowered", [](VarBind *vb) { vb->name_tlv_size = 3; },
       "AddVarBind, varbind 2 sizes 3/2, values need 10/2\n"},
      {"content_length changed", [](VarBind *vb) { vb->content_length = 40; },
       "AddVarBind, varbind 2 content_length 40, sizes sum to 12\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Pdu *pdu = request(GET_REQUEST_TYPE, 1);
    LinkVarBind(pdu, null_binding());
    LinkVarBind(pdu, null_binding());
    LinkVarBind(pdu, null_binding());
    const int32_t size = FindLenVarBind(pdu->vb_list);
    ASSERT_EQ(size, 42);
    // The second of three bindings is edited, so the run shows both that the one before it is
    // written and that the one after it is not. Bindings are numbered from 1 in the events.
    c.edit(pdu->vb_list->next);
    std::vector<unsigned char> out(static_cast<size_t>(size), 0xEE);
    unsigned char *cursor = out.data();
    // Drops whatever the edit logged, so that the comparison below sees just the events of
    // AddVarBind.
    TakeEvents();
    EXPECT_EQ(AddVarBind(&cursor, pdu->vb_list, pdu), -1);
    EXPECT_EQ(cursor, out.data() + 14);
    std::string want = one;
    // The first binding fills 14 of the 42 octets; the other 28 must keep their marks.
    for (int i = 14; i < size; ++i) want += " EE";
    EXPECT_EQ(hex(out), hex(bytes(want)));
    EXPECT_EQ(pdu->vb_count, 1);
    EXPECT_EQ(TakeEvents(), bld({c.event}));
    // Made current again, the same list is written whole.
    VarBind *edited = pdu->vb_list->next;
    // Takes the static string out of the binding before FreePdu could release it. The other cases
    // keep their edited values.
    if (edited->value.os_value == &long_string) edited->value.type = NULL_TYPE;
    NormalizeVarBindListLengths(pdu->vb_list);
    // The buffer must be measured again after the sizes are recomputed: the longer name, for one,
    // makes the list 50 octets and not 42.
    std::vector<unsigned char> whole(static_cast<size_t>(FindLenVarBind(pdu->vb_list)));
    cursor = whole.data();
    EXPECT_EQ(AddVarBind(&cursor, pdu->vb_list, pdu), 0);
    EXPECT_EQ(cursor, whole.data() + whole.size());
    EXPECT_EQ(TakeEvents(), Events{});
    FreePdu(pdu);
  }
}

// Refusals of BuildPdu: the result, the events in order, no packlet, and
// whether the refusal came before anything was allocated.
struct Refusal {
  const char *what;
  std::function<void(Pdu *)> spoil;    // makes the PDU refusable
  std::function<void(Pdu *)> restore;  // makes it releasable again (may be empty)
  Events events;
  // When false, nothing is claimed: the allocation count is simply not compared.
  bool before_allocation;
};

// Every case gets a fresh PDU from make, so that one spoiled PDU cannot affect the next. The order
// matters: spoil, drain the log, build, then restore, and only then FreePdu, which must not meet
// values that the PDU does not own.
void ExpectRefusals(const std::function<Pdu *()> &make, const std::vector<Refusal> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Pdu *pdu = make();
    ASSERT_NE(pdu, nullptr);
    c.spoil(pdu);
    TakeEvents();
    // Read after spoil, which may allocate a new name itself; from here on an unchanged total
    // means that BuildPdu allocated nothing.
    const long total_before = vesk::seam::total();
    EXPECT_EQ(BuildPdu(pdu), -1);
    EXPECT_EQ(pdu->packlet, nullptr);
    EXPECT_EQ(TakeEvents(), c.events);
    if (c.before_allocation) {
      EXPECT_EQ(vesk::seam::total(), total_before);
    }
    if (c.restore) c.restore(pdu);
    FreePdu(pdu);
  }
}

TEST_F(Encoder, RefusedRequests) {
  static std::vector<unsigned char> huge_text(40000, 'x');
  // Built in place and not with MakeOctetString, which refuses even 8193 octets. Being static it
  // must leave the binding again before the PDU is freed, which back_to_null does by resetting the
  // type.
  static OctetString huge{huge_text.data(), 40000};
  // Swaps the name and leaves the cached sizes as they were. That makes the binding stale unless
  // the case also sets name_tlv_size, as the empty name does: its 3 is what the size rule gives
  // for it, so the refusal comes from AddOID.
  const auto replace_name = [](VarBind *vb, std::vector<uint32_t> sids) {
    FreeOID(vb->name);
    vb->name = oid(sids);
  };
  const auto back_to_null = [](Pdu *p) {
    for (VarBind *vb = p->vb_list; vb != nullptr; vb = vb->next) vb->value.type = NULL_TYPE;
  };
  const std::vector<Refusal> cases = {
      {"type 0xA5", [](Pdu *p) { p->type = 0xA5; }, nullptr,
       bld({"BuildPdu, bad pdu type: a5\n"}), true},
      {"value type 0x30", [](Pdu *p) { p->vb_list->value.type = SEQUENCE_TYPE; }, back_to_null,
       bld({"AddVarBind, value: Illegal type: 0x30\n"}), false},
      {"null name",
       [](Pdu *p) {
         FreeOID(p->vb_list->name);
         p->vb_list->name = nullptr;
       },
       nullptr, bld({"AddOID: NULL input\n", "AddVarBind, AddOID\n"}), false},
      {"empty name", [&](Pdu *p) { replace_name(p->vb_list, {}); p->vb_list->name_tlv_size = 3; },
       nullptr, bld({"AddOID: oid_prt->length 0\n", "AddVarBind, AddOID\n"}), false},
      {"first octet 128", [&](Pdu *p) { replace_name(p->vb_list, {1, 88, 1}); }, nullptr,
       bld({"AddOID: first octet 128 does not fit 7 bits\n", "AddVarBind, AddOID\n"}), false},
      {"null string value", [](Pdu *p) { p->vb_list->value.type = OCTET_STRING_TYPE; },
       back_to_null, bld({"AddOctetString: NULL input\n", "AddVarBind, AddOctetString\n"}), false},
      {"null identifier value", [](Pdu *p) { p->vb_list->value.type = OBJECT_ID_TYPE; },
       back_to_null, bld({"AddOID: NULL input\n", "AddVarBind, AddOID\n"}), false},
      // Cached sizes that no longer describe the binding: the buffer sized
      // from them would be too small or too large.
      {"value edited",
       [](Pdu *p) {
         // 100000 needs 3 content octets, so the value takes 5 where 2 are cached.
         p->vb_list->value.type = INTEGER_TYPE;
         p->vb_list->value.sl_value = 100000;
       },
       back_to_null, bld({"BuildPdu, varbind 1 sizes 10/2, values need 10/5\n"}), true},
      {"name replaced", [&](Pdu *p) { replace_name(p->vb_list, {1, 3, 6, 1, 2, 1, 1, 1, 0, 200}); },
       nullptr, bld({"BuildPdu, varbind 1 sizes 10/2, values need 12/2\n"}), true},
      {"sizes shrunk", [](Pdu *p) { p->vb_list->name_tlv_size = 4; }, nullptr,
       bld({"BuildPdu, varbind 1 sizes 4/2, values need 10/2\n"}), true},
      {"beyond the 16-bit cache",
       [](Pdu *p) {
         p->vb_list->value.type = OCTET_STRING_TYPE;
         p->vb_list->value.os_value = &huge;
         // The element needs 4 + 40000 = 40004 octets, more than the 32767 that the 16-bit field
         // can hold, so -1 stands in the cache. The event still names the size really needed.
         p->vb_list->value_tlv_size = -1;
       },
       back_to_null, bld({"BuildPdu, varbind 1 sizes 10/-1, values need 10/40004\n"}), true},
      {"second binding stale",
       [](Pdu *p) {
         LinkVarBind(p, MakeVarBindWithNull(p->vb_list->name, nullptr));
         // The first binding is sound. The refusal has to look along the whole list before
         // anything is allocated.
         p->vb_tail->value_tlv_size = 3;
       },
       nullptr, bld({"BuildPdu, varbind 2 sizes 10/3, values need 10/2\n"}), true},
      // The first binding cannot be written: its own refusal is reported,
      // and the stale one after it is never reached.
      {"stale after unwritable",
       [](Pdu *p) {
         LinkVarBind(p, MakeVarBindWithNull(p->vb_list->name, nullptr));
         p->vb_tail->value_tlv_size = 3;
         // The illegal type in the first binding must win over the stale size in the second, so
         // bindings are judged in list order.
         p->vb_list->value.type = 0x07;
       },
       back_to_null, bld({"AddVarBind, value: Illegal type: 0x7\n"}), false},
  };
  ExpectRefusals(
      [&] {
        Pdu *pdu = request(GET_REQUEST_TYPE, 1);
        LinkVarBind(pdu, null_binding());
        return pdu;
      },
      cases);

  EXPECT_EQ(BuildPdu(nullptr), -1);
  EXPECT_EQ(TakeEvents(), bld({"BuildPdu: NULL pdu_ptr input\n"}));
}

TEST_F(Encoder, RefusedTraps) {
  // One octet for 1.3 and 5 for each of 6553 numbers make 32766 content octets; with a 4-octet
  // header that is 32770, just past the 32767 that FindLenOID's 16-bit result can hold.
  static std::vector<uint32_t> long_sids(2 + 6553, 0xFFFFFFFFu);
  static OID long_oid{static_cast<int32_t>(long_sids.size()), long_sids.data()};
  static OctetString huge{nullptr, 16777216};
  // Holds the PDU's own enterprise while a static one or null stands in its place. It can be
  // shared because the cases run one after another, each restoring before the next swaps.
  static OID *saved_oid;
  static OctetString *saved_os;
  // Returns the spoil step for one replacement. The original is kept, so that restore can put it
  // back and FreePdu releases it and not the static object.
  const auto swap_enterprise = [](OID *with) {
    return [with](Pdu *p) {
      saved_oid = p->enterprise;
      p->enterprise = with;
    };
  };
  const auto swap_address = [](OctetString *with) {
    return [with](Pdu *p) {
      saved_os = p->agent_addr;
      p->agent_addr = with;
    };
  };
  const auto restore_enterprise = [](Pdu *p) { p->enterprise = saved_oid; };
  const auto restore_address = [](Pdu *p) { p->agent_addr = saved_os; };
  static OID empty{0, nullptr};
  // Without a valid start the OID would also break the rule for the first octet; as it is, the
  // length is its only fault.
  long_sids[0] = 1;
  long_sids[1] = 3;
  const std::vector<Refusal> cases = {
      {"null enterprise", swap_enterprise(nullptr), restore_enterprise,
       bld({"FindLenOID: NULL input\n", "BuildPdu, temp_data_len (1)\n"}), true},
      {"enterprise too long", swap_enterprise(&long_oid), restore_enterprise,
       bld({"FindLenOID, lenlen\n", "BuildPdu, temp_data_len (1)\n"}), true},
      {"null agent_addr", swap_address(nullptr), restore_address,
       bld({"FindLenOctetString, NULL input\n", "BuildPdu, temp_data_len (2)\n"}), true},
      {"agent_addr too long", swap_address(&huge), restore_address,
       bld({kLenlen, "FindLenOctetString, lenlen\n", "BuildPdu, temp_data_len (2)\n"}), true},
      {"empty enterprise", swap_enterprise(&empty), restore_enterprise,
       bld({"AddOID: oid_prt->length 0\n", "AddVarBind, AddOID\n"}), false},
      {"agent_addr of negative length", [](Pdu *p) { p->agent_addr->length = -1; },
       [](Pdu *p) { p->agent_addr->length = 4; },
       bld({"AddOctetString, lenlen\n", "AddVarBind, AddOctetString\n"}), false},
  };
  const unsigned char addr[] = {10, 0, 0, 1};
  ExpectRefusals(
      [&] {
        return MakePdu(TRAP_TYPE, 0, 0, 0, oid({1, 3, 6, 1, 4, 1, 42}), MakeOctetString(addr, 4),
                       6, 1, 0);
      },
      cases);
}

// Bindings made up only of cached sizes, for lists of 16 MB that are never
// written: their names are null and they are not released.
TEST_F(Encoder, RefusedLengths) {
  std::vector<VarBind> fake(257);
  for (size_t i = 0; i < fake.size(); ++i) {
    // 32767 + 32767 = 65534 content octets and a 4-octet header make 65538 for each binding, so
    // 257 of them come to 16843266.
    fake[i].name_tlv_size = INT16_MAX;
    fake[i].value_tlv_size = INT16_MAX;
    fake[i].next = i + 1 < fake.size() ? &fake[i + 1] : nullptr;
  }
  Pdu *pdu = request(GET_REQUEST_TYPE, 1);
  // 257 bindings of 65538 octets: the list itself cannot be written.
  pdu->vb_list = fake.data();
  // The names are null, and yet the length is what gets reported: the total is checked before the
  // bindings themselves are looked at.
  EXPECT_EQ(BuildPdu(pdu), -1);
  EXPECT_EQ(TakeEvents(), bld({kLenlen, "BuildPdu,varbindlenlen:\n"}));
  // 255 of them and one of 65025 octets make a list of exactly 16777215
  // octets, which fits; the PDU around it does not.
  fake[255].value_tlv_size = 65021 - INT16_MAX;
  fake[255].next = nullptr;
  ASSERT_EQ(FindLenVarBind(fake.data()), 16777215);
  // The list just fits, but the three integers and the list's own header come on top of it and
  // take the PDU past the limit.
  EXPECT_EQ(BuildPdu(pdu), -1);
  EXPECT_EQ(TakeEvents(), bld({kLenlen, "BuildPdu, lenlen:\n"}));
  EXPECT_EQ(pdu->packlet, nullptr);
  // The bindings belong to the local vector, so they are detached before FreePdu would release
  // them.
  pdu->vb_list = nullptr;
  FreePdu(pdu);
}

TEST_F(Encoder, EachAllocationFails) {
  Pdu *pdu = request(GET_REQUEST_TYPE, 12345);
  LinkVarBind(pdu, null_binding());
  // A build makes two allocations, the packlet record and its octets. The successful run takes the
  // packlet away, so that the check afterwards can tell whether a failing run left one.
  ForEachAllocationFailure(
      [&] { return BuildPdu(pdu); },
      [&](int) {
        // hex writes 28 octets as two digits each with single spaces between them: 28 * 3 - 1
        // characters.
        EXPECT_EQ(packlet(pdu).size(), 28u * 3 - 1);
        FreeOctetString(pdu->packlet);
        pdu->packlet = nullptr;
      },
      {bld(3, "BuildPdu, pdu_ptr->packlet malloc: " + kNoMemory + "\n"),
       bld(3, "BuildPdu, pdu_ptr->packlet->octet_ptr malloc: " + kNoMemory + "\n")});
  EXPECT_EQ(pdu->packlet, nullptr);
  EXPECT_EQ(pdu->vb_count, 1);  // counted by the one encoding that succeeded
  FreePdu(pdu);
}

TEST_F(Encoder, EncodingAgainReplacesThePacklet) {
  Pdu *pdu = request(GET_REQUEST_TYPE, 7);
  LinkVarBind(pdu, null_binding());
  ASSERT_EQ(BuildPdu(pdu), 0);
  const std::string first = packlet(pdu);

  // After an edit and NormalizeVarBindListLengths the new value is encoded.
  pdu->vb_list->value.type = GAUGE_TYPE;
  pdu->vb_list->value.ul_value = 300;
  // The value was edited but its cached size was not, so the build is refused, and the packlet of
  // the earlier build goes with it: a caller is not left with an outdated encoding.
  EXPECT_EQ(BuildPdu(pdu), -1);
  EXPECT_EQ(pdu->packlet, nullptr);
  TakeEvents();
  NormalizeVarBindListLengths(pdu->vb_list);
  ASSERT_EQ(BuildPdu(pdu), 0);
  // The gauge 300 takes 4 octets, 42 02 01 2C, two more than the null did, so the binding, the
  // list and the PDU each grow by 2.
  EXPECT_EQ(packlet(pdu),
            "A0 1B 02 01 07 02 01 00 02 01 00 30 10 30 0E 06 08 2B 06 01 02 01 01 01 00 42 02 01 2C");
  ASSERT_EQ(BuildPdu(pdu), 0);  // the earlier packlet is released, not leaked
  // Three builds succeeded, with one binding each; the refused one in between added nothing.
  EXPECT_EQ(pdu->vb_count, 3);  // never reset
  EXPECT_NE(first, packlet(pdu));
  EXPECT_EQ(TakeEvents(), Events{});
  FreePdu(pdu);
}

}  // namespace
