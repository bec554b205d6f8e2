// The typed accessors, the lookups, the verified opening and the probe
// against the scriptable agent: every answer a real agent does not give on
// demand (error statuses, empty binding lists, values of another type, no
// answer), with the events and printed texts of each.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers_support.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/fake_agent.h"
#include "veskmon.h"

namespace {

using vesk::test::CouldNotOpen;
using vesk::test::Dotted;
using vesk::test::kRealPollMs;
using vesk::test::Event;
using vesk::test::Events;
using vesk::test::FakeAgent;
using vesk::test::Helper;
using vesk::test::Mgr;
using vesk::test::Only;
using vesk::test::Printed;
using vesk::test::SessionEnv;
using vesk::test::TakeEvents;
namespace fake = vesk::clock::fake;

// The object that the verified opening and the probe both read, so most single-value cases use it
// too; SetUp gives it the value 27.
const std::string kTemp = Dotted(IDplatformAmbientTemp, 0);
const std::string kNumProc = Dotted(IDconfNumProc, 0);

// Both functions build the dotted name of one table row, so a case can set a row in the agent and
// later find the same text in a recorded request.
std::string Domain(int i) { return Dotted(IDdomainName, i); }
std::string Proc(int i) { return Dotted(IDprocStateGenNum, i); }

// A value of a hand-made response.
struct RawValue {
  // The tag decides which other member counts: text for OCTET_STRING_TYPE, neither for NULL_TYPE,
  // and number for the remaining types.
  int type;  // a value-type tag
  int32_t number = 0;
  std::string text;
};

// Encodes a complete response message octet by octet, for answers the agent does not form from its
// own values. Each value gets a binding of the same name, arcs followed by instance, so two values
// give two bindings for one object. An empty list gives a response with no bindings. The
// request_id has to be that of the request being answered, so callers take it just before the call
// under test.
template <std::size_t N>
std::vector<std::uint8_t> RawResponse(int32_t request_id, const std::uint32_t (&arcs)[N],
                                      int instance, const std::vector<RawValue> &values) {
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0);
  std::vector<std::uint32_t> name(arcs, arcs + N);
  name.push_back(static_cast<std::uint32_t>(instance));
  for (const RawValue &v : values) {
    OID *oid = MakeOID(name.data(), static_cast<int32_t>(name.size()));
    VarBind *vb = nullptr;
    if (v.type == OCTET_STRING_TYPE) {
      OctetString *os = MakeOctetString(reinterpret_cast<const unsigned char *>(v.text.data()),
                                        static_cast<int32_t>(v.text.size()));
      vb = MakeVarBindWithValue(oid, nullptr, v.type, os);
    } else if (v.type == NULL_TYPE) {
      vb = MakeVarBindWithNull(oid, nullptr);
    } else {
      // v is const, so a local copy supplies an address that can be passed as a pointer to a
      // modifiable number.
      int32_t number = v.number;
      vb = MakeVarBindWithValue(oid, nullptr, v.type, &number);
    }
    // The OID is released on each turn because this function made it. The octet string is not
    // released here: it went into the binding and goes with the PDU.
    FreeOID(oid);
    LinkVarBind(pdu, vb);
    // The count is kept by hand, one for each linked binding, and must be right before BuildPdu
    // encodes the list.
    ++pdu->vb_count;
  }
  // The PDU is encoded first, since BuildAuthentication wraps the finished PDU into the message.
  EXPECT_EQ(BuildPdu(pdu), 0);
  const char community[] = "harvel";
  // The size without the terminating NUL: the array has 7 bytes, the community 6 octets.
  Authentication *auth = MakeAuthentication(
      MakeOctetString(reinterpret_cast<const unsigned char *>(community), sizeof community - 1));
  EXPECT_EQ(BuildAuthentication(auth, pdu), 0);
  // The octets are copied out while auth still exists; the two calls that follow release what
  // packlet points into.
  std::vector<std::uint8_t> out(auth->packlet->octet_ptr,
                                auth->packlet->octet_ptr + auth->packlet->length);
  FreeAuthentication(auth);
  FreePdu(pdu);
  return out;
}

