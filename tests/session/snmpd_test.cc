// The session against Net-SNMP's agent: what it answers through Snmp_Get,
// Snmp_GetNext and Snmp_Set, compared with what Net-SNMP's own tools print.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "session_fixture.h"
#include "support/snmpd_fixture.h"
#include "vesk.h"

namespace vesk::test {
namespace {

constexpr char kHarvel[] = "harvel";
const std::string kPrivate = "1.3.6.1.4.1." VESK_ENTERPRISE ".2.16.1.1";

// A value as snmpget -Oqnt prints it.
std::string Printed(const ObjectSyntax *value) {
  switch (value->type) {
    case INTEGER_TYPE:
      return std::to_string(value->sl_value);
    case COUNTER_TYPE:
    case GAUGE_TYPE:
    case TIME_TICKS_TYPE:
      return std::to_string(value->ul_value);
    case OCTET_STRING_TYPE:
      return "\"" +
             std::string(reinterpret_cast<const char *>(value->os_value->octet_ptr),
                         static_cast<std::size_t>(value->os_value->length)) +
             "\"";
    case OBJECT_ID_TYPE:
      return "." + Dotted(value->oid_value);
    default:
      return "?";
  }
}

class SnmpdTest : public SessionTest {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = new Snmpd({.community = kHarvel,
                        .config = {"sysdescr vesk test agent",
                                   "override -rw ." + kPrivate + ".4.0 integer 0",
                                   "override ." + kPrivate + ".3.0 integer 25",
                                   "override -rw ." + kPrivate + ".9.0 octet_str x"}});
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    snmpd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(snmpd_->ok()) << snmpd_->log();
    SnmpConfig config = Config();
    config.clusterName = const_cast<char *>(kHarvel);
    config.port = snmpd_->port();
    Open(config);
  }

  // Tool runs a Net-SNMP tool against the agent with numeric output.
  std::vector<std::string> Tool(const std::string &tool, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {tool, "-v1", "-c", kHarvel, "-Oqnt", "-r", "1", "-t", "3",
                                     snmpd_->address()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult result = RunTool(argv);
    EXPECT_EQ(result.status, 0) << tool;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Request sends one request of the given kind for list and returns the
  // response as the tools print it: ".oid value" a binding.
  std::vector<std::string> Request(int (*call)(Snmp_VarBind *, int, int32_t *, SnmpPdu **),
                                   Snmp_VarBind *list, SnmpPdu **kept = nullptr) {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(call(list, SNMP_WAIT_FLAG, &id, &response), 0) << snmp_strerror(snmp_errno);
    std::vector<std::string> lines;
    if (response == nullptr) return lines;
    EXPECT_EQ(response->request_id, id);
    for (auto *vb = response->vb_list; vb != nullptr; vb = vb->next)
      lines.push_back(std::string(".").append(vb->name).append(" ").append(Printed(vb->value)));
    if (kept != nullptr)
      *kept = response;
    else
      Snmp_FreeSnmpPdu(response);
    return lines;
  }

  static Snmpd *snmpd_;
};

Snmpd *SnmpdTest::snmpd_ = nullptr;

struct List {
  Snmp_VarBind *head = nullptr;
  ~List() { Snmp_FreeVarBindList(&head); }
};

TEST_F(SnmpdTest, GetsWhatSnmpgetGets) {
  List one;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&one.head, "sysDescr", 0), 0);
  EXPECT_EQ(Request(Snmp_Get, one.head), Tool("snmpget", {"1.3.6.1.2.1.1.1.0"}));
  EXPECT_EQ(Request(Snmp_Get, one.head),
            std::vector<std::string>{".1.3.6.1.2.1.1.1.0 \"vesk test agent\""});
  // Two bindings in one request.
  List two;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&two.head, "sysDescr", 0), 0);
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&two.head, "platformAmbientTemp", 0), 0);
  const auto got = Request(Snmp_Get, two.head);
  EXPECT_EQ(got, Tool("snmpget", {"1.3.6.1.2.1.1.1.0", kPrivate + ".3.0"}));
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(SnmpdTest, AGetNextWalkOfTheSystemGroupIsSnmpwalks) {
  std::vector<std::string> walked;
  std::string prefix = "1.3.6.1.2.1";
  int32_t last = 1;
  for (int step = 0; step < 200; ++step) {
    List list;
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list.head, prefix.c_str(), last), 0);
    SnmpPdu *response = nullptr;
    const auto lines = Request(Snmp_GetNext, list.head, &response);
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    const std::string name = response->vb_list->name;
    const int status = response->error_status;
    Snmp_FreeSnmpPdu(response);
    if (status != 0 || name.rfind("1.3.6.1.2.1.1.", 0) != 0) break;
    walked.push_back(lines[0]);
    const auto dot = name.rfind('.');
    prefix = name.substr(0, dot);
    last = std::stoi(name.substr(dot + 1));
  }
  auto expected = Tool("snmpwalk", {"1.3.6.1.2.1.1"});
  ASSERT_GT(expected.size(), 5u);
  ASSERT_EQ(walked.size(), expected.size());
  // The agent's uptime moves on between the two walks.
  for (std::size_t i = 0; i < walked.size(); ++i)
    if (walked[i].rfind(".1.3.6.1.2.1.1.3.0 ", 0) == 0) walked[i] = expected[i] = "uptime";
  EXPECT_EQ(walked, expected);
}

