// The caller records: binding lists by name and instance, records made from
// decoded bindings and PDUs, their release, and the description of a MIB
// object.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/alloc.h"
#include "internal/session.h"
#include "orv.h"
#include "session_fixture.h"
#include "vesk.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }
// The message half comes from snmp_strerror, so an expectation names only the failing function and
// its code. Code(kMake, 7), for example, gives "libveskmon:Snmp_MakeVarBindWithValue:" followed by
// the text for 7, at level 3.
Event Code(const char *op, int code) {
  return E(3, std::string("libveskmon:") + op + ":" + snmp_strerror(code));
}

// Refusals from Snmp_MakeVarBindWithNull are logged under this name too, so the tests expect it
// for both calls.
constexpr char kMake[] = "Snmp_MakeVarBindWithValue";
// The object's identifier without an instance: a binding adds ".0" to it, while an object
// description holds it as it is.
const std::string kTempOid = "1.3.6.1.4.1.32473.2.16.1.1.3";

class RecordsTest : public SessionTest {
 protected:
  void SetUp() override { Open(); }
};

// The second call gets the same list pointer and must append: the head stays platformAmbientTemp
// and sysDescr follows it.
TEST_F(RecordsTest, BindingsByNameAndInstance) {
  Snmp_VarBind *list = nullptr;
  // A value that success does not leave behind, so the 0 checked after the call shows that success
  // resets the code.
  snmp_errno = 99;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "platformAmbientTemp", 0), 0);
  EXPECT_EQ(snmp_errno, 0);
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", 3), 0);
  ASSERT_NE(list, nullptr);
  const Snmp_VarBind *first = list;
  EXPECT_STREQ(first->name, "platformAmbientTemp");
  EXPECT_EQ(first->instance, 0);
  EXPECT_EQ(Dotted(first->oid), kTempOid + ".0");
  // Pointer comparisons: oid and value refer into vb and are not copies of their own, so they must
  // not be released separately.
  EXPECT_EQ(first->oid, first->vb->name);
  EXPECT_EQ(first->value, &first->vb->value);
  EXPECT_EQ(first->value->type, NULL_TYPE);
  // The records are linked through their own next; the bindings inside them stay unlinked even
  // with two records in the list.
  EXPECT_EQ(first->vb->next, nullptr);
  const Snmp_VarBind *second = first->next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->name, "sysDescr");
  EXPECT_EQ(second->instance, 3);
  EXPECT_EQ(Dotted(second->oid), "1.3.6.1.2.1.1.1.3");
  EXPECT_EQ(second->next, nullptr);
  Snmp_FreeVarBindList(&list);
  EXPECT_EQ(list, nullptr);
  // The list pointer is null by now. Freeing an empty list is silent, whereas a null argument in
  // place of the list's address is logged with code 8.
  Snmp_FreeVarBindList(&list);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(RecordsTest, ValuesAreCopiedOrTakenOver) {
  Snmp_VarBind *list = nullptr;
  int32_t five = 5;
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&list, "platformReset", 0, INTEGER_TYPE, &five), 0);
  // Changed after the call, so the 5 read below can only come from a copy.
  five = 6;
  EXPECT_EQ(list->value->type, INTEGER_TYPE);
  EXPECT_EQ(list->value->sl_value, 5);
  // A string belongs to the binding from then on.
  OctetString *name = MakeOctetString(reinterpret_cast<const unsigned char *>("lab"), 3);
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&list, "sysLocation", 0, OCTET_STRING_TYPE, name), 0);
  // The same pointer, not an equal string. The test therefore never frees name itself; releasing
  // the list has to cover it.
  EXPECT_EQ(list->next->value->os_value, name);
  Snmp_FreeVarBindList(&list);
}

