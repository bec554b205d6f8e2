// Value records: construction, limits, ownership, release, and every
// diagnostic of the constructors.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

// Takes the vector by value so that tests can pass a braced list. The result belongs to the
// caller, who releases it with FreeOID, and a list MakeOID refuses comes back as null: oid(run(1,
// 129)) does.
OID *oid(std::vector<uint32_t> sids) {
  return MakeOID(sids.data(), static_cast<int32_t>(sids.size()));
}

// The record must not be null. A null array is fine as long as length is 0, since both iterators
// are then equal and the vector stays empty.
std::vector<uint32_t> sids_of(const OID *o) {
  return std::vector<uint32_t>(o->oid_ptr, o->oid_ptr + o->length);
}

// Yields n consecutive values, so a lost, repeated or reordered element shows up in a comparison:
// run(7, 3) is {7, 8, 9}.
std::vector<uint32_t> run(uint32_t from, int n) {
  std::vector<uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(from + static_cast<uint32_t>(i));
  return out;
}

// Wraps one diagnostic as the whole expected log, so an additional event fails the comparison too.
// The text must carry its own newline. Refused arguments are expected at level 4 and failed
// allocations mostly at 3.
Events make_lib(int level, const std::string &text) { return {{level, "make_lib", text}}; }

// --- OctetString and OID ---