TEST_F(SnmpdTest, ASetIsReadBack) {
  for (int32_t value : {3, 11}) {
    List set;
    ASSERT_EQ(Snmp_MakeVarBindWithValue(&set.head, "platformReset", 0, INTEGER_TYPE, &value), 0);
    SnmpPdu *response = nullptr;
    Request(Snmp_Set, set.head, &response);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->error_status, 0);
    Snmp_FreeSnmpPdu(response);
    List get;
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&get.head, "platformReset", 0), 0);
    const auto got = Request(Snmp_Get, get.head);
    EXPECT_EQ(got, std::vector<std::string>{"." + kPrivate + ".4.0 " + std::to_string(value)});
    EXPECT_EQ(got, Tool("snmpget", {kPrivate + ".4.0"}));
  }
}

TEST_F(SnmpdTest, ASetTheAgentRefusesGivesNoSuchName) {
  List set;
  OctetString *text = MakeOctetString(reinterpret_cast<const unsigned char *>("x"), 1);
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&set.head, "sysDescr", 0, OCTET_STRING_TYPE, text), 0);
  SnmpPdu *response = nullptr;
  Request(Snmp_Set, set.head, &response);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->type, GET_RESPONSE_TYPE);
  EXPECT_EQ(response->error_status, 2) << "noSuchName";
  EXPECT_EQ(response->error_index, 1);
  Snmp_FreeSnmpPdu(response);
}

// Sizes of BER elements, as the agent encodes them (shortest lengths).
std::size_t Tlv(std::size_t content) {
  return 1 + (content < 0x80 ? 1 : content <= 0xFF ? 2 : 3) + content;
}
std::size_t IntegerTlv(std::int32_t value) {
  std::size_t octets = 1;
  while (octets < 4 && (value >> (8 * octets - 1)) != 0 && (value >> (8 * octets - 1)) != -1)
    ++octets;
  return Tlv(octets);
}
std::size_t OidContent(const std::string &dotted) {
  std::vector<unsigned long> arcs;
  std::istringstream in(dotted);
  for (std::string arc; std::getline(in, arc, '.');) arcs.push_back(std::stoul(arc));
  std::size_t octets = 1;
  for (std::size_t i = 2; i < arcs.size(); ++i)
    for (unsigned long v = arcs[i]; ; v >>= 7) {
      ++octets;
      if (v < 0x80) break;
    }
  return octets;
}
// ResponseSize is the size of the agent's GetResponse with request_id and
// the given size of the encoded binding list's content.
std::size_t ResponseSize(std::int32_t request_id, std::size_t bindings) {
  const std::size_t pdu = Tlv(IntegerTlv(request_id) + 3 + 3 + Tlv(bindings));
  return Tlv(3 + Tlv(std::strlen(kHarvel)) + pdu);
}