TEST_F(RecordsTest, RefusedBindingsLeaveTheListAsItWas) {
  // With ".0" appended the text has 642 characters, above the 639 that the expected message gives
  // as the limit.
  const std::string long_name(640, 'n');
  const struct Case {
    const char *name;
    const char *object;
    int32_t instance;
    int32_t type;
    Events events;
    // The code is expected twice, in the last event's text and in snmp_errno. Instance -1 has its
    // own code, 7; instance -2 gets as far as the identifier conversion and ends with 8.
    int code;
  } cases[] = {
      {"instance -1", "sysDescr", -1, -1, {Code(kMake, 7)}, 7},
      {"instance -2", "platformAmbientTemp", -2, -1,
       {E(3, "MakeOIDFromDot(platformAmbientTemp.-2, len 22) returned errno Invalid argument\n"),
        Code(kMake, 8)},
       8},
      {"a name the MIB does not have", "noSuchObject", 0, -1,
       {E(3, "MakeOIDFromDot(noSuchObject.0, len 14) returned errno No such file or directory\n"),
        Code(kMake, 8)},
       8},
      {"a text too long", long_name.c_str(), 0, -1,
       {E(3, "libveskmon:Snmp_MakeVarBindWithValue:object name of 642 characters is longer than 639\n"),
        Code(kMake, 8)},
       8},
      {"a type without a value", "sysDescr", 0, OCTET_STRING_TYPE, {Code(kMake, 8)}, 8},
      {"no object name", nullptr, 0, -1, {Code(kMake, 8)}, 8},
  };
  Snmp_VarBind *list = nullptr;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", 0), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in each round: several cases in a row expect 8, and a code left from the previous
    // one would otherwise pass unnoticed.
    snmp_errno = 99;
    EXPECT_EQ(Snmp_MakeVarBindWithValue(&list, c.object, c.instance, c.type, nullptr), -1);
    EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"), c.events);
    EXPECT_EQ(snmp_errno, c.code);
    EXPECT_EQ(list->next, nullptr);
  }
  EXPECT_EQ(Snmp_MakeVarBindWithNull(nullptr, "sysDescr", 0), -1);
  EXPECT_EQ(TakeEvents(), Events{Code(kMake, 8)});
  Snmp_FreeVarBindList(nullptr);
  EXPECT_EQ(TakeEvents(), Events{Code("Snmp_FreeVarBindList", 8)});
  // Accepted without an event: the next check of the log, after Snmp_Close, lists only the two
  // refusals made there.
  Snmp_FreeSnmpPdu(nullptr);
  Snmp_FreeVarBindList(&list);
  // Without a session: instance -1 is refused first.
  Snmp_Close();
  EXPECT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", -1), -1);
  EXPECT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", 0), -1);
  EXPECT_EQ(TakeEvents(), (Events{Code(kMake, 7), Code(kMake, 9)}));
  EXPECT_EQ(list, nullptr);
}

// The expected events follow the order of allocation: the 48-byte record, the copied name (19
// characters), then the identifier's two blocks. A failure inside the identifier or the binding's
// constructor is reported as 8, not as the out-of-memory code 3.
TEST_F(RecordsTest, EveryAllocationOfABindingFailsInTurn) {
  Snmp_VarBind *list = nullptr;
  // Length 21 is the 19 characters of the name plus ".0".
  const Event oid_failed =
      E(3, "MakeOIDFromDot(platformAmbientTemp.0, len 21) returned errno " + kNoMemory + "\n");
  SweepAllocations(
      [&list] { return Snmp_MakeVarBindWithNull(&list, "platformAmbientTemp", 0); },
      [&list](int) { Snmp_FreeVarBindList(&list); },
      {{E(3, "malloc(Snmp_VarBind 48) failed; errno " + kNoMemory + "\n"), Code(kMake, 3)},
       {E(3, "strdup(19) failed; errno " + kNoMemory + "\n"), Code(kMake, 3)},
       // The identifier's record and arcs.
       {oid_failed, Code(kMake, 8)},
       {oid_failed, Code(kMake, 8)}},
      // In the binding's constructor.
      {Code(kMake, 8)});
}

// A PDU decoded from its encoding, as the engine gets it.
Pdu *Decoded(const std::vector<std::uint8_t> &message) {
  Authentication *auth =
      ParseAuthentication(message.data(), static_cast<int32_t>(message.size()), nullptr);
  Pdu *pdu = ParsePdu(auth);
  // Released before the PDU is used, so the PDU has to stand on its own; the caller frees it with
  // FreePdu.
  FreeAuthentication(auth);
  return pdu;
}

