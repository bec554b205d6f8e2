// vesk-trapsink with a session of the library among its clients: peers that
// connect and close in a loop must not cost the session or anyone else a
// trap.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon_test_util.h"
#include "orv.h"
#include "process.h"
#include "support/encode_message.h"
#include "support/log_capture.h"
#include "support/trap_records.h"
#include "vesk.h"
#include "veskmon.h"

namespace daemons {
namespace {

using vesk::test::Event;
using vesk::test::Events;

// The platform library keeps the loaded MIB description for the life of
// the process: loaded once before the test, it keeps the test's count of
// live blocks balanced.
class MibLoaded : public testing::Environment {
  void SetUp() override {
    if (NewMIBFromFile(VESKMON_MIB_FILE) != 0) ADD_FAILURE() << "MIB file not loaded";
    vesk::test::TakeEvents();
  }
};
const testing::Environment *const kMibLoaded = testing::AddGlobalTestEnvironment(new MibLoaded);

// TrapMessage is an SNMPv1 trap of the enterprise 1.3.6.1.4.1.32473 with
// the given specific number and no bindings.
Bytes TrapMessage(int specific) {
  const std::uint32_t enterprise[] = {1, 3, 6, 1, 4, 1, 32473};
  const unsigned char agent[4] = {127, 0, 0, 1};
  Pdu *pdu = MakePdu(TRAP_TYPE, 0, 0, 0, MakeOID(enterprise, 7), MakeOctetString(agent, 4), 6,
                     specific, 1234);
  return vesk::test::EncodeMessage(pdu, "public");
}

TEST(TrapSinkSession, AConnectCloseLoopCostsNoClientATrap) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "draxl";
  const std::string log = dir / "events.log";
  Process sink({VESK_TRAPSINK, "0", path}, {"TOLK_LOG=" + log});
  const auto ready = sink.ReadLine();
  ASSERT_TRUE(ready && ready->rfind("ready 127.0.0.1:", 0) == 0) << ready.value_or("(none)");
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(ready->substr(16)));

  ConnectLoop loop(path, 3);
  const auto start = std::chrono::steady_clock::now();
  while (loop.connects() < 300 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    usleep(1000);
  ASSERT_GE(loop.connects(), 300);

  // A session opened while the loop runs, and two ordinary clients.
  setenv("TARQ_HOSTNAME", "alpha", 1);
  std::string mib = VESKMON_MIB_FILE;
  SnmpConfig config{};
  config.MIBfname = mib.data();
  config.clusterName = const_cast<char *>("harvel");
  config.host = const_cast<char *>("127.0.0.1");
  config.trap_fifo_path = const_cast<char *>(path.c_str());
  config.port = 9;  // no request is made
  int32_t descriptors[2] = {-1, -1};
  ASSERT_EQ(Snmp_Open(&config, descriptors), 0)
      << testing::PrintToString(vesk::test::TakeEvents());
  struct Closer {
    ~Closer() {
      Snmp_Ioctl(SNMP_SET_SYNC);
      Snmp_Close();
      unsetenv("TARQ_HOSTNAME");
    }
  } closer;
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  vesk::test::TakeEvents();  // the configuration the session traced
  Socket readers[2] = {ConnectUnix(path), ConnectUnix(path)};
  for (const Socket &reader : readers) ASSERT_GE(reader.get(), 0);

  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  constexpr int kTraps = 200;
  for (int i = 0; i < kTraps; ++i) {
    SCOPED_TRACE(i);
    const Bytes message = TrapMessage(i);
    ASSERT_TRUE(SendTo(udp, port, message));
    const Bytes expected = vesk::test::record("127.0.0.1", from, message);
    for (const Socket &reader : readers) ASSERT_EQ(ReadExact(reader, expected.size()), expected);
    pollfd arrived{descriptors[1], POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1) << "the trap reached the session";
    SnmpPdu *trap = nullptr;
    ASSERT_EQ(Snmp_Receive(descriptors[1], &trap), 0)
        << testing::PrintToString(vesk::test::TakeEvents());
    ASSERT_NE(trap, nullptr);
    EXPECT_EQ(trap->type, TRAP_TYPE);
    EXPECT_EQ(trap->specific_trap, i);
    Snmp_FreeSnmpPdu(trap);
  }
  loop.Stop();
  EXPECT_EQ(vesk::test::TakeEvents(), Events{});

  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(), 0);
  Events warnings;
  for (const Event &e : LogEvents(log))
    if (e.level <= 4) warnings.push_back(e);
  EXPECT_EQ(warnings, Events{}) << "nobody refused or dropped";
}

}  // namespace
}  // namespace daemons