// The identifier the next request will carry.
int32_t NextId() { return vesk::mgr::nextReqId; }

// One behaviour answers one request, so Never(9) covers a whole failed call: three rounds on a
// session, each sending the request three times.
std::vector<FakeAgent::Behaviour> Never(int n) {
  return std::vector<FakeAgent::Behaviour>(static_cast<std::size_t>(n), FakeAgent::Never());
}

// The whole retry schedule of a request that is never answered.
Events Schedule(const char *verb) {
  // The verb is made a std::string so that the comparison below is one of text and not of
  // pointers.
  const std::string get = verb;
  Events out;
  // Each round is two retries, the final failure and a reopening, so the three rounds give 12
  // events. The reopening is expected after the third round as well, although no further attempt
  // follows it.
  for (int c = 0; c < 3; ++c) {
    out.push_back(Helper(4, "SNMP " + get + " failed; retrying . . ."));
    out.push_back(Helper(4, "SNMP " + get + " failed; retrying . . ."));
    out.push_back(Helper(4, get == "Get" ? "SNMP Get failed" : "SNMP Set failed; "));
    out.push_back(Helper(4, "Re-opening SNMP connection after failures."));
  }
  return out;
}

// The left side is taken by value, so the append changes a copy and a schedule can be joined with
// the call's closing event inside a table.
Events operator+(Events a, const Events &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case gets its own agent and a session environment that points to the agent's port. The
// agent is declared first, so it exists before the environment and outlives it.
class AccessorsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.ok());
    // A community set in the tester's own shell would replace the default "harvel" that the cases
    // expect.
    unsetenv("VESK_COMMUNITY");
    unsetenv("VESK_PROBE_COMMUNITY");
    env_ = std::make_unique<SessionEnv>(agent_.port());
    // The controlled clock is on before the first call, so the waits of a full retry schedule need
    // not cost their real time.
    fake::enable(1'000'000, kRealPollMs);
    agent_.SetInteger(kTemp, 27);
    // Events recorded during the setup are dropped, so that the first TakeEvents of a case holds
    // what the case itself caused.
    TakeEvents();
  }
  void TearDown() override {
    // The clock is given back before the environment goes, and the variables are cleared again for
    // cases that set them.
    fake::disable();
    env_.reset();
    unsetenv("VESK_COMMUNITY");
    unsetenv("VESK_PROBE_COMMUNITY");
  }
  // Opened opens the helpers' session (as the first accessor would) so
  // that a case knows the next request identifier.
  void Opened() {
    ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    TakeEvents();
  }

  FakeAgent agent_;
  std::unique_ptr<SessionEnv> env_;
};

