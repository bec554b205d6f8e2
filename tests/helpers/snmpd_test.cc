// The typed accessors, the lookups, the verified opening and the probe
// against Net-SNMP's agent serving the platform's private objects, with
// writes checked through Net-SNMP's own snmpget.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "helpers_support.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/snmpd_fixture.h"
#include "veskmon.h"

namespace {

using vesk::test::Dotted;
using vesk::test::Events;
using vesk::test::Helper;
using vesk::test::Only;
using vesk::test::Printed;
using vesk::test::RunTool;
using vesk::test::SessionEnv;
using vesk::test::Snmpd;
using vesk::test::TakeEvents;
using vesk::test::ToolResult;

// The agent is started with this community and Get passes it to snmpget, so both must go on using
// the one constant.
constexpr char kCommunity[] = "harvel";

// N is deduced from the array, so a caller passes an ID constant as it is. The leading dot makes
// Net-SNMP take the text as a full name from the root and not as one relative to a prefix.
template <std::size_t N>
std::string Oid(const std::uint32_t (&arcs)[N], int instance) {
  std::string text = ".";
  text += Dotted(arcs, instance);
  return text;
}

// One agent serves the whole suite, while each test gets a SessionEnv of its own. A value written
// by one test is therefore still there for the next, so a test that writes must put the configured
// value back before it ends.
class SnmpdTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the lines with -rw can be written; RefusedWrite needs platformAmbientTemp to stay
    // without it. The first two domain names share a prefix on purpose, for Lookups.
    std::vector<std::string> config = {
        "override " + Oid(IDplatformAmbientTemp, 0) + " integer 25",
        "override -rw " + Oid(IDplatformOrvFailoverCode, 0) + " integer 0",
        "override " + Oid(IDconfNumProc, 0) + " integer 4",
        "override -rw " + Oid(IDdomainName, 0) + " octet_str alpha",
        "override -rw " + Oid(IDdomainName, 1) + " octet_str alphabet",
        "override -rw " + Oid(IDdomainName, 2) + " octet_str beta",
    };
    // Instances 0 to 3 hold 10 to 13, so a processor's number never equals its instance and a
    // lookup that mixed them up would show.
    for (int i = 0; i < 4; ++i)
      config.push_back("override " + Oid(IDprocStateGenNum, i) + " integer " +
                       std::to_string(10 + i));
    snmpd_ = new Snmpd({.community = kCommunity, .config = config});
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    snmpd_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure here skips the test body but still runs TearDown, where resetting the empty
    // env_ does nothing.
    ASSERT_TRUE(snmpd_->ok()) << snmpd_->log();
    env_ = std::make_unique<SessionEnv>(snmpd_->port());
    // Drops what has been logged so far, so that each test compares only its own events.
    TakeEvents();
  }
  // The destructor gives up every use of the session still held and forgets the helpers' state, so
  // the next test opens afresh.
  void TearDown() override { env_.reset(); }

  // Get is what Net-SNMP's snmpget prints for one object: its value.
  static std::string Get(const std::string &oid) {
    // With -Oqv only the value and a newline are printed: 25 comes back as "25\n", while a string
    // keeps its quotes. A silent agent is asked twice, three seconds each, before the status turns
    // nonzero.
    const ToolResult r = RunTool({"snmpget", "-v1", "-c", kCommunity, "-Oqv", "-r", "1", "-t",
                                  "3", snmpd_->address(), oid});
    EXPECT_EQ(r.status, 0);
    return r.output;
  }

  static Snmpd *snmpd_;
  std::unique_ptr<SessionEnv> env_;
};

Snmpd *SnmpdTest::snmpd_ = nullptr;

