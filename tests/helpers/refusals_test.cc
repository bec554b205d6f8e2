// The platform helpers without an agent: refused arguments make no request
// and no session, and a session that cannot be opened gives each helper's
// failure with the opening's own events.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "helpers_support.h"
#include "internal/session.h"
#include "veskmon.h"

namespace {

using vesk::test::CouldNotOpen;
using vesk::test::Events;
using vesk::test::Helper;
using vesk::test::Mgr;
using vesk::test::NoHostName;
using vesk::test::Printed;
using vesk::test::TakeEvents;

// Starts no agent: the tests here need every opening to fail or not to be tried at all. Each test
// begins with no host name and an emptied event log, since the cases compare the events exactly.
class RefusalsTest : public testing::Test {
 protected:
  void SetUp() override {
    // With this variable unset an opening logs NoHostName(), so a helper that tried to open by
    // mistake would show up as an unexpected event.
    unsetenv("TARQ_HOSTNAME");
    vesk::orv_snmp::testing::forget_state();
    TakeEvents();
  }
};

// One call with its expected outcome. The events must match in number, order, level and text, and
// printed is the whole of standard output, so "" means that nothing was written.
struct Case {
  const char *what;
  std::function<int()> call;
  int result;
  Events events;
  std::string printed;
};

// Runs the cases in order within one test, so SetUp does not run between them. Each case therefore
// has to leave no session and no events behind, which the checks at the end of the loop also
// enforce for the next one.
void RunCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    // Printed discards what its callable returns, so the lambda stores the result in a local by
    // reference. The result is compared only in the next statement, once the call has surely run.
    EXPECT_EQ(Printed([&] { result = c.call(); }), c.printed);
    EXPECT_EQ(result, c.result);
    // Taking the events also empties the log, so one case's events cannot count against the next.
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(vesk::mgr::init, 0);
  }
}

// Two kinds of refusal are told apart: a missing pointer or an unusable length fails silently,
// while a negative instance also logs a level 3 event naming the object and instance. The failure
// value differs by helper too: the get_mib and set_mib helpers give 0, the instance lookups and
// the retry wrappers -1.
TEST_F(RefusalsTest, ArgumentsRefusedBeforeAnyRequest) {
  int32_t value = 5;
  char buffer[16];
  int32_t length = sizeof buffer;
  // get_mib_str takes its length through a pointer, so the bad lengths need variables of their
  // own.
  int32_t zero = 0, negative = -1;
  int32_t request_id = 0;
  SnmpPdu *response = nullptr;
  Snmp_VarBind one{};
  // An empty list also shows that no opening was tried, as that would have logged events here.
  const Events none;
  // The limits are tried from both sides: processors 64 and -1 are refused here, while 3 gets as
  // far as the opening in the next test. A domain count of 0 or -3 still prints the not-found
  // line, but a null name prints nothing.
  RunCases({
      {"get_mib_int, no object", [&] { return get_mib_int(nullptr, 0, &value); }, 0, none, ""},
      {"get_mib_int, no place", [&] { return get_mib_int("platformAmbientTemp", 0, nullptr); }, 0,
       none, ""},
      {"get_mib_int, instance -1", [&] { return get_mib_int("platformAmbientTemp", -1, &value); },
       0, {Helper(3, "Request to get an invalid MIB instance platformAmbientTemp.-1")}, ""},
      {"set_mib_int, no object", [&] { return set_mib_int(nullptr, 0, 1); }, 0, none, ""},
      {"set_mib_int, instance -2", [&] { return set_mib_int("platformReset", -2, 1); }, 0,
       {Helper(3, "Request to set an invalid MIB instance platformReset.-2")}, ""},
      {"set_mib_str, no object", [&] { return set_mib_str(nullptr, 0, "x"); }, 0, none, ""},
      {"set_mib_str, no text", [&] { return set_mib_str("domainName", 0, nullptr); }, 0, none, ""},
      {"set_mib_str, instance -1", [&] { return set_mib_str("domainName", -1, "x"); }, 0,
       {Helper(3, "Request to set an invalid MIB instance domainName.-1")}, ""},
      {"get_mib_str, no object", [&] { return get_mib_str(nullptr, 0, buffer, &length); }, 0, none,
       ""},
      {"get_mib_str, no buffer", [&] { return get_mib_str("domainName", 0, nullptr, &length); }, 0,
       none, ""},
      {"get_mib_str, no length", [&] { return get_mib_str("domainName", 0, buffer, nullptr); }, 0,
       none, ""},
      {"get_mib_str, length 0", [&] { return get_mib_str("domainName", 0, buffer, &zero); }, 0,
       none, ""},
      {"get_mib_str, length -1", [&] { return get_mib_str("domainName", 0, buffer, &negative); },
       0, none, ""},
      {"get_mib_str, instance -1", [&] { return get_mib_str("domainName", -1, buffer, &length); },
       0, {Helper(3, "Request to get an invalid MIB instance domainName.-1")}, ""},
      {"get_domain_inst, no name", [&] { return get_domain_inst(nullptr, 4); }, -1, none, ""},
      {"get_domain_inst, count 0", [&] { return get_domain_inst("alpha", 0); }, -1, none,
       "Unable to locate domain name 'alpha' in MIB.\n"},
      {"get_domain_inst, count -3", [&] { return get_domain_inst("alpha", -3); }, -1, none,
       "Unable to locate domain name 'alpha' in MIB.\n"},
      {"get_proc_inst(64)", [&] { return get_proc_inst(64, 0); }, -1, none, ""},
      {"get_proc_inst(-1)", [&] { return get_proc_inst(-1, 0); }, -1, none, ""},
      {"Snmp_Get_Retry, no list", [&] { return Snmp_Get_Retry(nullptr, 1, &request_id, &response); },
       -1, none, ""},
      {"Snmp_Get_Retry, no id place", [&] { return Snmp_Get_Retry(&one, 1, nullptr, &response); },
       -1, none, ""},
      {"Snmp_Get_Retry, no response place",
       [&] { return Snmp_Get_Retry(&one, 1, &request_id, nullptr); }, -1, none, ""},
      {"Snmp_Set_Retry, no list", [&] { return Snmp_Set_Retry(nullptr, 1, &request_id, &response); },
       -1, none, ""},
      {"Snmp_Set_Retry, no id place", [&] { return Snmp_Set_Retry(&one, 1, nullptr, &response); },
       -1, none, ""},
      {"Snmp_Set_Retry, no response place",
       [&] { return Snmp_Set_Retry(&one, 1, &request_id, nullptr); }, -1, none, ""},
      {"close_snmpd_connection, none open", [] { close_snmpd_connection(); return 0; }, 0, none,
       ""},
  });
  // The refused calls were given these addresses and must not have written through them: value is
  // still 5 and length still 16.
  EXPECT_EQ(value, 5);
  EXPECT_EQ(length, static_cast<int32_t>(sizeof buffer));
}