// This case does without Opened(): its first read opens the session, and by the time the table
// needs NextId() the session is there.
TEST_F(AccessorsTest, GetMibInt) {
  int32_t value = -5;
  EXPECT_EQ(get_mib_int(STplatformAmbientTemp, 0, &value), 1);
  EXPECT_EQ(value, 27);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
  const auto seen = agent_.WaitRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, GET_REQUEST_TYPE);
  EXPECT_EQ(seen[0].community, "harvel");
  EXPECT_EQ(seen[0].names, std::vector<std::string>{kTemp});
  // The session stays open for the next call.
  EXPECT_NE(fd, -1);
  // The accessors open a session for requests alone; no trap channel comes with it.
  EXPECT_EQ(vesk::mgr::trap_fd, -1);

  // A raw answer must carry the request's identifier, which is not known when the table is built.
  // The table therefore keeps the values and the loop encodes them.
  struct Case {
    const char *what;
    std::vector<FakeAgent::Behaviour> script;  // raw answers are made per case
    std::vector<RawValue> raw;                 // used when script is empty
    // This flag chooses between the two sources. Emptiness could not: the empty binding list has
    // both an empty script and an empty raw.
    bool raw_answer;
    int result;
    int32_t value;
    Events events;
  } cases[] = {
      {"error status", {FakeAgent::Error(5, 1)}, {}, false, 0, -1,
       {Helper(3, "Snmp_Get(platformAmbientTemp.0) error; error status 5")}},
      {"empty binding list", {}, {}, true, 0, -1,
       {Helper(3, "Empty pdu packet gotten from MIB (object: platformAmbientTemp.0)")}},
      // The value's type is not examined: a Counter's number is read.
      {"a Counter", {}, {{COUNTER_TYPE, 7, ""}}, true, 1, 7, {}},
      {"two bindings: the first counts", {}, {{INTEGER_TYPE, 8, ""}, {INTEGER_TYPE, 9, ""}}, true, 1, 8,
       {}},
      {"no answer", Never(9), {}, false, 0, -1,
       Schedule("Get") +
           Events{Helper(3, "Could not set up SNMP VarBind list for platformAmbientTemp.0")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.raw_answer)
      agent_.Script({FakeAgent::Raw(RawResponse(NextId(), IDplatformAmbientTemp, 0, c.raw))});
    else
      agent_.Script(c.script);
    // The value is set to -1 before each call, so the failing cases also show that the caller's
    // variable is left alone.
    value = -1;
    EXPECT_EQ(get_mib_int(STplatformAmbientTemp, 0, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Only("orv_snmp", TakeEvents()), c.events);
  }

  // An object the MIB does not know: no binding, no request.
  const std::size_t requests = agent_.Requests().size();
  EXPECT_EQ(get_mib_int("noSuchObject", 0, &value), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Could not set up SNMP varBind for noSuchObject.0")});
  EXPECT_EQ(agent_.Requests().size(), requests);
}

TEST_F(AccessorsTest, SetMibInt) {
  // The write is checked by reading it back, so the agent must have stored 31 and not merely
  // answered.
  EXPECT_EQ(set_mib_int(STplatformOrvFailoverCode, 0, 31), 1);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
  int32_t value = 0;
  EXPECT_EQ(get_mib_int(STplatformOrvFailoverCode, 0, &value), 1);
  EXPECT_EQ(value, 31);
  const auto seen = agent_.WaitRequests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, SET_REQUEST_TYPE);
  EXPECT_EQ(seen[0].names, std::vector<std::string>{Dotted(IDplatformOrvFailoverCode, 0)});

  agent_.Script({FakeAgent::Error(4, 1)});
  EXPECT_EQ(set_mib_int(STplatformOrvFailoverCode, 0, 32), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Snmp_Set(platformOrvFailoverCode.0) error; error status 4")});

  // The bindings of a Set's response are not examined.
  agent_.Script({FakeAgent::Raw(RawResponse(NextId(), IDplatformOrvFailoverCode, 0, {}))});
  // A response without bindings, which makes get_mib_int fail, is a success here: the write goes
  // by the error status.
  EXPECT_EQ(set_mib_int(STplatformOrvFailoverCode, 0, 33), 1);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});

  agent_.Script(Never(9));
  EXPECT_EQ(set_mib_int(STplatformOrvFailoverCode, 0, 34), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Schedule("Set") + Events{Helper(3, "Could not set up SNMP VarBind list for "
                                               "platformOrvFailoverCode.0")});

  // Instance 3 shows that the event names the instance asked for and not a fixed 0.
  EXPECT_EQ(set_mib_int("noSuchObject", 3, 1), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Could not set up SNMP varBind for noSuchObject.3")});
}

TEST_F(AccessorsTest, SetMibStr) {
  EXPECT_EQ(set_mib_str(STdomainName, 2, "gamma"), 1);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
  char buffer[16];
  // On entry the length is the size of the buffer; on success get_mib_str replaces it with the
  // length of the text.
  int32_t length = sizeof buffer;
  EXPECT_EQ(get_mib_str(STdomainName, 2, buffer, &length), 1);
  EXPECT_EQ(std::string(buffer), "gamma");

  agent_.Script({FakeAgent::Error(3, 1)});
  EXPECT_EQ(set_mib_str(STdomainName, 2, "delta"), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Snmp_Set(domainName.2) error; error status 3")});

  // A set that fails after the binding took the string: released once,
  // with the list (the leak check and the sanitizers see to the rest).
  agent_.Script(Never(9));
  EXPECT_EQ(set_mib_str(STdomainName, 2, "epsilon"), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Schedule("Set") +
                Events{Helper(3, "Could not set up SNMP VarBind list for domainName.2")});

  EXPECT_EQ(set_mib_str("noSuchObject", 0, "x"), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Could not set up SNMP varBind for noSuchObject.0")});

  // Longer than an octet string may be: refused before any binding.
  const std::string long_text(8193, 'x');
  const std::size_t requests = agent_.Requests().size();
  // The event quotes the refused value in full, all 8193 characters, and the unchanged request
  // count shows that nothing was sent.
  EXPECT_EQ(set_mib_str(STdomainName, 0, long_text.c_str()), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Could not set up OctetString for value " + long_text + ".")});
  EXPECT_EQ(agent_.Requests().size(), requests);
}

TEST_F(AccessorsTest, GetMibStr) {
  // The first entry of the table already needs a raw answer, so the session must be open before
  // NextId() is asked.
  Opened();
  struct Case {
    // All cases read row 4 of domainName, so the row in the printed texts is 4 throughout.
    const char *what;
    std::vector<RawValue> values;  // the raw answer; none: no answer at all
    bool answered;
    // The text and its terminating NUL must both fit. With 10 bytes, 9 characters pass and 10 do
    // not; with 1 byte, the empty text passes and "z" does not.
    int32_t length_in;
    int result;
    std::string text;   // the buffer's text on success
    int32_t length_out;
    std::string printed;
    Events events;
  } cases[] = {
      {"9 characters in 10 bytes", {{OCTET_STRING_TYPE, 0, "abcdefghi"}}, true, 10, 1,
       "abcdefghi", 9, "", {}},
      {"empty text", {{OCTET_STRING_TYPE, 0, ""}}, true, 1, 1, "", 0, "", {}},
      {"10 characters in 10 bytes", {{OCTET_STRING_TYPE, 0, "abcdefghij"}}, true, 10, 0, "", 10,
       "String \"abcdefghij\" is too big; have 10, need 10 bytes", {}},
      {"1 character in 1 byte", {{OCTET_STRING_TYPE, 0, "z"}}, true, 1, 0, "", 1,
       "String \"z\" is too big; have 1, need 1 bytes", {}},
      {"an INTEGER", {{INTEGER_TYPE, 12345, ""}}, true, 10, 0, "", 10,
       "Illegal SNMP PDU (NULL), for domainName.4\n", {}},
      {"a NULL", {{NULL_TYPE, 0, ""}}, true, 10, 0, "", 10,
       "Illegal SNMP PDU (NULL), for domainName.4\n", {}},
      {"empty binding list", {}, true, 10, 0, "", 10,
       "Illegal SNMP PDU (NULL), for domainName.4\n", {}},
      {"no answer", {}, false, 10, 0, "", 10, "Unable to get MIB object domainName.\n",
       Schedule("Get") + Events{Helper(4, "Unable to get MIB object domainName.")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The empty binding list and the missing answer both have no values, so answered has to tell
    // them apart.
    if (c.answered)
      agent_.Script({FakeAgent::Raw(RawResponse(NextId(), IDdomainName, 4, c.values))});
    else
      agent_.Script(Never(9));
    char buffer[16];
    // The filler shows whether the call wrote anything: after a failure the first byte must still
    // be '#'.
    std::memset(buffer, '#', sizeof buffer);
    int32_t length = c.length_in;
    int result = -1;
    // Printed returns what the call wrote to standard output, so the call's own result leaves
    // through the captured variable.
    EXPECT_EQ(Printed([&] { result = get_mib_str(STdomainName, 4, buffer, &length); }),
              c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length_out);
    // One byte more than the length is compared, so the terminating NUL is checked too. For
    // "abcdefghi" that is 10 bytes.
    if (c.result == 1)
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(c.length_out) + 1),
                c.text + std::string(1, '\0'));
    else
      EXPECT_EQ(buffer[0], '#') << "nothing is copied";
    EXPECT_EQ(Only("orv_snmp", TakeEvents()), c.events);
  }

  // The agent has no such row: its error answer carries the NULL asked for.
  int32_t length = 10;
  char buffer[10];
  EXPECT_EQ(Printed([&] { EXPECT_EQ(get_mib_str(STdomainName, 9, buffer, &length), 0); }),
            "Illegal SNMP PDU (NULL), for domainName.9\n");
  // Whatever object was asked for, a failed request names domainName.
  agent_.Script(Never(9));
  EXPECT_EQ(Printed([&] { EXPECT_EQ(get_mib_str(STplatformName, 0, buffer, &length), 0); }),
            "Unable to get MIB object domainName.\n");
  TakeEvents();
  EXPECT_EQ(Printed([&] { EXPECT_EQ(get_mib_str("noSuchObject", 1, buffer, &length), 0); }),
            "Unable to bind object noSuchObject.1\n");
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
}

TEST_F(AccessorsTest, GetDomainInst) {
  // "alphabet" stands before "alpha", so comparing just the first five characters would find row 0
  // instead of row 1.
  agent_.SetString(Domain(0), "alphabet");
  agent_.SetString(Domain(1), "alpha");
  agent_.SetString(Domain(2), "beta");
  // Rows 3 and 5 are left unset, which makes them unreadable for the last two cases.
  agent_.SetString(Domain(4), "gamma");
  struct Case {
    const char *name;
    // The scan covers rows 0 to count - 1. "beta" is in row 2, so it is found with a count of 3
    // and missed with a count of 2.
    int32_t count;
    int32_t result;
    std::string printed;
  } cases[] = {
      {"alpha", 3, 1, ""},
      {"alphabet", 3, 0, ""},
      {"beta", 3, 2, ""},
      {"alp", 3, -1, "Unable to locate domain name 'alp' in MIB.\n"},
      {"Alpha", 3, -1, "Unable to locate domain name 'Alpha' in MIB.\n"},
      {"beta", 2, -1, "Unable to locate domain name 'beta' in MIB.\n"},
      // Row 3 cannot be read: the scan goes on to row 4.
      {"gamma", 5, 4, "Illegal SNMP PDU (NULL), for domainName.3\n"},
      {"delta", 6, -1,
       "Illegal SNMP PDU (NULL), for domainName.3\nIllegal SNMP PDU (NULL), for domainName.5\n"
       "Unable to locate domain name 'delta' in MIB.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = agent_.Requests().size();
    int32_t result = 0;
    EXPECT_EQ(Printed([&] { result = get_domain_inst(c.name, c.count); }), c.printed);
    EXPECT_EQ(result, c.result);
    // The scan stops at its match: row 4 costs five requests, the unreadable row 3 among them,
    // while a name not found costs count requests.
    const auto seen = agent_.Requests();
    ASSERT_EQ(seen.size() - before,
              static_cast<std::size_t>(c.result >= 0 ? c.result + 1 : c.count));
    for (std::size_t i = before; i < seen.size(); ++i)
      EXPECT_EQ(seen[i].names, std::vector<std::string>{Domain(static_cast<int>(i - before))});
  }
  // The unreadable rows were reported in print alone; they leave no event of the helpers.
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
}

TEST_F(AccessorsTest, GetProcInst) {
  // Four rows hold the numbers 10 to 13, so a row and its processor number differ: processor 12 is
  // in row 2.
  agent_.SetInteger(kNumProc, 4);
  for (int i = 0; i < 4; ++i) agent_.SetInteger(Proc(i), 10 + i);
  struct Case {
    int32_t processor;
    // A value other than 0 holds back the printed text; the result is -1 either way, as the two
    // cases for processor 5 show.
    int32_t quiet;
    int32_t result;
    std::string printed;
  } cases[] = {
      {12, 0, 2, ""}, {10, 0, 0, ""}, {13, 1, 3, ""},
      {5, 1, -1, ""}, {5, 0, -1, "Unable to locate processor 5 in MIB.\n"},
      {63, 0, -1, "Unable to locate processor 63 in MIB.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.processor << " quiet " << c.quiet);
    int32_t result = 0;
    EXPECT_EQ(Printed([&] { result = get_proc_inst(c.processor, c.quiet); }), c.printed);
    EXPECT_EQ(result, c.result);
  }
  // confNumProc was read once, on the first call; each call scanned from
  // row 0 up to its match.
  std::vector<std::string> names;
  for (const auto &r : agent_.Requests()) names.push_back(r.names.at(0));
  // In all 21 requests: one for the count, then 3, 1 and 4 for the processors found and 4 for each
  // of the three searches that fail.
  const std::vector<std::string> expected = {
      kNumProc, Proc(0), Proc(1), Proc(2),  // 12
      Proc(0),                              // 10
      Proc(0), Proc(1), Proc(2), Proc(3),   // 13
      Proc(0), Proc(1), Proc(2), Proc(3),   // 5, quiet
      Proc(0), Proc(1), Proc(2), Proc(3),   // 5
      Proc(0), Proc(1), Proc(2), Proc(3),   // 63
  };
  EXPECT_EQ(names, expected);
  EXPECT_EQ(vesk::orv_snmp::testing::processor_count(), 4);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});

  // A row that cannot be read ends the scan, silently.
  agent_.Script({FakeAgent::Answer(), FakeAgent::Error(2, 1)});
  // The count is already cached, so the scripted answers go to rows 0 and 1. Processor 12 in row 2
  // is not reached, and nothing is printed although quiet is 0.
  EXPECT_EQ(Printed([] { EXPECT_EQ(get_proc_inst(12, 0), -1); }), "");
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            Events{Helper(3, "Snmp_Get(procStateGenNum.1) error; error status 2")});
}

TEST_F(AccessorsTest, ProcessorCountCache) {
  struct Case {
    int32_t count;
    bool cached;  // whether a second call reads confNumProc again
  } cases[] = {{0, false}, {-1, true}, {65, true}, {64, true}, {1, true}};
  // The counts lie on both sides of the accepted range, 1 to 64.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    // Without this the count of the previous case would still be cached and confNumProc would not
    // be read.
    vesk::orv_snmp::testing::forget_state();
    agent_.SetInteger(kNumProc, c.count);
    agent_.SetInteger(Proc(0), 7);
    const std::size_t before = agent_.Requests().size();
    // Row 0 holds 7, so an accepted count finds it there. With -1 or 65 the lookup fails, though
    // the count itself is kept.
    const int32_t expected = c.count >= 1 && c.count <= 64 ? 0 : -1;
    EXPECT_EQ(get_proc_inst(7, 1), expected);
    EXPECT_EQ(get_proc_inst(7, 1), expected);
    int reads = 0;
    const auto seen = agent_.Requests();
    for (std::size_t i = before; i < seen.size(); ++i)
      if (seen[i].names.at(0) == kNumProc) ++reads;
    // A kept count is read once for the two calls. A count of 0 is read by both, since 0 is also
    // what the cache holds when it is empty.
    EXPECT_EQ(reads, c.cached ? 1 : 2);
    EXPECT_EQ(vesk::orv_snmp::testing::processor_count(), c.cached ? c.count : 0);
  }
  // A failed read of the count is -1 and leaves the cache empty.
  vesk::orv_snmp::testing::forget_state();
  // The state was just forgotten, so the scripted error meets the read of confNumProc and no row
  // is asked for.
  agent_.Script({FakeAgent::Error(2, 1)});
  EXPECT_EQ(Printed([] { EXPECT_EQ(get_proc_inst(7, 0), -1); }), "");
  EXPECT_EQ(vesk::orv_snmp::testing::processor_count(), 0);
  TakeEvents();
}

TEST_F(AccessorsTest, OpenAndVerify) {
  // This call returns 0 on success and -1 on failure, whereas open_snmpd_connection returns 1 on
  // success.
  EXPECT_EQ(open_and_verify_snmpd_connection("verified"), 0);
  EXPECT_EQ(Only("orv_snmp", TakeEvents()), Events{});
  auto seen = agent_.WaitRequests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].community, "verified");
  EXPECT_EQ(seen[0].names, std::vector<std::string>{kTemp});

  // The opening succeeds and the read that verifies it fails, so the failure is both printed and
  // recorded.
  agent_.Script({FakeAgent::Error(2, 1)});
  EXPECT_EQ(Printed([] { EXPECT_EQ(open_and_verify_snmpd_connection(nullptr), -1); }),
            "Cannot read KELM information from snmpd.\nCheck log and try again.\n");
  EXPECT_EQ(Only("orv_snmp", TakeEvents()),
            (Events{Helper(3, "Snmp_Get(platformAmbientTemp.0) error; error status 2"),
                    Helper(3, "Cannot read KELM information from snmpd.")}));
  // The session is left open, and was joined, not opened again.
  EXPECT_NE(fd, -1);
  // Two uses of one session: the first call opened it, the second joined it, and the failed check
  // did not give its use back.
  EXPECT_EQ(vesk::mgr::init, 2);
}

