// The session against Net-SNMP's agent: what it answers through Snmp_Get,
// Snmp_GetNext and Snmp_Set, compared with what Net-SNMP's own tools print.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
                                   "override ." + kPrivate + ".3.0 integer 25"}});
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

}  // namespace
}  // namespace vesk::test