TEST_F(RecordsTest, RecordsFromDecodedPdus) {
  Pdu *trap = Decoded(TrapMessage(6, 17, "1.3.6.1.4.1.32473.1.0", 5));
  ASSERT_NE(trap, nullptr);
  SnmpPdu *record = nullptr;
  ASSERT_EQ(mgr::snmp_ConstructSnmpPdu(&record, trap), 0);
  // Freed before any field is checked, so the record may not point into the PDU it was made from.
  FreePdu(trap);
  EXPECT_EQ(record->type, TRAP_TYPE);
  EXPECT_EQ(record->vb_count, 1);
  EXPECT_EQ(record->generic_trap, 6);
  EXPECT_EQ(record->specific_trap, 17);
  EXPECT_EQ(record->trap_spare, 0);
  ASSERT_NE(record->vb_list, nullptr);
  // A record made from a decoded binding has the whole dotted identifier as its name, last arc
  // included, and not a MIB name as in a binding made by name.
  EXPECT_STREQ(record->vb_list->name, "1.3.6.1.4.1.32473.1.0");
  EXPECT_EQ(record->vb_list->instance, 0);
  EXPECT_EQ(record->vb_list->value->sl_value, 5);
  EXPECT_EQ(record->vb_list->oid, record->vb_list->vb->name);
  Snmp_FreeSnmpPdu(record);

  Pdu *response = Decoded(ResponseMessage(-42));
  ASSERT_EQ(mgr::snmp_ConstructSnmpPdu(&record, response), 0);
  EXPECT_EQ(record->type, GET_RESPONSE_TYPE);
  EXPECT_EQ(record->request_id, -42);
  // A PDU without bindings gives a null list, and that is no error.
  EXPECT_EQ(record->vb_list, nullptr);
  Snmp_FreeSnmpPdu(record);
  EXPECT_EQ(mgr::snmp_ConstructSnmpPdu(nullptr, response), -1);
  EXPECT_EQ(mgr::snmp_ConstructSnmpPdu(&record, nullptr), -1);
  EXPECT_EQ(mgr::snmp_MakeVarBind(nullptr, nullptr), -1);
  EXPECT_EQ(TakeEvents(), (Events{Code("snmp_ConstructSnmpPdu", 8), Code("snmp_ConstructSnmpPdu", 8),
                                  Code("snmp_MakeVarBind", 8)}));
  FreePdu(response);
}

TEST_F(RecordsTest, AnIdentifierTooLongForItsTextIsRefused) {
  // Each arc is the largest 32-bit value, ten digits long, so the dotted text is as long as this
  // number of arcs can make it.
  std::vector<uint32_t> arcs(OID_MAX_SUBIDS, 4294967295u);
  OID *name = MakeOID(arcs.data(), static_cast<int32_t>(arcs.size()));
  VarBind *vb = MakeVarBindWithNull(name, nullptr);
  // The binding is still used below, so it must hold its own copy of the identifier.
  FreeOID(name);
  Snmp_VarBind *list = nullptr;
  EXPECT_EQ(mgr::snmp_MakeVarBind(&list, vb), -1);
  // Code 3 again, the one a failed allocation gives, although nothing was made to fail here.
  EXPECT_EQ(TakeEvents(), Events{Code("snmp_MakeVarBind", 3)});
  EXPECT_EQ(snmp_errno, 3);
  EXPECT_EQ(list, nullptr);
  // A refused binding remains the caller's to free.
  FreeVarBind(vb);
}

