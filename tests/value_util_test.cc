// Value utilities: deep copies of values and bindings, comparison of
// strings, strings and identifiers from text, and identifier slices, with
// their limits, diagnostics and behaviour when allocations fail.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "internal/seam_control.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/value.h"

namespace {

using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

using Sids = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// The result belongs to the caller, who releases it with FreeOID or hands it to a record that
// does.
OID *oid(Sids sids) { return MakeOID(sids.data(), static_cast<int32_t>(sids.size())); }

// The length is tested first because an empty identifier may have no array at all; a negative
// length also reads as empty.
Sids sids_of(const OID *o) {
  return o->length > 0 ? Sids(o->oid_ptr, o->oid_ptr + o->length) : Sids{};
}

Bytes bytes_of(const OctetString *os) { return Bytes(os->octet_ptr, os->octet_ptr + os->length); }

OctetString *str(const std::string &s) {
  return MakeOctetString(reinterpret_cast<const unsigned char *>(s.data()),
                         static_cast<int32_t>(s.size()));
}

// Counts upwards from the first value: run(2, 128) is 2, 3, ... 129. Distinct neighbours make a
// copy that is shifted by one visible.
Sids run(uint32_t from, int n) {
  Sids out;
  for (int i = 0; i < n; ++i) out.push_back(from + static_cast<uint32_t>(i));
  return out;
}

// These build a list of one expected event. Comparisons are exact, so the text must match down to
// its spaces and its closing newline.
Events warn(const std::string &text) { return {{4, "make_lib", text}}; }
Events error(const std::string &text) { return {{3, "make_lib", text}}; }

// Joins expected events in the order they are logged, the innermost function's message first.
Events operator+(Events a, const Events &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// nomem is the "%s\n" of an allocation failure. (Not a namespace-scope
// constant: kNoMemory is itself one, from another file.)
std::string nomem() { return kNoMemory + "\n"; }

// --- CmpOctetStrings ---

TEST(CmpOctetStrings, OrdersByUnsignedBytesThenLength) {
  // The wanted results are exact, not just signs. "\xff" against "\x01" gives 255 - 1 = 254, which
  // signed bytes would turn into -2; "ab" against "abc" falls through to the lengths, 2 - 3 = -1.
  // The row with an embedded zero differs after that zero, so a comparison that stopped there
  // would wrongly give 0.
  struct Row {
    std::string a, b;
    int want;
  } rows[] = {
      {"abc", "abd", -1},  {"abd", "abc", 1},          {"ab", "abc", -1},
      {"abc", "ab", 1},    {"abc", "abc", 0},          {"", "", 0},
      {"\xff", "\x01", 254}, {"\x01", "\xff", -254},   {"", "a", -1},
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    OctetString *a = str(row.a), *b = str(row.b);
    EXPECT_EQ(CmpOctetStrings(a, b), row.want);
    FreeOctetString(a);
    FreeOctetString(b);
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(CmpOctetStrings, NullOrdersFirstAndExtremeLengthsDoNotOverflow) {
  OctetString *a = str("a");
  EXPECT_EQ(CmpOctetStrings(nullptr, a), -1);
  // Taking the events after each call ties one warning to one comparison, and shows that two null
  // inputs still log a single line.
  EXPECT_EQ(TakeEvents(), warn("CmpOctetStrings: NULL input\n"));
  EXPECT_EQ(CmpOctetStrings(a, nullptr), 1);
  EXPECT_EQ(TakeEvents(), warn("CmpOctetStrings: NULL input\n"));
  EXPECT_EQ(CmpOctetStrings(nullptr, nullptr), 0);
  EXPECT_EQ(TakeEvents(), warn("CmpOctetStrings: NULL input\n"));

  // A length difference that does not fit an int keeps its sign.
  OctetString huge_negative{a->octet_ptr, INT32_MIN};
  // The length differences are -2147483649 and 2147483649, both outside int, so the result is held
  // at the nearest limit. The record borrows the array of a and lives on the stack, so a alone is
  // released.
  EXPECT_EQ(CmpOctetStrings(&huge_negative, a), INT_MIN);
  EXPECT_EQ(CmpOctetStrings(a, &huge_negative), INT_MAX);
  FreeOctetString(a);
}

// --- MakeOctetStringFromText ---

TEST(MakeOctetStringFromText, CopiesAnyLengthWithoutTheZero) {
  OctetString *empty = MakeOctetStringFromText("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  // An empty string still has an array, so code that passes octet_ptr on does not meet a null
  // pointer.
  EXPECT_NE(empty->octet_ptr, nullptr);
  FreeOctetString(empty);

  const std::string long_text(9000, 'q');
  OctetString *big = MakeOctetStringFromText(long_text.c_str());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->length, 9000);
  EXPECT_EQ(std::string(big->octet_ptr, big->octet_ptr + 9000), long_text);
  // Beyond the limit of the string constructor, so it cannot be cloned.
  EXPECT_EQ(CloneOctetString(big), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeOctetString: Bad octetstring length: 9000\n"));
  FreeOctetString(big);

  EXPECT_EQ(MakeOctetStringFromText(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeOctetStringFromText: NULL input\n"));

  // The list has one entry for each allocation the call makes, in order: first the record, then
  // its bytes. If the function gains, loses or reorders an allocation, this list has to change
  // with it.
  ForEachAllocationFailure([] { return MakeOctetStringFromText("abc"); }, FreeOctetString,
                           {error("MakeOctetStringFromText, os_ptr malloc: " + nomem()),
                            error("MakeOctetStringFromText, octet_ptr malloc: " + nomem())});
}

// --- Hexadecimal items ---

// Each text and the items it holds: MakeOIDFromHex gives them as
// sub-identifiers, MakeOctetStringFromHex the low 8 bits of each.
struct HexRow {
  const char *text;
  // Full 32-bit values, so one row serves both functions; the test derives the expected bytes from
  // them.
  Sids items;
};

// After an item the scan goes on to the next space, then to the next digit. "0a:0b" has no space
// and ends after 0a, while "0a :0b" skips the colon and finds 0b. In "0a,0c 0b" the 0c is passed
// over on the way to the space, and in "-1 -1" the second sign is skipped, which leaves 1.
// "100000000" is 2 to the power 32, so its low 32 bits are 0.
const HexRow kHexRows[] = {
    // Separation: only the space, and anything before the next digit.
    {"0a 1B ff", {0x0a, 0x1b, 0xff}},
    {"0a:0b", {0x0a}},
    {"0a :0b", {0x0a, 0x0b}},
    {"0a\t0b", {0x0a}},
    {"0a\n0b", {0x0a}},
    {"0a  0b", {0x0a, 0x0b}},
    {"0a,0c 0b", {0x0a, 0x0b}},
    {"0a zz0b", {0x0a, 0x0b}},
    {"0a \x80\xff" "0b", {0x0a, 0x0b}},
    {"0a\x80 0b", {0x0a, 0x0b}},
    {"0a0b", {0x0a0b}},
    {"1 3 6 1 4", {1, 3, 6, 1, 4}},
    // Where conversion stops.
    {"", {}},
    {"zz", {}},
    {"zz 0a", {}},
    {"   ", {}},
    {"0a ", {0x0a}},
    {"0a zz", {0x0a}},
    {"0a -", {0x0a}},
    // White space and sign before the first item only.
    {" 0a 0b", {0x0a, 0x0b}},
    {"\t\n\v\f\r 7", {7}},
    {"-1", {0xffffffff}},
    {"-0x10", {0xfffffff0}},
    {"+0x1F", {0x1f}},
    {"-0", {0}},
    {"- 5", {}},
    {"+-5", {}},
    {"-1 -1", {0xffffffff, 1}},
    {"ff +ff", {0xff, 0xff}},
    // Prefixes: on any item, and a bare one reads as the item 0.
    {"0X1f 0x20", {0x1f, 0x20}},
    {"0x", {0}},
    {"0x 5", {0, 5}},
    {"0xg 5", {0, 5}},
    {"0x0x5", {0}},
    {"5 0x", {5, 0}},
    {"-0x", {0}},
    {"x5", {}},
    // Wide items keep their low 32 bits.
    {"ffffffff", {0xffffffff}},
    {"100000000", {0}},
    {"123456789", {0x23456789}},
    {"fffffffffffffffffffff", {0xffffffff}},
    {"0000000000000000abc", {0xabc}},
    {"-100000001", {0xffffffff}},
    // Items give bytes by their low 8 bits.
    {"100 1ff", {0x100, 0x1ff}},
};

TEST(HexItems, TableOfTexts) {
  for (const HexRow &row : kHexRows) {
    SCOPED_TRACE(row.text);
    OID *o = MakeOIDFromHex(row.text);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(sids_of(o), row.items);
    // Even a text without items, such as "zz", gives an array with length 0.
    EXPECT_NE(o->oid_ptr, nullptr);
    FreeOID(o);

    OctetString *os = MakeOctetStringFromHex(row.text);
    ASSERT_NE(os, nullptr);
    Bytes want;
    // The cast keeps the low 8 bits: items 0x100 and 0x1ff become bytes 0x00 and 0xff.
    for (uint32_t item : row.items) want.push_back(static_cast<uint8_t>(item));
    EXPECT_EQ(bytes_of(os), want);
    FreeOctetString(os);
  }
  // No row logs anything: text that stops the conversion is not reported, so a caller learns of it
  // from the length alone.
  EXPECT_EQ(TakeEvents(), Events{});
}

// A null text behaves like an empty one here and logs nothing, unlike MakeOctetStringFromText,
// which warns and returns null.
TEST(HexItems, NullTextGivesEmptyResults) {
  OID *o = MakeOIDFromHex(nullptr);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->length, 0);
  FreeOID(o);
  OctetString *os = MakeOctetStringFromHex(nullptr);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->length, 0);
  FreeOctetString(os);
  EXPECT_EQ(TakeEvents(), Events{});
}

// The densest texts, "0 0 ... 0", fill the buffer of len / 2 + 1 items
// exactly; the buffers are exact heap blocks, so a write past one is caught.
// Beyond 40 items the rest is ignored.
TEST(HexItems, DensestTextsFitAndFortyItemsAtMost) {
  std::string text = "0";
  // The text grows by " 1" after each round, so at n = 3 it is "0 1 1": 5 characters, and 5 / 2 +
  // 1 = 3 items. Running on to 45 crosses the limit, where the wanted length stays at 40.
  for (int n = 1; n <= 45; ++n, text += " 1") {
    SCOPED_TRACE(n);
    const int32_t want = n < HEX_TEXT_MAX_ITEMS ? n : HEX_TEXT_MAX_ITEMS;
    OID *o = MakeOIDFromHex(text.c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->length, want);
    EXPECT_EQ(o->oid_ptr[0], 0u);
    // The leading 0 is also the last item when there is just one; from two items on, the last one
    // kept is a 1.
    EXPECT_EQ(o->oid_ptr[want - 1], want == 1 ? 0u : 1u);
    FreeOID(o);
    OctetString *os = MakeOctetStringFromHex(text.c_str());
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->length, want);
    FreeOctetString(os);
  }

  std::string items;
  // Items count 0 to 9 over and over, so the one at index 39 is 9. The 41st would be 0 and must
  // not appear, nor may it overwrite the last one kept.
  for (int i = 0; i < 41; ++i) items += std::to_string(i % 10) + " ";
  OctetString *os = MakeOctetStringFromHex(items.c_str());
  ASSERT_NE(os, nullptr);
  ASSERT_EQ(os->length, 40);
  EXPECT_EQ(os->octet_ptr[39], 9);
  FreeOctetString(os);
}

TEST(HexItems, EachAllocationFails) {
  // The second message ends without a newline, hence kNoMemory in place of nomem().
  ForEachAllocationFailure([] { return MakeOctetStringFromHex("0a 0b"); }, FreeOctetString,
                           {error("MakeOctetStringFromHex, os_ptr malloc: " + nomem()),
                            error("MakeOctetStringFromHex, octet_ptr malloc: " + kNoMemory)});
  // Both allocations report the same text, so the log does not tell which of the two failed.
  ForEachAllocationFailure([] { return MakeOIDFromHex("1 3 6"); }, FreeOID,
                           {error("MakeOIDFromHex, oid_ptr malloc: " + nomem()),
                            error("MakeOIDFromHex, oid_ptr malloc: " + nomem())});
}

// --- Identifier slices and length prefixes ---

TEST(ClonePartialOID, CopiesARangeWithinTheSource) {
  // A start equal to the length is allowed when the count is 0, as in {6, 0}: the range ends
  // exactly at the end of the source. The next test shows {7, 0} refused.
  OID *source = oid({1, 3, 6, 1, 4, 1});
  struct Row {
    int32_t start, count;
    Sids want;
  } rows[] = {
      {2, 3, {6, 1, 4}}, {0, 6, {1, 3, 6, 1, 4, 1}}, {5, 1, {1}}, {0, 0, {}}, {6, 0, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.start << "+" << row.count);
    OID *part = ClonePartialOID(source, row.start, row.count);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(sids_of(part), row.want);
    EXPECT_NE(part->oid_ptr, nullptr);  // even for count 0
    FreeOID(part);
  }
  EXPECT_EQ(TakeEvents(), Events{});

  // An empty source gives an empty identifier without an array, whatever
  // the range.
  OID empty{0, nullptr};
  // An empty source is answered before the range is looked at, so even start -5 with count 9
  // passes. The result has no array, in contrast to an empty slice of a source that has
  // sub-identifiers.
  for (int32_t start : {-5, 0, 3}) {
    OID *part = ClonePartialOID(&empty, start, 9);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->length, 0);
    EXPECT_EQ(part->oid_ptr, nullptr);
    FreeOID(part);
  }
  // A null source is refused without a log entry, unlike a bad range, which warns.
  EXPECT_EQ(ClonePartialOID(nullptr, 0, 1), nullptr);
  EXPECT_EQ(TakeEvents(), Events{});

  // Two allocations are expected, the record and then the array of sub-identifiers, each with its
  // own message.
  ForEachAllocationFailure([&] { return ClonePartialOID(source, 2, 3); }, FreeOID,
                           {error("ClonePartialOID: clone oid struct malloc: " + nomem()),
                            error("ClonePartialOID: clone oid malloc: " + nomem())});
  FreeOID(source);
}

TEST(ClonePartialOID, RefusesARangeOutsideTheSource) {
  // {4, 3} ends at 7 and {6, 1} at 7, both one past the length of 6. For {1, INT32_MAX} the end
  // would be 2147483648, which does not fit int32_t, so a range check that adds start and count in
  // 32 bits would overflow.
  OID *source = oid({1, 3, 6, 1, 4, 1});
  struct Row {
    int32_t start, count;
  } rows[] = {{-1, 2}, {0, -1}, {4, 3}, {6, 1}, {7, 0}, {INT32_MAX, 1}, {1, INT32_MAX},
              {INT32_MIN, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << row.start << "+" << row.count);
    EXPECT_EQ(ClonePartialOID(source, row.start, row.count), nullptr);
    // The message repeats start, count and length exactly as given, extreme values included.
    EXPECT_EQ(TakeEvents(), warn("ClonePartialOID: Bad range: start " + std::to_string(row.start) +
                                 " count " + std::to_string(row.count) + " length 6\n"));
  }
  FreeOID(source);
}

TEST(MakeLenOID, PrefixesTheLength) {
  OID *o = oid({1, 3, 6});
  OID *len = MakeLenOID(o);
  ASSERT_NE(len, nullptr);
  // The three sub-identifiers 1, 3, 6 gain their count in front, so the result is one longer than
  // its source.
  EXPECT_EQ(sids_of(len), (Sids{3, 1, 3, 6}));
  FreeOID(len);

  // 127 is the longest source accepted, giving 128 sub-identifiers with the prefix.
  OID *max = oid(run(1, 127));
  len = MakeLenOID(max);
  ASSERT_NE(len, nullptr);
  Sids want = run(1, 127);
  want.insert(want.begin(), 127);
  EXPECT_EQ(sids_of(len), want);
  FreeOID(len);
  EXPECT_EQ(TakeEvents(), Events{});

  OID *too_long = oid(run(1, 128));
  EXPECT_EQ(MakeLenOID(too_long), nullptr);
  // The number logged counts the prefix: a source of 128 would need 129.
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: Too long: 129\n"));
  Sids many = run(1, 500);
  // The record claims far more than the 500 values behind it, so it must be refused on its length
  // before the array is read. Here the length is logged as it stands, since one more would not fit
  // int32_t.
  OID beyond{INT32_MAX, many.data()};
  EXPECT_EQ(MakeLenOID(&beyond), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: Too long: 2147483647\n"));
  OID empty{0, nullptr};
  EXPECT_EQ(MakeLenOID(&empty), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: Zero length OID\n"));
  // A positive length without an array is treated as empty, and gives the same warning as length
  // 0.
  OID no_array{3, nullptr};
  EXPECT_EQ(MakeLenOID(&no_array), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: Zero length OID\n"));
  // A negative length has its own message, separate from the one for zero.
  OID negative{-2, many.data()};
  EXPECT_EQ(MakeLenOID(&negative), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: Bad sid string length: -2\n"));
  EXPECT_EQ(MakeLenOID(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeLenOID: passed in null oid\n"));

  ForEachAllocationFailure([&] { return MakeLenOID(o); }, FreeOID,
                           {error("MakeLenOID: cannot malloc: " + nomem()),
                            error("MakeLenOID: cannot malloc oid_ptr: " + nomem())});
  FreeOID(o);
  FreeOID(max);
  FreeOID(too_long);
}

TEST(MakeOIDSubLen, DropsTheFirstWhateverItIs) {
  OID *o = oid({3, 1, 3, 6});
  OID *sub = MakeOIDSubLen(o);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sids_of(sub), (Sids{1, 3, 6}));
  FreeOID(sub);
  // The first sub-identifier claims 9 while 2 follow. It is dropped without being compared with
  // what is left.
  OID *mismatched = oid({9, 1, 3});
  sub = MakeOIDSubLen(mismatched);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sids_of(sub), (Sids{1, 3}));
  FreeOID(sub);

  Sids s130 = run(1, 130);
  // One is dropped, so 129 is the longest input and leaves 128 sub-identifiers, the values 2 to
  // 129.
  OID longest{129, s130.data()};
  sub = MakeOIDSubLen(&longest);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sids_of(sub), run(2, 128));
  FreeOID(sub);
  EXPECT_EQ(TakeEvents(), Events{});

  OID too_long{130, s130.data()};
  EXPECT_EQ(MakeOIDSubLen(&too_long), nullptr);
  // The number logged is the length after the drop: 130 - 1 = 129.
  EXPECT_EQ(TakeEvents(), warn("MakeOIDSubLen: Too long 129\n"));
  // Length 1 would leave nothing, so it is refused together with zero and the negative lengths.
  // INT32_MIN is there because subtracting 1 from it would overflow.
  for (int32_t n : {1, 0, -1, INT32_MIN}) {
    SCOPED_TRACE(n);
    OID short_one{n, s130.data()};
    EXPECT_EQ(MakeOIDSubLen(&short_one), nullptr);
    EXPECT_EQ(TakeEvents(), warn("MakeOIDSubLen: Cannot make Zero-Length OID\n"));
  }
  OID no_array{3, nullptr};
  EXPECT_EQ(MakeOIDSubLen(&no_array), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeOIDSubLen: Cannot make Zero-Length OID\n"));
  EXPECT_EQ(MakeOIDSubLen(nullptr), nullptr);
  // The two spaces after the colon are part of the logged text, and the comparison is exact.
  EXPECT_EQ(TakeEvents(), warn("MakeOIDSubLen:  A null OID was passed in\n"));

  ForEachAllocationFailure([&] { return MakeOIDSubLen(o); }, FreeOID,
                           {error("MakeOIDSubLen: cannot malloc oid: " + nomem()),
                            error("MakeOIDSubLen: cannot malloc oid_ptr: " + nomem())});
  FreeOID(o);
  FreeOID(mismatched);
}

// --- CloneObjectSyntax ---

TEST(CloneObjectSyntax, CopiesEveryKindDeeply) {
  for (int16_t type : {INTEGER_TYPE, COUNTER_TYPE, GAUGE_TYPE, TIME_TICKS_TYPE}) {
    SCOPED_TRACE(type);
    ObjectSyntax v{};
    v.type = type;
    // The top bit is set, so a copy that passed through a narrower or sign-checked type would
    // show.
    v.ul_value = 0xfffffffe;
    ObjectSyntax *copy = CloneObjectSyntax(&v);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, type);
    EXPECT_EQ(copy->ul_value, 0xfffffffeu);
    FreeObjectSyntax(copy);
  }
  for (int16_t type : {OCTET_STRING_TYPE, IP_ADDRESS_TYPE, OPAQUE_TYPE}) {
    SCOPED_TRACE(type);
    ObjectSyntax v{};
    v.type = type;
    // The zero in the middle shows that the copy goes by length and does not stop as a C string
    // would.
    v.os_value = str(std::string("a\0b", 3));
    ObjectSyntax *copy = CloneObjectSyntax(&v);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, type);
    // Equal pointers would mean a shared value, and the two releases below would then free it
    // twice, so the test stops here in that case.
    ASSERT_NE(copy->os_value, v.os_value);
    EXPECT_EQ(bytes_of(copy->os_value), bytes_of(v.os_value));
    FreeObjectSyntax(copy);
    // The source record lives on the stack, so its value is released by hand and the record itself
    // is not.
    FreeOctetString(v.os_value);
  }
  ObjectSyntax v{};
  v.type = OBJECT_ID_TYPE;
  v.oid_value = oid({1, 3, 6});
  ObjectSyntax *copy = CloneObjectSyntax(&v);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->oid_value, v.oid_value);
  EXPECT_EQ(sids_of(copy->oid_value), (Sids{1, 3, 6}));
  FreeObjectSyntax(copy);
  FreeOID(v.oid_value);

  // NULL and SEQUENCE_TYPE carry no value, whatever the word held.
  for (int16_t type : {NULL_TYPE, SEQUENCE_TYPE}) {
    SCOPED_TRACE(type);
    ObjectSyntax bare{};
    bare.type = type;
    // A leftover number is put in the value word; the copy has to come out with a null pointer
    // rather than carry 77 along, where it could be taken for an address.
    bare.ul_value = 77;
    copy = CloneObjectSyntax(&bare);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->type, type);
    EXPECT_EQ(copy->oid_value, nullptr);
    FreeObjectSyntax(copy);
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(CloneObjectSyntax, RefusalsGiveNoRecord) {
  EXPECT_EQ(CloneObjectSyntax(nullptr), nullptr);
  // These types are outside the ones copied in the test above. They are refused without a log
  // entry, so the null result is the sole sign.
  for (int16_t type : {0x00, 0x31, 0xA2, -1}) {
    ObjectSyntax v{};
    v.type = type;
    EXPECT_EQ(CloneObjectSyntax(&v), nullptr);
  }
  EXPECT_EQ(TakeEvents(), Events{});

  // A value that cannot be copied gives no record rather than one with its
  // value missing; only the copy says why.
  ObjectSyntax big{};
  big.type = OCTET_STRING_TYPE;
  // The text constructor accepts 9000 bytes and the string copy does not, which gives a valid
  // source whose copy fails without any allocation failing.
  big.os_value = MakeOctetStringFromText(std::string(9000, 'x').c_str());
  EXPECT_EQ(CloneObjectSyntax(&big), nullptr);
  EXPECT_EQ(TakeEvents(), warn("MakeOctetString: Bad octetstring length: 9000\n"));
  FreeOctetString(big.os_value);

  ObjectSyntax no_string{};
  no_string.type = IP_ADDRESS_TYPE;
  EXPECT_EQ(CloneObjectSyntax(&no_string), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneOctetString: NULL input\n"));
  ObjectSyntax no_oid{};
  no_oid.type = OBJECT_ID_TYPE;
  EXPECT_EQ(CloneObjectSyntax(&no_oid), nullptr);
  // A missing identifier logs nothing, while the missing string above draws a warning from
  // CloneOctetString.
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(CloneObjectSyntax, EachAllocationFails) {
  ObjectSyntax s{};
  s.type = OPAQUE_TYPE;
  s.os_value = str("xyz");
  // The empty first entry stands for the allocation of the record itself, which fails without a
  // message. The other two come from copying the string, and the last text has no colon after
  // malloc.
  ForEachAllocationFailure([&] { return CloneObjectSyntax(&s); }, FreeObjectSyntax,
                           {{},
                            error("MakeOctetString, os_ptr malloc: " + nomem()),
                            error("MakeOctetString, octet_ptr malloc " + nomem())});
  FreeOctetString(s.os_value);

  ObjectSyntax o{};
  o.type = OBJECT_ID_TYPE;
  o.oid_value = oid({1, 3});
  ForEachAllocationFailure([&] { return CloneObjectSyntax(&o); }, FreeObjectSyntax,
                           {{},
                            error("CloneOID: clone oid struct malloc: " + nomem()),
                            error("CloneOID: clone oid malloc: " + nomem())});
  FreeOID(o.oid_value);

  ObjectSyntax n{};
  n.type = COUNTER_TYPE;
  // A plain number needs one allocation, the record, and its failure is silent. The type is
  // spelled out so that the list holds one empty Events and is not itself empty.
  ForEachAllocationFailure([&] { return CloneObjectSyntax(&n); }, FreeObjectSyntax,
                           std::vector<Events>{Events{}});
}

// --- CloneVarBind and CloneVarBindList ---

struct Clones : testing::Test {
  // MakeVarBindWithValue copies this name, so the fixture keeps its own and releases it after the
  // bindings.
  OID *name = oid({1, 3, 6, 1, 2, 1, 1, 5, 0});
  // Holds every binding made through binding(), for release at the end. Tests may link these
  // through next but must not free them.
  std::vector<VarBind *> made;

  // A string or identifier passed as value belongs to the binding from here on, so tests do not
  // free it. Numbers are passed by address.
  VarBind *binding(int32_t type, void *value) {
    VarBind *vb = MakeVarBindWithValue(name, nullptr, type, value);
    made.push_back(vb);
    return vb;
  }
  VarBind *string_binding(const std::string &s) { return binding(OCTET_STRING_TYPE, str(s)); }
  VarBind *oid_binding() { return binding(OBJECT_ID_TYPE, oid({1, 3, 6, 1, 4, 1, 42})); }
  // The address of a parameter is good during the call alone, which is enough because the number
  // is stored in the binding before the call returns.
  VarBind *int_binding(int32_t v) { return binding(INTEGER_TYPE, &v); }

  void TearDown() override {
    // Each binding is released singly, without following next, so tests that chain them do not
    // cause a double release.
    for (VarBind *vb : made) FreeVarBind(vb);
    FreeOID(name);
  }
};

// expect_same_binding checks that copy is an exact deep copy of vb.
void expect_same_binding(const VarBind *copy, const VarBind *vb) {
  EXPECT_EQ(copy->content_length, vb->content_length);
  EXPECT_EQ(copy->name_tlv_size, vb->name_tlv_size);
  EXPECT_EQ(copy->value_tlv_size, vb->value_tlv_size);
  EXPECT_EQ(copy->value.type, vb->value.type);
  // A failed ASSERT leaves this helper, not the calling test. The pointers are compared before the
  // contents, since a shared name would have equal contents too.
  ASSERT_NE(copy->name, vb->name);
  EXPECT_EQ(sids_of(copy->name), sids_of(vb->name));
  // Strings and identifiers are compared through their pointers, with separate storage required;
  // the remaining types hold their number in the value word itself.
  switch (vb->value.type) {
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE:
      ASSERT_NE(copy->value.os_value, vb->value.os_value);
      EXPECT_EQ(bytes_of(copy->value.os_value), bytes_of(vb->value.os_value));
      break;
    case OBJECT_ID_TYPE:
      ASSERT_NE(copy->value.oid_value, vb->value.oid_value);
      EXPECT_EQ(sids_of(copy->value.oid_value), sids_of(vb->value.oid_value));
      break;
    case NULL_TYPE:
      EXPECT_EQ(copy->value.oid_value, nullptr);
      break;
    default:
      EXPECT_EQ(copy->value.ul_value, vb->value.ul_value);
  }
}

TEST_F(Clones, CloneVarBindIsExactAndDoesNotFollowNext) {
  // Above INT32_MAX, so a value handled as signed somewhere on the way would come out wrong.
  uint32_t ticks = 4000000000u;
  VarBind *sources[] = {
      int_binding(-7),
      binding(COUNTER_TYPE, &ticks),
      binding(GAUGE_TYPE, &ticks),
      binding(TIME_TICKS_TYPE, &ticks),
      string_binding(std::string("a\0b", 3)),
      binding(IP_ADDRESS_TYPE, str(std::string("\x0a\x00\x00\x01", 4))),
      binding(OPAQUE_TYPE, str("")),
      oid_binding(),
      binding(NULL_TYPE, nullptr),
  };
  for (VarBind *vb : sources) {
    SCOPED_TRACE(vb->value.type);
    // This length does not fit the binding's real content, so a clone that worked it out anew
    // instead of copying it would fail the comparison.
    vb->content_length = 1234;  // as the encoder leaves it
    // Every source points at the first one, the first at itself. A clone that followed next would
    // carry on into another binding; the link is cleared again after the check.
    vb->next = sources[0];
    VarBind *copy = CloneVarBind(vb);
    ASSERT_NE(copy, nullptr);
    expect_same_binding(copy, vb);
    EXPECT_EQ(copy->next, nullptr);
    FreeVarBind(copy);
    vb->next = nullptr;
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Clones, CloneVarBindRefusals) {
  EXPECT_EQ(CloneVarBind(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneVarBind: value passed in is NULL\n"));

  VarBind *nameless = binding(NULL_TYPE, nullptr);
  FreeOID(nameless->name);
  // Cleared after the release so that TearDown does not free the name a second time.
  nameless->name = nullptr;
  EXPECT_EQ(CloneVarBind(nameless), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneVarBind: Unable to clone vb->name\n"));

  VarBind *sequence = binding(NULL_TYPE, nullptr);
  // The type is changed after building. The binding was made as NULL, so no value is left over
  // that the new type would fail to release.
  sequence->value.type = SEQUENCE_TYPE;
  EXPECT_EQ(CloneVarBind(sequence), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneVarBind: Illegal type: 0x30\n"));

  VarBind *big =
      binding(OCTET_STRING_TYPE, MakeOctetStringFromText(std::string(9000, 'x').c_str()));
  EXPECT_EQ(CloneVarBind(big), nullptr);
  // Two warnings are expected, from the inside out: the string constructor names the cause, then
  // CloneVarBind names the field it could not copy.
  EXPECT_EQ(TakeEvents(), warn("MakeOctetString: Bad octetstring length: 9000\n") +
                              warn("CloneVarBind: Unable to clone vb->value.os_value\n"));

  // A string or identifier type without its value record.
  VarBind *no_string = string_binding("x");
  FreeOctetString(no_string->value.os_value);
  no_string->value.os_value = nullptr;
  EXPECT_EQ(CloneVarBind(no_string), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneOctetString: NULL input\n") +
                              warn("CloneVarBind: Unable to clone vb->value.os_value\n"));
  VarBind *no_oid = oid_binding();
  FreeOID(no_oid->value.oid_value);
  no_oid->value.oid_value = nullptr;
  EXPECT_EQ(CloneVarBind(no_oid), nullptr);
  // The identifier copy is silent about a null source, so CloneVarBind's own line is the only one,
  // against two for the missing string.
  EXPECT_EQ(TakeEvents(), warn("CloneVarBind: Unable to clone vb->value.oid_value\n"));
}

// clone_steps is what each failing allocation of CloneVarBind reports, for
// a binding with a name of sub-identifiers and a value of the given type.
std::vector<Events> clone_steps(int32_t type) {
  // Three allocations are common to every type: the binding, the record of its name and the array
  // of its name. The first is reported once; the other two add CloneVarBind's warning to the error
  // of the identifier copy.
  std::vector<Events> steps = {
      error("CloneVarBind: Cannot malloc out_vb: " + nomem()),
      error("CloneOID: clone oid struct malloc: " + nomem()) +
          warn("CloneVarBind: Unable to clone vb->name\n"),
      error("CloneOID: clone oid malloc: " + nomem()) +
          warn("CloneVarBind: Unable to clone vb->name\n"),
  };
  // Strings and identifiers add two allocations for the value, making five steps in all; an
  // integer stays at three.
  if (type == OCTET_STRING_TYPE) {
    const Events failed = warn("CloneVarBind: Unable to clone vb->value.os_value\n");
    steps.push_back(error("MakeOctetString, os_ptr malloc: " + nomem()) + failed);
    steps.push_back(error("MakeOctetString, octet_ptr malloc " + nomem()) + failed);
  } else if (type == OBJECT_ID_TYPE) {
    const Events failed = warn("CloneVarBind: Unable to clone vb->value.oid_value\n");
    steps.push_back(error("CloneOID: clone oid struct malloc: " + nomem()) + failed);
    steps.push_back(error("CloneOID: clone oid malloc: " + nomem()) + failed);
  }
  return steps;
}

TEST_F(Clones, CloneVarBindEachAllocationFails) {
  for (VarBind *vb : {int_binding(5), string_binding("abc"), oid_binding()}) {
    SCOPED_TRACE(vb->value.type);
    // The expected steps follow the type of the binding, so this also checks the number and order
    // of allocations made for each.
    ForEachAllocationFailure([&] { return CloneVarBind(vb); }, FreeVarBind,
                             clone_steps(vb->value.type));
  }
}

TEST_F(Clones, CloneVarBindListKeepsOrder) {
  VarBind *first = int_binding(1);
  first->next = string_binding("two");
  first->next->next = oid_binding();
  VarBind *copy = CloneVarBindList(first);
  ASSERT_NE(copy, nullptr);
  const VarBind *c = copy;
  // Both lists are walked in step. The check inside the loop catches a copy that is too short, and
  // the one after it a copy that has extra bindings.
  for (const VarBind *vb = first; vb != nullptr; vb = vb->next, c = c->next) {
    ASSERT_NE(c, nullptr);
    expect_same_binding(c, vb);
  }
  EXPECT_EQ(c, nullptr);
  FreeVarBindList(copy);
  EXPECT_EQ(TakeEvents(), Events{});  // the sources are released one by one

  EXPECT_EQ(CloneVarBindList(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), warn("CloneVarBindList: value passed in is NULL\n"));
}

TEST_F(Clones, CloneVarBindListReleasesTheCopiesMadeWhenOneFails) {
  VarBind *first = int_binding(1);
  // The second binding is the one that cannot be copied, so one finished copy has to be released
  // and the third binding is not reached.
  first->next =
      binding(OCTET_STRING_TYPE, MakeOctetStringFromText(std::string(9000, 'x').c_str()));
  first->next->next = oid_binding();
  // Taken after the sources are built, so that they are not counted as leftovers of the failed
  // call.
  const long live = vesk::seam::live();
  EXPECT_EQ(CloneVarBindList(first), nullptr);
  // Three levels report in turn: the string constructor, CloneVarBind and the list function, whose
  // text has two spaces after its colon.
  EXPECT_EQ(TakeEvents(), warn("MakeOctetString: Bad octetstring length: 9000\n") +
                              warn("CloneVarBind: Unable to clone vb->value.os_value\n") +
                              warn("CloneVarBindList:  NULL return from CloneVarBind.\n"));
  EXPECT_EQ(vesk::seam::live(), live);  // the copy of the first is gone
}

TEST_F(Clones, CloneVarBindListEachAllocationFails) {
  VarBind *first = int_binding(1);
  first->next = string_binding("two");
  first->next->next = oid_binding();
  // The steps of the bindings follow one another in list order, 3 + 5 + 5 = 13, and each ends with
  // the list function's warning. A failure in the third binding also checks that the two copies
  // before it are released.
  std::vector<Events> steps;
  for (const VarBind *vb = first; vb != nullptr; vb = vb->next)
    for (const Events &step : clone_steps(vb->value.type))
      steps.push_back(step + warn("CloneVarBindList:  NULL return from CloneVarBind.\n"));
  ForEachAllocationFailure([&] { return CloneVarBindList(first); }, FreeVarBindList, steps);
}

}  // namespace