// Answers longer than the session's 8192-byte buffer: the request fails at
// once with code 13 and an event that names the size, and is not sent
// again (the agent counts its packets: the request, and the tool's second
// look at the counter). A Set of 8,150 characters (its answer repeats
// them), which the agent stores, and a Get of 480 bindings.
class TooLongTest : public SnmpdTest {
 protected:
  void TearDown() override {
    clock::fake::disable();
    SnmpdTest::TearDown();
  }
  long InPackets() {
    const auto lines = Tool("snmpget", {"1.3.6.1.2.1.11.1.0"});
    return lines.size() == 1 ? std::stol(lines[0].substr(lines[0].rfind(' ') + 1)) : -1;
  }
  // Fails checks that the request failed at once on an answer of size
  // bytes and went out once.
  void Fails(int (*call)(Snmp_VarBind *, int, int32_t *, SnmpPdu **), Snmp_VarBind *list,
             std::size_t bindings) {
    const long before = InPackets();
    TakeEvents();
    clock::fake::enable();
    const std::int64_t start = clock::now_ms();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(call(list, SNMP_WAIT_FLAG, &id, &response), -1);
    EXPECT_EQ(clock::now_ms() - start, 0) << "a wait ran out";
    clock::fake::disable();
    EXPECT_EQ(snmp_errno, SNMP_ERR_PARSE);
    EXPECT_EQ(response, nullptr);
    const std::size_t size = ResponseSize(id, bindings);
    EXPECT_GT(size, 8192u);
    const Event too_long{3, "snmpmgr",
                         "libveskmon:snmp_Receive:answer of " + std::to_string(size) +
                             " bytes is longer than the 8192-byte buffer"};
    EXPECT_EQ(TakeEvents(), Events{too_long});
    EXPECT_EQ(InPackets() - before, 2) << "the request went out more than once";
  }
};

TEST_F(TooLongTest, ASetWhoseAnswerIsTooLongFailsAtOnceAndGoesOutOnce) {
  const std::string text(8150, 'v');
  List set;
  OctetString *value =
      MakeOctetString(reinterpret_cast<const unsigned char *>(text.data()), 8150);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&set.head, (kPrivate + ".9").c_str(), 0,
                                      OCTET_STRING_TYPE, value),
            0);
  Fails(Snmp_Set, set.head, Tlv(Tlv(OidContent(kPrivate + ".9.0")) + Tlv(8150)));
  EXPECT_EQ(Tool("snmpget", {kPrivate + ".9.0"}),
            std::vector<std::string>{"." + kPrivate + ".9.0 \"" + text + "\""});
}

TEST_F(TooLongTest, AGetWhoseAnswerIsTooLongFailsAtOnceAndGoesOutOnce) {
  List get;
  for (int i = 0; i < 480; ++i) ASSERT_EQ(Snmp_MakeVarBindWithNull(&get.head, "sysDescr", 0), 0);
  const std::size_t binding = Tlv(Tlv(OidContent("1.3.6.1.2.1.1.1.0")) + Tlv(15));
  Fails(Snmp_Get, get.head, 480 * binding);
  // The session goes on: the next request is answered.
  List one;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&one.head, "sysDescr", 0), 0);
  EXPECT_EQ(Request(Snmp_Get, one.head),
            std::vector<std::string>{".1.3.6.1.2.1.1.1.0 \"vesk test agent\""});
}

}  // namespace
}  // namespace vesk::test