// The remembered community: the setting, the default, the last one given,
// and the 99-character limit.
TEST_F(AccessorsTest, Community) {
  // Longer than the limit, so that the cut to 99 characters shows for the setting and for a given
  // community alike.
  const std::string long150(150, 'c');
  struct Case {
    const char *what;
    const char *setting;  // VESK_COMMUNITY, or null
    std::vector<const char *> given;  // communities given in turn, before a null one
    std::string sent;
  } cases[] = {
      {"default", nullptr, {}, "harvel"},
      {"empty setting", "", {}, "harvel"},
      {"setting", "fromenv", {}, "fromenv"},
      {"setting of 150", long150.c_str(), {}, long150.substr(0, 99)},
      {"given", nullptr, {"other"}, "other"},
      {"given twice", "fromenv", {"first", "second"}, "second"},
      {"given 150", nullptr, {long150.c_str()}, long150.substr(0, 99)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Forgetting the state also drops the remembered community, so that each case reads the
    // setting afresh.
    vesk::orv_snmp::testing::forget_state();
    if (c.setting != nullptr)
      setenv("VESK_COMMUNITY", c.setting, 1);
    else
      unsetenv("VESK_COMMUNITY");
    // Each given community is used and closed again, so the null openings below depend on what was
    // remembered. The last one given wins, over the setting too.
    for (const char *g : c.given) {
      ASSERT_EQ(open_snmpd_connection(g), 1);
      close_snmpd_connection();
    }
    // Twice: the variable is read at first use only, a later change of it
    // counts not.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(open_snmpd_connection(nullptr), 1);
      int32_t value = 0;
      ASSERT_EQ(get_mib_int(STplatformAmbientTemp, 0, &value), 1);
      EXPECT_EQ(agent_.Requests().back().community, c.sent);
      // The session's own configuration must hold the same cut text as the request.
      EXPECT_EQ(std::string(vesk::mgr::snmpInt.config.clusterName), c.sent);
      close_snmpd_connection();
      // If the variable were read again, the second round would send "changed". The next case sets
      // or clears it anew.
      setenv("VESK_COMMUNITY", "changed", 1);
    }
    // Each opening was paired with a close, so no use of the session remains.
    EXPECT_EQ(vesk::mgr::init, 0);
  }
  TakeEvents();
}