TEST(MakeOctetString, LengthLimits) {
  // One byte more than the longest accepted string, so the same buffer serves the call at the
  // limit and the one just above it.
  std::vector<unsigned char> big(8193, 'x');
  OctetString *empty = MakeOctetString(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  // An empty string still has a buffer of its own. CloneOID differs here: cloning an empty OID
  // that has no array gives a null array.
  EXPECT_NE(empty->octet_ptr, nullptr);
  FreeOctetString(empty);

  OctetString *full = MakeOctetString(big.data(), 8192);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->length, 8192);
  EXPECT_EQ(std::memcmp(full->octet_ptr, big.data(), 8192), 0);
  FreeOctetString(full);
  // Success must be silent. Draining the log here also keeps the next comparison limited to the
  // refusal that follows it.
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_EQ(MakeOctetString(big.data(), 8193), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOctetString: Bad octetstring length: 8193\n"));
  EXPECT_EQ(MakeOctetString(big.data(), -1), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOctetString: Bad octetstring length: -1\n"));
  // Null input is refused only together with a length above zero; the same null with length 0 was
  // accepted at the top of this test.
  EXPECT_EQ(MakeOctetString(nullptr, 3), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOctetString: NULL input\n"));
}

TEST(MakeOctetString, EachAllocationFails) {
  const unsigned char abc[] = "abc";
  // The expected logs stand in allocation order: first the record, then its buffer. Swapping the
  // two allocations in the constructor would swap these entries. The second text has no colon
  // before the error string, and the comparison is exact.
  ForEachAllocationFailure([&] { return MakeOctetString(abc, 3); }, FreeOctetString,
                           {make_lib(3, "MakeOctetString, os_ptr malloc: " + kNoMemory + "\n"),
                            make_lib(3, "MakeOctetString, octet_ptr malloc " + kNoMemory + "\n")});
}

TEST(CloneOctetString, CopiesAndRefusesNull) {
  // The zero in the middle shows that the copy goes by length. A copy made as a C string would
  // stop after the 'a'.
  const unsigned char abc[] = {'a', 0, 'c'};
  OctetString *os = MakeOctetString(abc, 3);
  OctetString *copy = CloneOctetString(os);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->octet_ptr, os->octet_ptr);
  EXPECT_EQ(copy->length, 3);
  EXPECT_EQ(std::memcmp(copy->octet_ptr, abc, 3), 0);
  // The clone reports under MakeOctetString's name because its allocations are made there; only
  // the null check has a text of its own.
  ForEachAllocationFailure([&] { return CloneOctetString(os); }, FreeOctetString,
                           {make_lib(3, "MakeOctetString, os_ptr malloc: " + kNoMemory + "\n"),
                            make_lib(3, "MakeOctetString, octet_ptr malloc " + kNoMemory + "\n")});
  FreeOctetString(copy);
  FreeOctetString(os);

  EXPECT_EQ(CloneOctetString(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "CloneOctetString: NULL input\n"));
}

TEST(MakeOID, LengthLimits) {
  // 128 sub-identifiers is the longest OID that MakeOID accepts; 129, tried below, is refused.
  OID *max = oid(run(1, 128));
  ASSERT_NE(max, nullptr);
  EXPECT_EQ(sids_of(max), run(1, 128));
  FreeOID(max);

  OID *empty = MakeOID(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  EXPECT_NE(empty->oid_ptr, nullptr);
  FreeOID(empty);
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_EQ(oid(run(1, 129)), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOID: Bad sid string length: 129\n"));
  // The length is checked before the pointer: a null array with length -2 is reported as a bad
  // length, while with length 2 it is reported as null input.
  EXPECT_EQ(MakeOID(nullptr, -2), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOID: Bad sid string length: -2\n"));
  EXPECT_EQ(MakeOID(nullptr, 2), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeOID: NULL input\n"));
}

TEST(MakeOID, EachAllocationFails) {
  const uint32_t sids[] = {1, 3, 6};
  ForEachAllocationFailure([&] { return MakeOID(sids, 3); }, FreeOID,
                           {make_lib(3, "MakeOID, oid_ptr malloc: " + kNoMemory + "\n"),
                            make_lib(3, "MakeOID, oid_ptr->oid_ptr malloc: " + kNoMemory + "\n")});
}

TEST(CloneOID, CopiesAnyLengthAndEmptyWithoutArray) {
  EXPECT_EQ(CloneOID(nullptr), nullptr);

  // Built by hand because MakeOID gives even an empty OID an array. The clone keeps the null, so
  // code reading a cloned OID must look at length before touching oid_ptr, and FreeOID has to cope
  // with a null array.
  OID empty{0, nullptr};
  OID *e = CloneOID(&empty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->length, 0);
  EXPECT_EQ(e->oid_ptr, nullptr);
  FreeOID(e);

  // 500 elements is far above MakeOID's limit of 128. CloneOID does not apply that limit, so it
  // copies whatever length the source states.
  std::vector<uint32_t> long_sids = run(7, 500);
  // Borrows the vector's storage, so this record must never go to FreeOID; the vector has to
  // outlive the last clone made from it.
  OID source{500, long_sids.data()};
  OID *copy = CloneOID(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(sids_of(copy), long_sids);
  EXPECT_NE(copy->oid_ptr, long_sids.data());
  FreeOID(copy);
  EXPECT_EQ(TakeEvents(), Events{});

  ForEachAllocationFailure([&] { return CloneOID(&source); }, FreeOID,
                           {make_lib(3, "CloneOID: clone oid struct malloc: " + kNoMemory + "\n"),
                            make_lib(3, "CloneOID: clone oid malloc: " + kNoMemory + "\n")});
}

TEST(CatOID, JoinsUpTo128) {
  OID *a = oid(run(1, 100));
  // With 100 elements in a, 28 more give exactly 128 and are accepted, while 29 more give 129 and
  // are refused.
  OID *b28 = oid(run(1000, 28));
  OID *b29 = oid(run(1000, 29));
  OID *joined = CatOID(a, b28);
  ASSERT_NE(joined, nullptr);
  std::vector<uint32_t> want = run(1, 100);
  for (uint32_t s : run(1000, 28)) want.push_back(s);
  EXPECT_EQ(sids_of(joined), want);
  FreeOID(joined);
  EXPECT_EQ(TakeEvents(), Events{});

  EXPECT_EQ(CatOID(a, b29), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "CatOID: Too long: 129\n"));
  EXPECT_EQ(CatOID(a, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "CatOID: Null OID parameter.\n"));
  // A negative length needs its own check: -1 + 100 is 99, which a test of the sum alone would let
  // through.
  OID negative{-1, nullptr};
  EXPECT_EQ(CatOID(&negative, a), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "CatOID: Bad sid string length: -1\n"));

  // Two empty operands with null arrays are valid and give a real, empty record, not null.
  OID e1{0, nullptr}, e2{0, nullptr};
  OID *empty = CatOID(&e1, &e2);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  FreeOID(empty);

  // The operands are only read, so the same pair can be joined again for each failure and is still
  // the test's to release afterwards.
  ForEachAllocationFailure([&] { return CatOID(a, b28); }, FreeOID,
                           {make_lib(3, "CatOID, cannot malloc oid: " + kNoMemory + "\n"),
                            make_lib(3, "CatOID, cannot malloc oid_ptr: " + kNoMemory + "\n")});
  FreeOID(a);
  FreeOID(b28);
  FreeOID(b29);
}

// --- Bindings ---

struct BindingFixture : testing::Test {
  // GoogleTest builds a new fixture object for each test, so each one starts with its own pair of
  // OIDs, and TearDown releases them. A test must therefore never hand either one to a function
  // that takes ownership.
  OID *object = oid({1, 3, 6, 1, 2, 1, 1, 1});
  OID *instance = oid({0});
  void TearDown() override {
    FreeOID(object);
    FreeOID(instance);
  }
};

using Bindings = BindingFixture;

TEST_F(Bindings, NameIsObjectThenInstanceAndArgumentsStayTheCallers) {
  OctetString *os = MakeOctetString(reinterpret_cast<const unsigned char *>("hi"), 2);
  VarBind *vb = MakeVarBindWithValue(object, instance, OCTET_STRING_TYPE, os);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(sids_of(vb->name), (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 1, 1, 0}));
  // The name must have an array of its own. If it shared object's, FreeVarBind and TearDown would
  // both release it.
  EXPECT_NE(vb->name->oid_ptr, object->oid_ptr);
  EXPECT_EQ(vb->value.type, OCTET_STRING_TYPE);
  EXPECT_EQ(vb->value.os_value, os);  // taken over, released with the binding
  // BER packs the first two numbers, 1 and 3, into one byte, and the other seven take a byte each.
  // That makes 8 content bytes, plus one for the tag and one for the length.
  EXPECT_EQ(vb->name_tlv_size, 10);
  EXPECT_EQ(vb->value_tlv_size, 4);
  // The constructor caches the sizes of the name and the value but leaves the length of the
  // enclosing binding at 0.
  EXPECT_EQ(vb->content_length, 0);
  EXPECT_EQ(vb->next, nullptr);
  FreeVarBind(vb);
  EXPECT_EQ(object->length, 8);  // still ours
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Bindings, ValueKindsAndCachedSizes) {
  // BER uses the shortest two's complement form plus two bytes of header. 0 takes one byte, so 3
  // in all; -129 does not fit in one signed byte and takes two, so 4.
  int32_t zero = 0, minus = -129;
  // The top bit is set, so an unsigned value needs a leading zero byte to stay positive: 5 content
  // bytes and 2 of header make 7.
  uint32_t big = 0x80000000u;
  struct Row {
    int32_t type;
    void *value;
    int16_t size;
  } rows[] = {
      {INTEGER_TYPE, &zero, 3},   {INTEGER_TYPE, &minus, 4}, {COUNTER_TYPE, &big, 7},
      {GAUGE_TYPE, &big, 7},      {TIME_TICKS_TYPE, &zero, 3}, {NULL_TYPE, &zero, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.type);
    VarBind *vb = MakeVarBindWithValue(object, nullptr, row.type, row.value);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->value.type, row.type);
    EXPECT_EQ(vb->value_tlv_size, row.size);
    // Without an instance the name is the object's own 8 numbers: 7 content bytes after packing
    // the first two, plus 2.
    EXPECT_EQ(vb->name_tlv_size, 9);
    // The NULL row passes a non-null pointer, so this also proves that the pointer is ignored and
    // not stored. The other rows compare as unsigned, which works for -129 too because both sides
    // hold the same bits.
    if (row.type == NULL_TYPE)
      EXPECT_EQ(vb->value.oid_value, nullptr);  // the whole word is zero
    else
      EXPECT_EQ(vb->value.ul_value, *static_cast<uint32_t *>(row.value));
    FreeVarBind(vb);
  }
  // These three types share the octet string member. With no content, only the tag and length
  // bytes remain, hence 2.
  for (int32_t type : {OCTET_STRING_TYPE, IP_ADDRESS_TYPE, OPAQUE_TYPE}) {
    OctetString *os = MakeOctetString(nullptr, 0);
    VarBind *vb = MakeVarBindWithValue(object, nullptr, type, os);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->value_tlv_size, 2);
    FreeVarBind(vb);
  }
  // 1 and 3 share a byte, but 128 exceeds the 7 bits an encoded byte can carry and takes two: 3
  // content bytes plus 2.
  OID *value = oid({1, 3, 128});
  VarBind *vb = MakeVarBindWithValue(object, nullptr, OBJECT_ID_TYPE, value);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->value.oid_value, value);
  EXPECT_EQ(vb->value_tlv_size, 5);
  FreeVarBind(vb);

  VarBind *null_vb = MakeVarBindWithNull(object, instance);
  ASSERT_NE(null_vb, nullptr);
  EXPECT_EQ(null_vb->value.type, NULL_TYPE);
  EXPECT_EQ(null_vb->value_tlv_size, 2);
  FreeVarBind(null_vb);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Bindings, MakeVarBindReadsTheObjectsTagAsAByte) {
  // The object's OID here still points at the array owned by the fixture, so mib is not released
  // by the test.
  MibObject mib{*object, INTEGER_TYPE};
  int32_t value = 42;
  VarBind *vb = MakeVarBind(&mib, instance, &value);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->value.sl_value, 42);
  EXPECT_EQ(vb->name->length, 9);
  FreeVarBind(vb);

  // 0xA0 has its top bit set. Taken as a signed char it would be -96 and print as 0xffffffa0, so
  // the expected text pins the unsigned reading.
  mib.type = 0xA0;
  EXPECT_EQ(MakeVarBind(&mib, nullptr, &value), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBind: Illegal type: 0xa0\n"));
}

TEST_F(Bindings, RefusedArguments) {
  OctetString *os = MakeOctetString(nullptr, 0);
  // The value is valid, so the tag alone causes the refusal. Ownership of a value passes only on
  // success, which is why the test releases it.
  EXPECT_EQ(MakeVarBindWithValue(object, nullptr, SEQUENCE_TYPE, os), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBindWithValue: Illegal type: 0x30\n"));
  FreeOctetString(os);  // still ours

  EXPECT_EQ(MakeVarBind(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBind: Null object parameter.\n"));
  EXPECT_EQ(MakeVarBindWithValue(nullptr, nullptr, NULL_TYPE, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBindWithValue: Null object OID.\n"));
  EXPECT_EQ(MakeVarBindWithNull(nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBindWithNull: Null object OID.\n"));

  // A value record is needed for every type but NULL.
  for (int32_t type : {INTEGER_TYPE, COUNTER_TYPE, OCTET_STRING_TYPE, OBJECT_ID_TYPE}) {
    EXPECT_EQ(MakeVarBindWithValue(object, nullptr, type, nullptr), nullptr);
    char want[80];
    std::snprintf(want, sizeof want, "MakeVarBindWithValue: Null value for type 0x%x\n", type);
    EXPECT_EQ(TakeEvents(), make_lib(4, want));
  }
  // MakeVarBind makes this check under its own name, so the text differs from the one
  // MakeVarBindWithValue gives for the same mistake.
  MibObject mib{*object, OCTET_STRING_TYPE};
  EXPECT_EQ(MakeVarBind(&mib, nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakeVarBind: Null value for type 0x4\n"));
}

TEST_F(Bindings, NameTooLongReportsCatOIDFirst) {
  // 8 numbers from the object and 121 from the instance make 129, one above CatOID's limit.
  OID *long_instance = oid(run(1, 121));
  MibObject mib{*object, NULL_TYPE};
  // A length refusal is no system error and leaves errno as it was, yet MakeVarBind appends the
  // errno text. Setting a known value first makes that text predictable.
  errno = ENOENT;
  EXPECT_EQ(MakeVarBind(&mib, long_instance, nullptr), nullptr);
  Events want = make_lib(4, "CatOID: Too long: 129\n");
  want.push_back({3, "make_lib", std::string("MakeVarBind: cannot malloc vb->name: ") +
                                     std::strerror(ENOENT) + "\n"});
  EXPECT_EQ(TakeEvents(), want);

  EXPECT_EQ(MakeVarBindWithValue(object, long_instance, NULL_TYPE, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), (Events{{4, "make_lib", "CatOID: Too long: 129\n"},
                                  {3, "make_lib", "MakeVarBindWithValue: cannot malloc vb->name.\n"}}));
  // For the same failure MakeVarBindWithNull logs at level 4, where the other two constructors use
  // 3. None but MakeVarBind adds the errno text.
  EXPECT_EQ(MakeVarBindWithNull(object, long_instance), nullptr);
  EXPECT_EQ(TakeEvents(), (Events{{4, "make_lib", "CatOID: Too long: 129\n"},
                                  {4, "make_lib", "MakeVarBindWithNull: cannot malloc vb->name.\n"}}));
  FreeOID(long_instance);
}

TEST_F(Bindings, EachAllocationFails) {
  const std::string nomem = kNoMemory + "\n";
  MibObject mib{*object, INTEGER_TYPE};
  int32_t value = 5;
  // With an instance the name comes from CatOID; without, from CloneOID.
  ForEachAllocationFailure(
      [&] { return MakeVarBind(&mib, instance, &value); }, FreeVarBind,
      {make_lib(3, "MakeVarBind, vb malloc: " + nomem),
       {{3, "make_lib", "CatOID, cannot malloc oid: " + nomem},
        {3, "make_lib", "MakeVarBind: cannot malloc vb->name: " + nomem}},
       {{3, "make_lib", "CatOID, cannot malloc oid_ptr: " + nomem},
        {3, "make_lib", "MakeVarBind: cannot malloc vb->name: " + nomem}}});
  ForEachAllocationFailure(
      [&] { return MakeVarBindWithValue(object, nullptr, INTEGER_TYPE, &value); }, FreeVarBind,
      {make_lib(3, "MakeVarBindWithValue, vb malloc: " + nomem),
       {{3, "make_lib", "CloneOID: clone oid struct malloc: " + nomem},
        {3, "make_lib", "MakeVarBindWithValue: cannot malloc vb->name.\n"}},
       {{3, "make_lib", "CloneOID: clone oid malloc: " + nomem},
        {3, "make_lib", "MakeVarBindWithValue: cannot malloc vb->name.\n"}}});
  ForEachAllocationFailure(
      [&] { return MakeVarBindWithNull(object, instance); }, FreeVarBind,
      {make_lib(3, "MakeVarBindWithNull, vb malloc: " + nomem),
       {{3, "make_lib", "CatOID, cannot malloc oid: " + nomem},
        {4, "make_lib", "MakeVarBindWithNull: cannot malloc vb->name.\n"}},
       {{3, "make_lib", "CatOID, cannot malloc oid_ptr: " + nomem},
        {4, "make_lib", "MakeVarBindWithNull: cannot malloc vb->name.\n"}}});
}

TEST_F(Bindings, MakeVarbindTakesTheNameOver) {
  OctetString *os = MakeOctetString(reinterpret_cast<const unsigned char *>("x"), 1);
  // Unlike the other constructors this one keeps the given name instead of copying it, so it gets
  // a clone; passing object itself would have it released again in TearDown. The 1 and 2 are
  // numeric arguments that an octet string ignores.
  VarBind *vb = make_varbind(CloneOID(object), OCTET_STRING_TYPE, 1, 2, os, nullptr);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->value.os_value, os);
  EXPECT_EQ(vb->name_tlv_size, 9);
  EXPECT_EQ(vb->value_tlv_size, 3);
  FreeVarBind(vb);

  // Both numeric arguments differ, which shows which one is used: a gauge takes the unsigned 300,
  // an integer below takes the signed -1. 300 needs two bytes, so the size is 4.
  vb = make_varbind(CloneOID(object), GAUGE_TYPE, 300, -1, nullptr, nullptr);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->value.ul_value, 300u);
  EXPECT_EQ(vb->value_tlv_size, 4);
  FreeVarBind(vb);

  vb = make_varbind(CloneOID(object), INTEGER_TYPE, 300, -1, nullptr, nullptr);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->value.sl_value, -1);
  FreeVarBind(vb);

  // A refused tag releases the given name (the seam's live count at the
  // end of the test proves it), but not the value.
  OID *value = oid({1, 3});
  // The clone is reachable only through this call, so the test could not release it afterwards.
  EXPECT_EQ(make_varbind(CloneOID(object), 0x31, 0, 0, nullptr, value), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "make_varbind: Illegal type: 0x31\n"));
  FreeOID(value);

  // A missing value leaves the name untouched and the caller's: releasing
  // it afterwards is no double release.
  for (int32_t type : {OBJECT_ID_TYPE, OCTET_STRING_TYPE, IP_ADDRESS_TYPE, OPAQUE_TYPE}) {
    SCOPED_TRACE(type);
    OID *kept = CloneOID(object);
    EXPECT_EQ(make_varbind(kept, type, 0, 0, nullptr, nullptr), nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "make_varbind: Null value for type 0x%x\n",
                  static_cast<unsigned>(type));
    EXPECT_EQ(TakeEvents(), make_lib(4, text));
    ASSERT_EQ(kept->length, 8);
    // Reading the last element checks the array as well as the record; a length of 8 alone would
    // not show that the contents survived.
    EXPECT_EQ(kept->oid_ptr[7], object->oid_ptr[7]);
    FreeOID(kept);
  }

  // Its own allocation failing leaves the name to the caller.
  OID *name = CloneOID(object);
  // 0 means the very next allocation fails. The name must be cloned before this line, or the clone
  // would hit the failure in place of the binding.
  vesk::seam::fail_nth_from_now(0);
  EXPECT_EQ(make_varbind(name, NULL_TYPE, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(3, "make_varbind, vb_ptr malloc: " + kNoMemory + "\n"));
  EXPECT_EQ(name->length, 8);
  FreeOID(name);
}

// --- PDUs ---

TEST(MakePdu, RequestFieldsAndIgnoredTrapArguments) {
  OID *enterprise = oid({1, 3, 6});
  // The explicit length is needed because the bytes contain zeros; measured as a C string this
  // would be 1 long.
  OctetString *addr = MakeOctetString(reinterpret_cast<const unsigned char *>("\x0a\0\0\x01"), 4);
  for (int32_t type : {GET_REQUEST_TYPE, GET_NEXT_REQUEST_TYPE, GET_RESPONSE_TYPE,
                       SET_REQUEST_TYPE}) {
    // All the trap arguments are filled in although these types ignore them. Enterprise and addr
    // are reused in each round, so a FreePdu that released them would break the next one.
    Pdu *pdu = MakePdu(type, 7, 2, 3, enterprise, addr, 6, 77, 100);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->type, type);
    EXPECT_EQ(pdu->request_id, 7);
    EXPECT_EQ(pdu->error_status, 2);
    EXPECT_EQ(pdu->error_index, 3);
    EXPECT_EQ(pdu->vb_count, 0);
    EXPECT_EQ(pdu->vb_list, nullptr);
    EXPECT_EQ(pdu->packlet, nullptr);
    FreePdu(pdu);  // does not take request_id for an identifier
  }
  EXPECT_EQ(TakeEvents(), Events{});
  FreeOID(enterprise);  // neither was taken over
  FreeOctetString(addr);
}

TEST(MakePdu, TrapTakesOverEnterpriseAndAddress) {
  OID *enterprise = oid({1, 3, 6, 1, 2, 1, 11});
  OctetString *addr = MakeOctetString(reinterpret_cast<const unsigned char *>("\x0a\0\0\x01"), 4);
  // The three 9s are the request arguments, which play no part in a trap. From here on the PDU
  // owns enterprise and addr, and both pointers are stale after FreePdu, so they are assigned anew
  // below.
  Pdu *pdu = MakePdu(TRAP_TYPE, 9, 9, 9, enterprise, addr, 6, 77, 100);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(pdu->enterprise, enterprise);
  EXPECT_EQ(pdu->agent_addr, addr);
  EXPECT_EQ(pdu->generic_trap, 6);
  EXPECT_EQ(pdu->specific_trap, 77);
  EXPECT_EQ(pdu->time_ticks, 100u);
  FreePdu(pdu);  // releases both

  enterprise = oid({1, 3});
  EXPECT_EQ(MakePdu(TRAP_TYPE, 0, 0, 0, enterprise, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakePdu: Trap type but no Agent_addr.\n"));
  EXPECT_EQ(enterprise->length, 2);  // still the caller's
  // A zero-length address satisfies the check, which asks only whether the pointer is null.
  addr = MakeOctetString(nullptr, 0);
  EXPECT_EQ(MakePdu(TRAP_TYPE, 0, 0, 0, nullptr, addr, 0, 0, 0), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakePdu: Trap type but no Enterprise.\n"));
  EXPECT_EQ(MakePdu(0xA5, 0, 0, 0, enterprise, addr, 0, 0, 0), nullptr);
  EXPECT_EQ(TakeEvents(), make_lib(4, "MakePdu: illegal type: 0xa5\n"));
  // Enterprise and address are adopted, not copied, so the PDU record is the only allocation that
  // can fail. On success they must be detached before FreePdu, because the same two records are
  // passed in again and are released at the end.
  ForEachAllocationFailure(
      [&] { return MakePdu(TRAP_TYPE, 0, 0, 0, enterprise, addr, 0, 0, 0); },
      [&](Pdu *p) {
        EXPECT_EQ(p->enterprise, enterprise);
        p->enterprise = nullptr;  // still released below, by the test
        p->agent_addr = nullptr;
        FreePdu(p);
      },
      {make_lib(3, "MakePdu, pdu_ptr malloc: " + kNoMemory + "\n")});
  FreeOID(enterprise);
  FreeOctetString(addr);
}

TEST(LinkVarBind, AppendsInOrderWithoutCounting) {
  OID *name = oid({1, 3});
  Pdu *pdu = MakePdu(GET_REQUEST_TYPE, 1, 0, 0, nullptr, nullptr, 0, 0, 0);
  VarBind *vbs[3];
  // The loop variable is a reference to the pointer, so each new binding lands in the array and
  // the links can be compared below. The name is copied each time, which leaves the one above for
  // the test to release.
  for (VarBind *&vb : vbs) {
    vb = MakeVarBindWithNull(name, nullptr);
    ASSERT_EQ(LinkVarBind(pdu, vb), 0);
  }
  EXPECT_EQ(pdu->vb_list, vbs[0]);
  EXPECT_EQ(vbs[0]->next, vbs[1]);
  EXPECT_EQ(vbs[1]->next, vbs[2]);
  EXPECT_EQ(vbs[2]->next, nullptr);
  EXPECT_EQ(pdu->vb_tail, vbs[2]);
  // Linking leaves the count alone, so code that needs vb_count cannot rely on LinkVarBind for it.
  EXPECT_EQ(pdu->vb_count, 0);

  // A refusal must not disturb the list: the tail still names the third binding.
  EXPECT_EQ(LinkVarBind(pdu, nullptr), -1);
  EXPECT_EQ(TakeEvents(), make_lib(4, "LinkVarBind: Trying to add Null Variable\n"));
  EXPECT_EQ(pdu->vb_tail, vbs[2]);
  VarBind *orphan = MakeVarBindWithNull(name, nullptr);
  EXPECT_EQ(LinkVarBind(nullptr, orphan), -1);
  EXPECT_EQ(TakeEvents(), make_lib(4, "LinkVarBind: Null pdu parameter\n"));
  // The failed link took nothing over, so the orphan is released by hand, while FreePdu takes care
  // of the three linked bindings.
  FreeVarBind(orphan);
  FreePdu(pdu);
  FreeOID(name);
}

TEST(MakeAuthentication, TakesCommunityOverOnlyOnSuccess) {
  OctetString *community = MakeOctetString(reinterpret_cast<const unsigned char *>("public"), 6);
  // The expected event is spelled out because it comes from auth_lib, not make_lib, and carries no
  // errno text. The community is adopted on success, so it has to be detached before
  // FreeAuthentication, or the release after this call would be a second one.
  ForEachAllocationFailure(
      [&] { return MakeAuthentication(community); },
      [&](Authentication *a) {
        EXPECT_EQ(a->version, 0u);
        EXPECT_EQ(a->community, community);
        EXPECT_EQ(a->packlet, nullptr);
        EXPECT_EQ(a->pdu_offset, 0);
        a->community = nullptr;  // released below, by the test
        FreeAuthentication(a);
      },
      {{{3, "auth_lib", "MakeAuthentication, auth_ptr malloc\n"}}});
  FreeOctetString(community);
}

// --- Release ---

TEST(Release, NullIsIgnoredAndFreeVarBindLeavesNextAlone) {
  FreeOctetString(nullptr);
  FreeOID(nullptr);
  FreeObjectSyntax(nullptr);
  FreeVarBind(nullptr);
  FreeVarBindList(nullptr);
  FreePdu(nullptr);
  FreeAuthentication(nullptr);

  OID *name = oid({1, 3});
  VarBind *first = MakeVarBindWithNull(name, nullptr);
  VarBind *second = MakeVarBindWithNull(name, nullptr);
  // Linked by hand, without a PDU, to separate the two release functions: FreeVarBind releases one
  // binding, FreeVarBindList the chain. If FreeVarBind followed next, the check below would read
  // released memory and second would be released twice.
  first->next = second;
  FreeVarBind(first);
  EXPECT_EQ(second->name->length, 2);  // untouched, still allocated
  FreeVarBindList(second);
  FreeOID(name);
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
