// Encoded sizes: the length-octet table, integer and identifier sizes, the
// binding-list sum and the recomputation of cached sizes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::Events;
using vesk::test::TakeEvents;

// Refusals that start in DoLenLen leave this event first. Callers that give up because of it add
// one of their own, so tests copy this list and append to it. The trailing newline is part of the
// compared text.
const Events kLenlenRefused = {{7, "bld_pkt", "Lenlen: Length greater than 0x01000000???\n"}};

TEST(DoLenLen, Table) {
  // A length up to 127 fits in one octet. Above that, one leading octet is followed by as many
  // octets as the number needs, so 256 takes 1 + 2 = 3. Negative lengths count as one octet and
  // are not refused.
  const struct {
    int32_t length;
    int lenlen;
  } rows[] = {{-5, 1},    {0, 1},     {127, 1},      {128, 2},      {255, 2},
              {256, 3},   {65535, 3}, {65536, 4},    {16777215, 4}, {INT32_MIN, 1}};
  for (const auto &row : rows) EXPECT_EQ(DoLenLen(row.length), row.lenlen) << row.length;
  EXPECT_EQ(TakeEvents(), Events{});
  // 16777216 is the first length that needs four octets after the leading one. The events are
  // taken inside the loop, so each refusal must log exactly once.
  for (int32_t refused : {16777216, INT32_MAX}) {
    EXPECT_EQ(DoLenLen(refused), -1);
    EXPECT_EQ(TakeEvents(), kLenlenRefused);
  }
}

TEST(FindLenInt, Table) {
  // Sizes cover the whole element: tag, one length octet and the shortest two's complement
  // content. 127 fits in one octet (3 in all), but 128 needs a second to keep the sign bit clear,
  // giving 4.
  const struct {
    int32_t value;
    int16_t size;
  } rows[] = {{-128, 3},   {0, 3},          {127, 3},     {-1, 3},      {-129, 4},
              {128, 4},    {-32768, 4},     {32767, 4},   {-32769, 5},  {32768, 5},
              {-8388608, 5}, {8388607, 5},  {-8388609, 6}, {8388608, 6}, {INT32_MIN, 6},
              {INT32_MAX, 6}};
  for (const auto &row : rows) EXPECT_EQ(FindLenInt(row.value), row.size) << row.value;
}

TEST(FindLenUInt, Table) {
  // An unsigned value whose top bit is set needs a leading zero octet to stay positive, so
  // 2147483648 has five content octets and a size of 7.
  const struct {
    uint32_t value;
    int16_t size;
  } rows[] = {{0, 3},        {127, 3},        {128, 4},        {32767, 4},
              {32768, 5},    {8388607, 5},    {8388608, 6},    {2147483647u, 6},
              {2147483648u, 7}, {4294967295u, 7}};
  for (const auto &row : rows) EXPECT_EQ(FindLenUInt(row.value), row.size) << row.value;
}