// Valid arguments now take each helper as far as opening the session, where it fails for want of a
// host name.
TEST_F(RefusalsTest, SessionThatCannotBeOpened) {
  int32_t value = 5;
  char buffer[16];
  int32_t length = sizeof buffer;
  int32_t request_id = 0;
  SnmpPdu *response = nullptr;
  Snmp_VarBind one{};
  // The session's own event comes first, then the helper's. The retry wrappers add a level 4 event
  // of their own, and Snmp_ProbeOrvMib reports the second event under snmpmgr instead.
  const Events open_failed = {NoHostName(), CouldNotOpen()};
  RunCases({
      {"open_snmpd_connection", [] { return open_snmpd_connection(nullptr); }, 0, open_failed, ""},
      {"open_and_verify_snmpd_connection", [] { return open_and_verify_snmpd_connection("c"); },
       -1, open_failed, ""},
      {"get_mib_int", [&] { return get_mib_int("platformAmbientTemp", 0, &value); }, 0,
       open_failed, ""},
      {"set_mib_int", [&] { return set_mib_int("platformReset", 0, 1); }, 0, open_failed, ""},
      {"get_mib_str", [&] { return get_mib_str("domainName", 0, buffer, &length); }, 0,
       open_failed, ""},
      {"set_mib_str", [&] { return set_mib_str("domainName", 0, "x"); }, 0, open_failed, ""},
      {"get_proc_inst", [&] { return get_proc_inst(3, 0); }, -1, open_failed, ""},
      {"Snmp_Get_Retry", [&] { return Snmp_Get_Retry(&one, 1, &request_id, &response); }, -1,
       {NoHostName(), CouldNotOpen(), Helper(4, "Failed to open SNMP connection.")}, ""},
      {"Snmp_Set_Retry", [&] { return Snmp_Set_Retry(&one, 1, &request_id, &response); }, -1,
       {NoHostName(), CouldNotOpen(), Helper(4, "Failed to open SNMP connection.")}, ""},
      {"Snmp_ProbeOrvMib", [] { return Snmp_ProbeOrvMib(); }, -1,
       {NoHostName(), Mgr(3, "Could not open connection to the SNMP agent")}, ""},
  });
  // Each domain row that cannot be read is its own failed opening.
  EXPECT_EQ(Printed([] { EXPECT_EQ(get_domain_inst("alpha", 2), -1); }),
            "Unable to locate domain name 'alpha' in MIB.\n");
  // A count of 2 gives two rows and so two pairs of events: the search goes on to the second row
  // after the first has failed.
  EXPECT_EQ(TakeEvents(), (Events{NoHostName(), CouldNotOpen(), NoHostName(), CouldNotOpen()}));
  // The failed get_proc_inst(3, 0) in the table must not leave a processor count behind.
  EXPECT_EQ(vesk::orv_snmp::testing::processor_count(), 0);
}

}  // namespace