// vesk::mgr::init counts the users of the session. The probe has to leave that count as it found
// it, both at 1, while the verified opening is held, and at 0, after the close.
TEST_F(SnmpdTest, OpenAndVerifyAndProbe) {
  EXPECT_EQ(open_and_verify_snmpd_connection(nullptr), 0);
  EXPECT_EQ(Snmp_ProbeOrvMib(), 0);
  EXPECT_EQ(vesk::mgr::init, 1);
  close_snmpd_connection();
  EXPECT_EQ(Snmp_ProbeOrvMib(), 0);
  EXPECT_EQ(vesk::mgr::init, 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
}

TEST_F(SnmpdTest, Integers) {
  int32_t value = 0;
  EXPECT_EQ(get_mib_int(STplatformAmbientTemp, 0, &value), 1);
  EXPECT_EQ(value, 25);
  EXPECT_EQ(get_mib_int(STconfNumProc, 0, &value), 1);
  EXPECT_EQ(value, 4);

  // Each value is read back through the helper and through snmpget, so a mistake made alike in
  // writing and reading cannot hide. The list ends with 0 to restore the configured value.
  for (int32_t code : {7, -3, 0}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(set_mib_int(STplatformOrvFailoverCode, 0, code), 1);
    EXPECT_EQ(get_mib_int(STplatformOrvFailoverCode, 0, &value), 1);
    EXPECT_EQ(value, code);
    EXPECT_EQ(Get(Oid(IDplatformOrvFailoverCode, 0)), std::to_string(code) + "\n");
  }
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});

  // An instance the agent does not serve: its noSuchName.
  EXPECT_EQ(get_mib_int(STplatformAmbientTemp, 1, &value), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Snmp_Get(platformAmbientTemp.1) error; error status 2")});
}

TEST_F(SnmpdTest, Strings) {
  char buffer[1024];
  // Goes in as the size of the buffer and comes out as the length of the string, 1024 becoming 4
  // for "beta". It must be set again before each call, or the next would offer only 4 bytes.
  int32_t length = sizeof buffer;
  EXPECT_EQ(get_mib_str(STdomainName, 2, buffer, &length), 1);
  EXPECT_EQ(std::string(buffer), "beta");
  EXPECT_EQ(length, 4);

  EXPECT_EQ(set_mib_str(STdomainName, 2, "gamma"), 1);
  length = sizeof buffer;
  EXPECT_EQ(get_mib_str(STdomainName, 2, buffer, &length), 1);
  EXPECT_EQ(std::string(buffer), "gamma");
  EXPECT_EQ(Get(Oid(IDdomainName, 2)), "\"gamma\"\n");
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});

  // "alphabet" in a buffer of 8 bytes: too big, by its 8 octets.
  length = 8;
  // The eight characters would fill the buffer and leave no byte for the terminating null.
  EXPECT_EQ(Printed([&] { EXPECT_EQ(get_mib_str(STdomainName, 1, buffer, &length), 0); }),
            "String \"alphabet\" is too big; have 8, need 8 bytes");
  // Lookups expects "beta" in row 2, whichever test runs first.
  EXPECT_EQ(set_mib_str(STdomainName, 2, "beta"), 1);
  TakeEvents();
}

TEST_F(SnmpdTest, Lookups) {
  // "alp" begins two rows and "alpha" begins "alphabet", so these cases pass only if whole names
  // are compared.
  struct Case {
    const char *name;
    int32_t result;
    std::string printed;
  } domains[] = {
      {"alpha", 0, ""},
      {"alphabet", 1, ""},
      {"beta", 2, ""},
      {"alp", -1, "Unable to locate domain name 'alp' in MIB.\n"},
  };
  for (const Case &c : domains) {
    SCOPED_TRACE(c.name);
    int32_t result = 0;
    EXPECT_EQ(Printed([&] { result = get_domain_inst(c.name, 3); }), c.printed);
    EXPECT_EQ(result, c.result);
  }
  // A fourth row the agent does not have: reported, and the scan goes on.
  EXPECT_EQ(Printed([] { EXPECT_EQ(get_domain_inst("delta", 4), -1); }),
            "Illegal SNMP PDU (NULL), for domainName.3\n"
            "Unable to locate domain name 'delta' in MIB.\n");

  // A quiet lookup changes what is printed, not the result: processor 5 gives -1 both times.
  // Processor 12 is found at instance 2, the row that holds 12.
  struct Proc {
    int32_t processor, quiet, result;
    std::string printed;
  } procs[] = {
      {12, 0, 2, ""}, {10, 0, 0, ""}, {13, 0, 3, ""},
      {5, 1, -1, ""}, {5, 0, -1, "Unable to locate processor 5 in MIB.\n"},
  };
  for (const Proc &p : procs) {
    SCOPED_TRACE(p.processor);
    int32_t result = 0;
    EXPECT_EQ(Printed([&] { result = get_proc_inst(p.processor, p.quiet); }), p.printed);
    EXPECT_EQ(result, p.result);
  }
  EXPECT_EQ(vesk::orv_snmp::testing::processor_count(), 4);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
}

