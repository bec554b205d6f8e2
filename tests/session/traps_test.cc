// Real traps: Net-SNMP's snmptrap sends SNMPv1 traps to the trap sink of
// this tree, which forwards them over the trap channel to the session; they
// reach the trap handler during a waiting request, and the caller through
// Snmp_Receive in asynchronous working. The sink stopped and started again
// during a run: the session connects to it again by itself.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "session_fixture.h"
#include "support/snmpd_fixture.h"
#include "vesk.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;
constexpr char kValueName[] = "1.3.6.1.4.1.32473.2.16.1.1.3.0";
constexpr char kTextName[] = "1.3.6.1.2.1.1.5.0";

// SinkHasRead waits up to 5 s for the UDP socket bound to 127.0.0.1:port
// to have nothing left to read (its receive queue in /proc/net/udp),
// looked at from a moment after the send: loopback delivery can lag it a
// little on a busy machine.
bool SinkHasRead(int port) {
  usleep(20000);
  char local[32];
  std::snprintf(local, sizeof local, " 0100007F:%04X ", port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::ifstream in("/proc/net/udp");
    std::string line;
    bool found = false, empty = false;
    while (std::getline(in, line)) {
      if (line.find(local) == std::string::npos) continue;
      found = true;
      // "sl local remote st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string slot, address, remote, state, queues;
      fields >> slot >> address >> remote >> state >> queues;
      empty = queues.size() > 9 && std::stol(queues.substr(9), nullptr, 16) == 0;
    }
    if (found && empty) return true;
    usleep(1000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<SnmpPdu *> handled;
void Keep(SnmpPdu *pdu) { handled.push_back(pdu); }

class TrapsTest : public SessionTest {
 protected:
  void SetUp() override {
    // The trap sink takes the place of the test's own listener.
    listener_.reset();
    sink_ = std::make_unique<Daemon>(
        std::vector<std::string>{VESK_TRAPSINK, "0", trap_path_});
    ASSERT_TRUE(sink_->started());
    const std::string ready = sink_->ReadLine();
    std::istringstream words(ready);
    std::string tag, address;
    words >> tag >> address;
    ASSERT_EQ(tag, "ready") << ready;
    port_ = address.substr(address.rfind(':') + 1);
    SnmpConfig config = Config();
    int fds[2];
    ASSERT_EQ(Snmp_Open(&config, fds), 0) << testing::PrintToString(TakeEvents());
    TakeEvents();
    handled.clear();
  }
  void TearDown() override {
    for (SnmpPdu *pdu : handled) Snmp_FreeSnmpPdu(pdu);
    handled.clear();
    SessionTest::TearDown();
    EXPECT_EQ(sink_->Stop(), 0) << "the sink ends cleanly on SIGTERM";
  }

  void SendTrap(int generic, int specific) {
    const ToolResult sent = RunTool({SNMPTRAP, "-v", "1", "-c", "public", "127.0.0.1:" + port_,
                                     "1.3.6.1.4.1.32473", "127.0.0.1", std::to_string(generic),
                                     std::to_string(specific), "4321", kValueName, "i", "42",
                                     kTextName, "s", "trap text"});
    ASSERT_EQ(sent.status, 0);
    pollfd arrived = {mgr::trap_fd, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1) << "the sink forwarded the trap";
  }

  static void ExpectTrap(const SnmpPdu *pdu, int generic, int specific) {
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->type, TRAP_TYPE);
    EXPECT_EQ(pdu->generic_trap, generic);
    EXPECT_EQ(pdu->specific_trap, specific);
    EXPECT_EQ(pdu->trap_spare, 0);
    EXPECT_EQ(pdu->vb_count, 2);
    const Snmp_VarBind *vb = pdu->vb_list;
    ASSERT_NE(vb, nullptr);
    EXPECT_STREQ(vb->name, kValueName);
    EXPECT_EQ(vb->value->type, INTEGER_TYPE);
    EXPECT_EQ(vb->value->sl_value, 42);
    vb = vb->next;
    ASSERT_NE(vb, nullptr);
    EXPECT_STREQ(vb->name, kTextName);
    ASSERT_EQ(vb->value->type, OCTET_STRING_TYPE);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vb->value->os_value->octet_ptr),
                          static_cast<std::size_t>(vb->value->os_value->length)),
              "trap text");
    EXPECT_EQ(vb->next, nullptr);
  }

  std::unique_ptr<Daemon> sink_;
  std::string port_;
};

TEST_F(TrapsTest, DuringAWaitingRequestTheHandlerGetsTheTrap) {
  ASSERT_EQ(Snmp_SetTrapHandler(Keep), 0);
  SendTrap(6, 17);
  agent_->Script({FakeAgent::Late(300)});
  Snmp_VarBind *list = nullptr;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "sysName", 0), 0);
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  ASSERT_EQ(handled.size(), 1u);
  ExpectTrap(handled[0], 6, 17);
}