TEST_F(AccessorsTest, Probe) {
  // Gives the helpers a remembered community. The cases below expect "harvel", which shows that
  // the probe does not take it over.
  ASSERT_EQ(open_snmpd_connection("remembered"), 1);
  close_snmpd_connection();
  TakeEvents();
  struct Case {
    const char *what;
    const char *setting;  // VESK_PROBE_COMMUNITY
    std::vector<FakeAgent::Behaviour> script;
    // An empty script alone means that the agent answers from its values, so the empty binding
    // list needs its own flag.
    bool empty_answer;
    int result;
    std::string community;
    Events events;
  } cases[] = {
      {"answered", nullptr, {}, false, 0, "harvel", {}},
      {"its own setting", "probing", {}, false, 0, "probing", {}},
      {"error status", nullptr, {FakeAgent::Error(2, 1)}, false, -1, "harvel",
       {Mgr(3, "Could not get platformAmbientTemp.0 from MIB (SNMP_errno = 2)  Is snmpd, vornd, "
               "and kelm OK?")}},
      {"empty binding list", nullptr, {}, true, -1, "harvel",
       {Mgr(3, "PDU packet from MIB is empty (object: platformAmbientTemp.0)")}},
      {"no answer", nullptr, {FakeAgent::Never()}, false, -1, "harvel",
       {Mgr(3, "Could not get SNMP VarBind list for platformAmbientTemp.0")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setting != nullptr)
      setenv("VESK_PROBE_COMMUNITY", c.setting, 1);
    else
      unsetenv("VESK_PROBE_COMMUNITY");
    // The probe opens a session of its own here, so its request carries the first identifier of a
    // new session and not the one NextId() would give.
    if (c.empty_answer)
      agent_.Script({FakeAgent::Raw(RawResponse(vesk::mgr::first_request_id(),
                                                IDplatformAmbientTemp, 0, {}))});
    else
      agent_.Script(c.script);
    const std::size_t before = agent_.Requests().size();
    // Taken before the call, so that a descriptor the probe left open would show as a difference
    // afterwards.
    const int descriptors = vesk::test::DescriptorsBesideTrapChannel();
    const fake::Counts sleeps = fake::counts();
    EXPECT_EQ(Snmp_ProbeOrvMib(), c.result);
    const auto seen = agent_.WaitRequests(before + 1);
    ASSERT_EQ(seen.size(), before + 1) << "one request, no retries";
    EXPECT_EQ(seen.back().community, c.community);
    // The unanswered probe must not sleep either: it gives up after its single request.
    EXPECT_EQ(fake::counts().sleeps, sleeps.sleeps);
    // Only the probe's own events, and its session closed again.
    const Events events = TakeEvents();
    // Level 7 events and those that begin with "libveskmon:" are left out, so that own holds just
    // the texts listed in the table.
    Events own;
    for (const Event &e : Only("snmpmgr", events))
      if (e.level != 7 && e.text.rfind("libveskmon:", 0) != 0) own.push_back(e);
    EXPECT_EQ(own, c.events);
    EXPECT_EQ(Only("orv_snmp", events), Events{});
    EXPECT_EQ(vesk::mgr::init, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vesk::test::DescriptorsBesideTrapChannel(), descriptors);
  }

  // Joining a session that is open: that session keeps its community and
  // its user.
  ASSERT_EQ(open_snmpd_connection("held"), 1);
  // The probe joins the open session, so its request goes out as "held", and the use count is back
  // to 1 when it returns.
  EXPECT_EQ(Snmp_ProbeOrvMib(), 0);
  EXPECT_EQ(agent_.Requests().back().community, "held");
  EXPECT_EQ(vesk::mgr::init, 1);
  EXPECT_NE(fd, -1);
  TakeEvents();
}

}  // namespace