TEST_F(RecordsTest, EveryAllocationOfARecordFailsInTurn) {
  Pdu *trap = Decoded(TrapMessage(6, 17, "1.3.6.1.4.1.32473.1.0", 5));
  SnmpPdu *record = nullptr;
  // One trap serves every round, so a failed construction must leave its source intact. A failure
  // while making the binding is logged once, under snmp_MakeVarBind, and not again by the function
  // that called it.
  SweepAllocations([&] { return mgr::snmp_ConstructSnmpPdu(&record, trap); },
                   [&](int) { Snmp_FreeSnmpPdu(record); },
                   {{E(3, "libveskmon:snmp_ConstructSnmpPdu:malloc(32) failed; errno " + kNoMemory + "\n"),
                     Code("snmp_ConstructSnmpPdu", 3)},
                    {E(3, "libveskmon:snmp_MakeVarBind:malloc(48) failed; errno " + kNoMemory + "\n"),
                     Code("snmp_MakeVarBind", 3)},
                    {Code("snmp_MakeVarBind", 3)}},
                   // In the binding's copy.
                   {Code("snmp_MakeVarBind", 3)});
  mgr::SnmpAdminPdu *entry = nullptr;
  // The same sequence as above with the 24-byte queue entry allocated first. Each failure is
  // logged under the innermost function that met it.
  SweepAllocations([&] { return mgr::snmp_ConstructSnmpAdminPdu(&entry, trap); },
                   [&](int) {
                     // The entry holds the only pointer to its PDU, so the PDU goes first.
                     Snmp_FreeSnmpPdu(entry->pdu);
                     release(entry);
                   },
                   {{E(3, "libveskmon:snmp_ConstructSnmpAdminPdu:malloc(24) failed; errno " +
                              kNoMemory + "\n"),
                     Code("snmp_ConstructSnmpAdminPdu", 3)},
                    {E(3, "libveskmon:snmp_ConstructSnmpPdu:malloc(32) failed; errno " + kNoMemory + "\n"),
                     Code("snmp_ConstructSnmpPdu", 3)},
                    {E(3, "libveskmon:snmp_MakeVarBind:malloc(48) failed; errno " + kNoMemory + "\n"),
                     Code("snmp_MakeVarBind", 3)},
                    {Code("snmp_MakeVarBind", 3)}},
                   {Code("snmp_MakeVarBind", 3)});
  FreePdu(trap);
}

TEST_F(RecordsTest, ObjectDescriptions) {
  SnmpObjectInfo *info = Snmp_GetObjectInfo("platformAmbientTemp");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, "platformAmbientTemp");
  EXPECT_EQ(Dotted(info->oid), kTempOid);
  EXPECT_EQ(info->attrA, INTEGER_TYPE) << "the field at byte 10";
  EXPECT_EQ(info->attrB, ORV_ACCESS_READ_ONLY) << "the field at byte 8";
  // The caller releases it with free() (through the seam here).
  FreeOID(info->oid);
  // Name and identifier are separate blocks reached only through info, which is why info is
  // released last.
  release_c(info->name);
  release_c(info);
  EXPECT_EQ(snmp_errno, 0);

  const char *kOp = "Snmp_GetObjectInfo";
  EXPECT_EQ(Snmp_GetObjectInfo("noSuchObject"), nullptr);
  // An unknown object gives 2 here, while making a binding for the same name gives 8.
  EXPECT_EQ(snmp_errno, 2);
  EXPECT_EQ(Snmp_GetObjectInfo(nullptr), nullptr);
  EXPECT_EQ(snmp_errno, 8);
  Snmp_Close();
  // The object was found earlier in this test; without a session the lookup fails with 9.
  EXPECT_EQ(Snmp_GetObjectInfo("platformAmbientTemp"), nullptr);
  EXPECT_EQ(snmp_errno, 9);
  EXPECT_EQ(TakeEvents(), (Events{Code(kOp, 2), Code(kOp, 8), Code(kOp, 9)}));
}

TEST_F(RecordsTest, EveryAllocationOfADescriptionFailsInTurn) {
  const char *kOp = "Snmp_GetObjectInfo";
  // Two allocations report code 3: the 24-byte description and the name, 8 characters for
  // "sysDescr". A failure in the identifier's constructor ends with 2, the same code as an unknown
  // object.
  SweepAllocations([] { return Snmp_GetObjectInfo("sysDescr"); },
                   [](SnmpObjectInfo *info) {
                     FreeOID(info->oid);
                     release_c(info->name);
                     release_c(info);
                   },
                   {{E(3, "libveskmon:Snmp_GetObjectInfo:malloc(24) failed; errno " + kNoMemory + "\n"),
                     Code(kOp, 3)},
                    {E(3, "libveskmon:Snmp_GetObjectInfo:strdup(8) failed; errno " + kNoMemory + "\n"),
                     Code(kOp, 3)}},
                   // In the identifier's constructor.
                   {Code(kOp, 2)});
}

}  // namespace
}  // namespace vesk::test