TEST_F(TrapsTest, InAsynchronousWorkingTheCallerReceivesTheTrap) {
  ASSERT_EQ(Snmp_SetTrapHandler(Keep), 0);
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  SendTrap(4, 0);
  SnmpPdu *pdu = nullptr;
  ASSERT_EQ(Snmp_Receive(mgr::trap_fd, &pdu), 0);
  ExpectTrap(pdu, 4, 0);
  Snmp_FreeSnmpPdu(pdu);
  EXPECT_TRUE(handled.empty()) << "not through the handler";
}

// Traps before, during and after the sink is stopped (SIGTERM: it removes
// its socket) or killed (SIGKILL: the socket stays, refusing) and started
// again on the same port and path: those sent before all arrive; those
// sent while no sink listened are lost with it; the session's waits find
// the channel lost and connect to the new sink at their next try, and
// every trap sent from then on arrives, once, in order: also those the new
// sink received before that try.
TEST_F(TrapsTest, TheSinkStoppedOrKilledAndStartedAgainDuringARun) {
  ASSERT_EQ(Snmp_SetTrapHandler(Keep), 0);
  clock::fake::enable(1'000'000, 20);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
  auto send = [&](int from, int to_n) {
    for (int n = from; n <= to_n; ++n) {
      const auto m = TrapMessage(6, n, kValueName, n);
      ASSERT_EQ(sendto(sender, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                       sizeof to),
                static_cast<ssize_t>(m.size()));
    }
  };
  // Waits for input (a bounded number of them) until done says so.
  auto wait_until = [](const std::function<bool()> &done) {
    for (int pass = 0; pass < 500 && !done(); ++pass) {
      int32_t any = -1;
      SnmpPdu *none = nullptr;
      Snmp_GetResponse(0, &any, &none);
      Snmp_FreeSnmpPdu(none);
    }
    return done();
  };
  auto events = [] {
    Events out;
    for (const Event &e : EventsOf(TakeEvents(), "snmpmgr"))
      if (e.level < 7 && e.text != "libveskmon:Snmp_GetResponse:error no response") out.push_back(e);
    return out;
  };
  auto codes = [] {
    std::vector<int> out;
    for (const SnmpPdu *pdu : handled) out.push_back(pdu->specific_trap);
    return out;
  };
  std::vector<int> expected;
  int next = 1;
  // Sends count traps and waits until the handler has every one expected.
  auto traps = [&](int count) {
    send(next, next + count - 1);
    for (int i = 0; i < count; ++i) expected.push_back(next++);
    ASSERT_TRUE(wait_until([&] { return handled.size() == expected.size(); }));
    EXPECT_EQ(codes(), expected);
  };

  traps(20);
  for (int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signo == SIGTERM ? "stopped" : "killed");
    const int channel = mgr::trap_fd;
    sink_->Stop(signo);
    send(next, next + 9);  // nobody listens: the sink's to lose
    next += 10;
    ASSERT_TRUE(wait_until([] { return mgr::trap_fd == -1; }));
    const std::string why = signo == SIGTERM ? "No such file or directory" : "Connection refused";
    EXPECT_EQ(events(),
              (Events{{3, "snmpmgr", "read trap_fd " + std::to_string(channel) +
                                         " failed; returned 0; end of stream"},
                      {3, "snmpmgr", "libveskmon:snmp_initTrapIO:connect:" + trap_path_ + ":" + why},
                      {3, "snmpmgr", "Is draxl running or does " + trap_path_ + " exist?"},
                      {3, "snmpmgr", "snmp_xread: trap channel lost; trying " + trap_path_ +
                                         " again in 1 s, pauses doubling up to 30 s"},
                      {3, "snmpmgr", "libveskmon:snmp_Receive_Trap:addr read failed"}}));

    sink_ = std::make_unique<Daemon>(std::vector<std::string>{VESK_TRAPSINK, port_, trap_path_});
    ASSERT_EQ(sink_->ReadLine().rfind("ready ", 0), 0u);
    // Sent once it listens, read by it before the session's next try.
    send(next, next + 9);
    for (int i = 0; i < 10; ++i) expected.push_back(next++);
    ASSERT_TRUE(SinkHasRead(std::stoi(port_)));
    ASSERT_EQ(mgr::trap_fd, -1);
    ASSERT_TRUE(wait_until([] { return mgr::trap_fd != -1; }));
    EXPECT_EQ(events(), (Events{{6, "snmpmgr", "snmp_retryTrapIO: trap channel to " + trap_path_ +
                                                   " connected again"}}));
    ASSERT_TRUE(wait_until([&] { return handled.size() == expected.size(); }));
    EXPECT_EQ(codes(), expected);
    traps(100);
    EXPECT_EQ(events(), Events{});
  }
  close(sender);
}

}  // namespace
}  // namespace vesk::test
