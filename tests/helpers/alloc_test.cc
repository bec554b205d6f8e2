// Every allocation of a helper's call (its own, and the session's under it)
// fails in turn: the call fails or, where a retry
// recovers, succeeds with the right result; nothing is left allocated and
// the session is as before. The calls are those that allocate on their
// own account (the request list, the octet string of a write, the copy of
// a text read) and the probe; the lookups and set_mib_int are made of them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "helpers_support.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "session_env.h"
#include "support/fake_agent.h"
#include "veskmon.h"

namespace {

using vesk::test::Dotted;
using vesk::test::kRealPollMs;
using vesk::test::Event;
using vesk::test::FakeAgent;
using vesk::test::Printed;
using vesk::test::SessionEnv;
using vesk::test::TakeEvents;
namespace fake = vesk::clock::fake;
namespace seam = vesk::seam;

// The beginnings of the helpers' own events that a failed allocation may
// lead to.
const char *const kHelperTexts[] = {
    "SNMP Get failed",
    "SNMP Set failed",
    "Re-opening SNMP connection after failures.",
    "Failed to re-open SNMP connection.",
    "Could not open connection to the 'snmpd' agent",
    "Could not set up SNMP varBind for ",
    "Could not set up SNMP VarBind list for ",
    "Could not set up OctetString for value ",
    "Unable to get MIB object domainName.",
    "Cannot read KELM information from snmpd.",
};

bool HelperText(const std::string &text) {
  for (const char *begin : kHelperTexts)
    if (text.rfind(begin, 0) == 0) return true;
  return false;
}

class AllocTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.ok());
    env_ = std::make_unique<SessionEnv>(agent_.port());
    agent_.SetInteger(Dotted(IDplatformAmbientTemp, 0), 27);
    agent_.SetString(Dotted(IDdomainName, 0), "alpha");
    agent_.SetInteger(Dotted(IDconfNumProc, 0), 2);
    agent_.SetInteger(Dotted(IDprocStateGenNum, 0), 10);
    agent_.SetInteger(Dotted(IDprocStateGenNum, 1), 11);
    fake::enable(1'000'000, kRealPollMs);
    ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    TakeEvents();
  }
  void TearDown() override {
    fake::disable();
    env_.reset();
  }

  // Run makes the n-th allocation of call fail, for every n until call
  // makes no more: ok(result, fired) says whether a result is right (a
  // failure, or a success that a retry recovered). Only single failures:
  // with every later allocation failing too, each of the session's nine
  // attempts sends its request again for as long as the answer cannot be
  // decoded, which costs real time and shows nothing of the helpers.
  void Run(const char *what, const std::function<int()> &call,
           const std::function<bool(int, bool)> &ok) {
    SCOPED_TRACE(what);
    for (long n = 0;; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
      Rest();
      // The agent reports every request it saw: read them, so that its
      // reports never fill the pipe they come through.
      agent_.Requests();
      const long live = seam::live();
      seam::fail_nth_from_now(n);
      int result = 0;
      Printed([&] { result = call(); });
      const bool fired = seam::fired();
      seam::disarm();
      Settle();
      const vesk::test::Events events = TakeEvents();
      EXPECT_TRUE(ok(result, fired)) << "result " << result << " " << testing::PrintToString(events);
      for (const Event &e : vesk::test::Only("orv_snmp", events))
        EXPECT_TRUE(HelperText(e.text)) << e.text;
      // A reconnection that failed closed the session and gave its kept
      // copies back: reopened, it holds as many blocks as before. Answers
      // that came too late wait in the session's queue: the session's, not
      // the call's.
      Rest();
      vesk::mgr::empty_queue();
      EXPECT_EQ(seam::live(), live) << "left allocated";
      if (!fired) return;
      if (n > 400) {
        ADD_FAILURE() << "no end of allocations";
        return;
      }
    }
  }

  // Rest puts the session as the helpers keep it (open, one user), or
  // closed.
  void Rest() {
    if (keep_open_ && fd == -1) {
      ASSERT_EQ(open_snmpd_connection(nullptr), 1);
    }
    while (vesk::mgr::init > (keep_open_ ? 1 : 0)) Snmp_Close();
    TakeEvents();
  }

  // Settle waits until the agent has answered everything sent so far (a
  // response that cannot be decoded makes the session send its request
  // again, as often as it keeps failing): it answers a request of the test's
  // own, in turn after the others.
  void Settle() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(agent_.port());
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<std::uint8_t> request = vesk::test::bytes(
        "30 26 02 01 00 04 06 68 61 72 76 65 6C A0 19 02 01 07 02 01 00 02 01 00 30 0E 30 0C "
        "06 08 2B 06 01 02 01 01 01 00 05 00");
    sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&agent),
           sizeof agent);
    // Meanwhile its reports of what it received are read, so that it never
    // waits for room to write them.
    bool answered = false;
    for (int i = 0; i < 5000 && !answered; ++i) {
      agent_.Requests();
      pollfd ready{s, POLLIN, 0};
      answered = poll(&ready, 1, 1) == 1;
    }
    EXPECT_TRUE(answered) << "the agent did not settle";
    close(s);
  }

  FakeAgent agent_;
  std::unique_ptr<SessionEnv> env_;
  bool keep_open_ = true;
};

TEST_F(AllocTest, Accessors) {
  int32_t value = 0;
  char buffer[16];
  int32_t length = 0;
  Run("get_mib_int",
      [&] {
        value = -1;
        return get_mib_int(STplatformAmbientTemp, 0, &value);
      },
      [&](int result, bool fired) {
        return (result == 1 && value == 27) || (result == 0 && fired && value == -1);
      });
  Run("set_mib_str", [] { return set_mib_str(STdomainName, 3, "delta"); },
      [](int result, bool fired) { return result == 1 || (result == 0 && fired); });
  Run("get_mib_str",
      [&] {
        std::memset(buffer, 0, sizeof buffer);
        length = sizeof buffer;
        return get_mib_str(STdomainName, 0, buffer, &length);
      },
      [&](int result, bool fired) {
        return (result == 1 && length == 5 && std::strcmp(buffer, "alpha") == 0) ||
               (result == 0 && fired);
      });
}

TEST_F(AllocTest, Probe) {
  // Joining the helpers' session, and opening one of its own.
  for (bool joins : {true, false}) {
    keep_open_ = joins;
    Run(joins ? "Snmp_ProbeOrvMib, joining" : "Snmp_ProbeOrvMib, alone",
        [joins] {
          const int result = Snmp_ProbeOrvMib();
          // The probe gave its use of the session back.
          EXPECT_EQ(vesk::mgr::init, joins ? 1 : 0);
          return result;
        },
        [](int result, bool fired) { return result == 0 || (result == -1 && fired); });
  }
}

}  // namespace