// A write the agent refuses (the object is read-only): SNMPv1's
// noSuchName, and the value stays.
TEST_F(SnmpdTest, RefusedWrite) {
  EXPECT_EQ(set_mib_int(STplatformAmbientTemp, 0, 30), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Snmp_Set(platformAmbientTemp.0) error; error status 2")});
  EXPECT_EQ(Get(Oid(IDplatformAmbientTemp, 0)), "25\n");
}

// Answers too long for the session's buffer are not asked for again: the
// retry wrappers give up after the one attempt (the agent counts its
// packets: the request, and the tool's second look at the counter). A Set
// of 8,150 characters (stored by the agent, its answer repeating them)
// through set_mib_str, and a Get of 480 bindings through Snmp_Get_Retry.
TEST_F(SnmpdTest, AnswersTooLongAreNotAskedForAgain) {
  // Reading the counter is itself a packet that the agent counts, so one request between two
  // readings gives a difference of 2. Empty output becomes -1 because std::stol would throw on it.
  const auto in_packets = [] {
    const std::string out = Get("1.3.6.1.2.1.11.1.0");
    return out.empty() ? -1L : std::stol(out);
  };
  // The answer's exact size is left open: only the text around the number is compared, and the
  // number must exceed 8192. The size check comes before the substr calls so that they stay in
  // range.
  const auto one_too_long = [](const Events &events) {
    const std::string head = "libveskmon:snmp_Receive:answer of ";
    const std::string tail = " bytes is longer than the 8192-byte buffer";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, 3);
    EXPECT_EQ(events[0].text.rfind(head, 0), 0u) << events[0].text;
    ASSERT_GT(events[0].text.size(), head.size() + tail.size());
    EXPECT_EQ(events[0].text.substr(events[0].text.size() - tail.size()), tail);
    EXPECT_GT(std::stol(events[0].text.substr(head.size())), 8192);
  };
  // Opened before the first count, so that nothing an opening may send falls between two readings.
  ASSERT_EQ(open_snmpd_connection(nullptr), 1);
  // Under the fake clock a wait between attempts would be counted as a sleep; the check for 0
  // sleeps below relies on it.
  vesk::clock::fake::enable();
  const std::string text(8150, 't');
  long before = in_packets();
  TakeEvents();
  EXPECT_EQ(set_mib_str(STdomainName, 0, text.c_str()), 0);
  Events events = TakeEvents();
  EXPECT_EQ(Only("orv_snmp", events),
            (Events{Helper(4, "SNMP Set failed; "),
                    Helper(3, "Could not set up SNMP VarBind list for domainName.0")}));
  one_too_long(Only("snmpmgr", events));
  EXPECT_EQ(in_packets() - before, 2) << "the Set went out more than once";
  EXPECT_EQ(Get(Oid(IDdomainName, 0)), "\"" + text + "\"\n");

  Snmp_VarBind *list = nullptr;
  // Each binding takes 14 bytes in the request, 6,720 for all 480, which is below 8,192. The
  // answer adds the sysDescr text to each, and four characters apiece already push it over.
  for (int i = 0; i < 480; ++i) ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", 0), 0);
  before = in_packets();
  TakeEvents();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get_Retry(list, 1, &id, &response), -1);
  EXPECT_EQ(response, nullptr);
  events = TakeEvents();
  EXPECT_EQ(Only("orv_snmp", events), Events{Helper(4, "SNMP Get failed")});
  one_too_long(Only("snmpmgr", events));
  EXPECT_EQ(in_packets() - before, 2) << "the Get went out more than once";
  EXPECT_EQ(vesk::clock::fake::counts().sleeps, 0);
  // The list stays the test's own after the failed Get.
  Snmp_FreeVarBindList(&list);
  vesk::clock::fake::disable();

  // Puts back the configured name in row 0, which Lookups searches for.
  EXPECT_EQ(set_mib_str(STdomainName, 0, "alpha"), 1);
  TakeEvents();
}

}  // namespace