TEST(FindLenOctetString, SizesAndRefusals) {
  // Tag, length octets and content added up: 128 gives 1 + 2 + 128 = 131, and 65536 gives 1 + 4 +
  // 65536 = 65541.
  const struct {
    int32_t length;
    int32_t size;
  } rows[] = {{0, 2}, {127, 129}, {128, 131}, {256, 260}, {65536, 65541}, {16777215, 16777220}};
  for (const auto &row : rows) {
    OctetString os{nullptr, row.length};  // only the length is read
    EXPECT_EQ(FindLenOctetString(&os), row.size) << row.length;
  }
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_EQ(FindLenOctetString(nullptr), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOctetString, NULL input\n"}}));
  OctetString huge{nullptr, 16777216};
  EXPECT_EQ(FindLenOctetString(&huge), -1);
  // The inner refusal is logged before the caller's own event, and the comparison depends on that
  // order.
  Events want = kLenlenRefused;
  want.push_back({7, "bld_pkt", "FindLenOctetString, lenlen\n"});
  EXPECT_EQ(TakeEvents(), want);
}

TEST(FindLenOID, SizesAndRefusals) {
  // The first two sub-identifiers share one content octet, which is counted even when one or both
  // are absent, hence 3 for the shortest rows. Each later one takes an octet per started group of
  // seven bits: {1, 3, 128} is 2 + 1 + 2 = 5.
  const struct {
    std::vector<uint32_t> sids;
    int16_t size;
  } rows[] = {
      {{}, 3},
      {{1}, 3},
      {{1, 3}, 3},
      {{1, 3, 128}, 5},
      {{1, 3, 6, 1, 2, 1, 1, 1, 0}, 10},
      {{1, 3, 127, 16383, 16384, 2097151, 2097152, 268435455, 268435456, 4294967295u},
       3 + 1 + 2 + 3 + 3 + 4 + 4 + 5 + 5},
  };
  for (const auto &row : rows) {
    OID oid{static_cast<int32_t>(row.sids.size()), const_cast<uint32_t *>(row.sids.data())};
    EXPECT_EQ(FindLenOID(&oid), row.size) << testing::PrintToString(row.sids);
  }
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_EQ(FindLenOID(nullptr), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOID: NULL input\n"}}));

  // An identifier whose element needs more than the 16-bit result can say
  // is refused rather than cut: 2 + 6553 five-octet sub-identifiers.
  std::vector<uint32_t> many(2 + 6553, 0xFFFFFFFFu);
  OID big{static_cast<int32_t>(many.size()), many.data()};
  // The content is 1 + 5 * 6553 = 32766 octets. With the tag and three length octets that makes
  // 32770, above the 16-bit maximum of 32767.
  EXPECT_EQ(FindLenOID(&big), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOID, lenlen\n"}}));
  big.length = 2 + 6552;  // 1 + 32760 content octets: 32765 in all, fits
  EXPECT_EQ(FindLenOID(&big), 32765);

  // Content of 16777216 octets or more cannot have its length written at all.
  std::vector<uint32_t> huge(2 + 3355442, 0xFFFFFFFFu);  // 1 + 16777210 content octets
  OID longest{static_cast<int32_t>(huge.size()), huge.data()};
  // 16777211 content octets still have a valid length encoding, so DoLenLen logs nothing and only
  // the 16-bit limit refuses this one.
  EXPECT_EQ(FindLenOID(&longest), -1);
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOID, lenlen\n"}}));
  huge.insert(huge.end(), 5, 0x7F);  // five octets more: 16777216
  // The insert may have moved the vector's storage, so the pointer has to be fetched again along
  // with the length.
  longest = OID{static_cast<int32_t>(huge.size()), huge.data()};
  EXPECT_EQ(FindLenOID(&longest), -1);
  Events want = kLenlenRefused;
  want.push_back({7, "bld_pkt", "FindLenOID, lenlen\n"});
  EXPECT_EQ(TakeEvents(), want);
}

// The name borrows the vector's storage, so sys_descr must stay declared before it and must not be
// resized.
struct ListFixture : testing::Test {
  std::vector<uint32_t> sys_descr{1, 3, 6, 1, 2, 1, 1, 1, 0};
  OID name{9, sys_descr.data()};
};

using FindLenVarBindTest = ListFixture;

TEST_F(FindLenVarBindTest, SetsContentLengthsAndSums) {
  EXPECT_EQ(FindLenVarBind(nullptr), 0);
  VarBind *a = MakeVarBindWithNull(&name, nullptr);
  // The name takes 10 octets and the null value 2, which is the content length of 12. The
  // binding's own tag and length octet make it 14.
  EXPECT_EQ(FindLenVarBind(a), 14);
  EXPECT_EQ(a->content_length, 12);

  std::vector<unsigned char> text(200, 'x');
  VarBind *b = MakeVarBindWithValue(&name, nullptr, OCTET_STRING_TYPE,
                                    MakeOctetString(text.data(), 200));
  a->next = b;
  // The second binding's content is 213 octets, past 127, so its length takes two octets instead
  // of one.
  EXPECT_EQ(FindLenVarBind(a), 14 + 1 + 2 + (10 + 203));
  EXPECT_EQ(b->content_length, 213);
  FreeVarBindList(a);

  // With no name or value behind it, this binding shows that the sum uses only the cached sizes.
  // Their total of 65534 must not be cut to 16 bits.
  VarBind fake{};
  fake.name_tlv_size = INT16_MAX;
  fake.value_tlv_size = INT16_MAX;
  EXPECT_EQ(FindLenVarBind(&fake), 1 + 3 + 65534);
  EXPECT_EQ(TakeEvents(), Events{});
}

using Normalize = ListFixture;

TEST_F(Normalize, RecomputesFromCurrentValues) {
  int32_t small = 1;
  VarBind *a = MakeVarBindWithValue(&name, nullptr, INTEGER_TYPE, &small);
  VarBind *b = MakeVarBindWithNull(&name, nullptr);
  VarBind *c = MakeVarBindWithNull(&name, nullptr);
  a->next = b;
  b->next = c;
  a->value.sl_value = 100000;  // edited after construction
  a->name_tlv_size = 0;
  b->value_tlv_size = 99;
  c->value.type = 0x30;  // outside the table: its value size stays
  c->value_tlv_size = 17;
  NormalizeVarBindListLengths(a);
  // 100000 needs three content octets, so the size cached for the original value 1, which was 3,
  // becomes 5.
  EXPECT_EQ(a->value_tlv_size, 5);
  EXPECT_EQ(a->name_tlv_size, 10);
  EXPECT_EQ(a->content_length, 15);
  EXPECT_EQ(b->value_tlv_size, 2);
  EXPECT_EQ(c->value_tlv_size, 17);
  // The retained value size still enters the sum: 10 + 17 = 27.
  EXPECT_EQ(c->content_length, 27);
  EXPECT_EQ(a->next, b);  // the list keeps its order
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(c->next, nullptr);
  NormalizeVarBindListLengths(nullptr);
  EXPECT_EQ(TakeEvents(), Events{});
  // The type is put back before the list is freed, so that the release sees the binding as it was
  // built.
  c->value.type = NULL_TYPE;
  FreeVarBindList(a);
}

TEST_F(Normalize, MissingPartsAreStoredAsMinusOneLaterBindingsFirst) {
  VarBind *a = MakeVarBindWithNull(&name, nullptr);
  VarBind *b = MakeVarBindWithNull(&name, nullptr);
  a->next = b;
  FreeOID(a->name);
  // Clearing the pointer marks the name as missing and keeps FreeVarBindList from releasing it a
  // second time.
  a->name = nullptr;
  b->value.type = OCTET_STRING_TYPE;  // with no string
  NormalizeVarBindListLengths(a);
  EXPECT_EQ(a->name_tlv_size, -1);
  EXPECT_EQ(b->value_tlv_size, -1);
  // The string event belongs to b and the identifier event to a, so this order shows that the tail
  // of the list is handled before its head.
  EXPECT_EQ(TakeEvents(), (Events{{7, "bld_pkt", "FindLenOctetString, NULL input\n"},
                                  {7, "bld_pkt", "FindLenOID: NULL input\n"}}));
  b->value.type = NULL_TYPE;
  FreeVarBindList(a);
}

}  // namespace
