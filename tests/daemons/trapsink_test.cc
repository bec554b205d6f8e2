// vesk-trapsink as a running daemon: the records its clients receive for
// raw datagrams and for Net-SNMP's snmptrap, what it drops, how it stops,
// and how it treats a path already in use.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "daemon_test_util.h"
#include "process.h"
#include "support/log_capture.h"
#include "support/trap_records.h"
#include "vesk.h"

namespace daemons {
namespace {

using vesk::test::Event;
using vesk::test::Events;

constexpr int kWarning = 4;
constexpr int kError = 3;

// Events of a level that a test asserts (the debug and information ones
// trace connections and are left out).
Events Warnings(const std::string &log) {
  Events out;
  for (const Event &e : LogEvents(log))
    if (e.level <= kWarning) out.push_back(e);
  return out;
}

class TrapSinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string path() const { return dir_ / "draxl"; }
  std::string log() const { return dir_ / "events.log"; }

  // Start runs the daemon with a free port at path(); returns it once it
  // says it is ready, with its port in *port.
  std::unique_ptr<Process> Start(std::uint16_t *port, std::vector<std::string> extra = {},
                                 const std::string &at = "") {
    std::vector<std::string> argv{VESK_TRAPSINK};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("0");
    argv.push_back(at.empty() ? path() : at);
    auto child = std::make_unique<Process>(argv, std::vector<std::string>{"TOLK_LOG=" + log()});
    const auto line = child->ReadLine();
    const std::string prefix = "ready 127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "no ready line: " << line.value_or("(none)");
      return nullptr;
    }
    *port = static_cast<std::uint16_t>(std::stoi(line->substr(prefix.size())));
    EXPECT_EQ(*line, prefix + std::to_string(*port) + " " + (at.empty() ? path() : at));
    return child;
  }

  // Refused runs the daemon where it must not start; returns its status.
  int Refused(const std::string &at, std::vector<std::string> options = {}) {
    std::vector<std::string> argv{VESK_TRAPSINK};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("0");
    argv.push_back(at);
    Process child(argv, {"TOLK_LOG=" + log()}, "/dev/null");
    EXPECT_FALSE(child.ReadLine(5000)) << "it said it was ready";
    return child.Wait().value_or(-1);
  }

  static void Stop(Process &child) {
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }

  TempDir dir_;
};

TEST_F(TrapSinkTest, EveryClientGetsTheExactRecordOfEachDatagram) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  struct stat info {};
  ASSERT_EQ(stat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  Socket first = ConnectUnix(path());
  Socket second = ConnectUnix(path());
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  ASSERT_GE(udp.get(), 0);

  const Bytes messages[] = {
      {0x30},
      vesk::test::bytes("30 0B 02 01 00 04 06 70 75 62 6C 69 63"),
      Bytes(8192, 0xA5),  // the largest forwarded
      Bytes(1500, 0x00),
  };
  for (const Bytes &message : messages) {
    SCOPED_TRACE(message.size());
    ASSERT_TRUE(SendTo(udp, port, message));
    const Bytes expected = vesk::test::record("127.0.0.1", from, message);
    for (const Socket *client : {&first, &second}) {
      const auto got = ReadExact(*client, expected.size());
      ASSERT_TRUE(got);
      EXPECT_EQ(vesk::test::hex(*got), vesk::test::hex(expected));
    }
  }
  Stop(*sink);
  EXPECT_EQ(Warnings(log()), Events{});
}

TEST_F(TrapSinkTest, ForwardsSnmptrapsV1TrapByteForByte) {
  // With the time stamp given, snmptrap sends the same message every time:
  // first to a plain UDP socket, to learn its bytes, then to the sink.
  const auto send_trap = [](std::uint16_t to) {
    return RunProgram({SNMPTRAP, "-v", "1", "-c", "public", "127.0.0.1:" + std::to_string(to),
                       "1.3.6.1.4.1.32473", "127.0.0.1", "6", "17", "4242",
                       "1.3.6.1.4.1.32473.2.16.1.0", "i", "5"});
  };
  std::uint16_t plain_port = 0;
  Socket plain = UdpSender(&plain_port);
  ASSERT_GE(plain.get(), 0);
  ASSERT_EQ(send_trap(plain_port), 0);
  pollfd ready{plain.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  Bytes sent(8192);
  const ssize_t n = recv(plain.get(), sent.data(), sent.size(), 0);
  ASSERT_GT(n, 0);
  sent.resize(static_cast<std::size_t>(n));

  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  Socket first = ConnectUnix(path());
  Socket second = ConnectUnix(path());
  ASSERT_GE(first.get(), 0);
  ASSERT_GE(second.get(), 0);
  ASSERT_EQ(send_trap(port), 0);

  Bytes records[2];
  for (int i = 0; i < 2; ++i) {
    const auto got = ReadExact(i == 0 ? first : second, vesk::test::kTrapHeaderSize + sent.size());
    ASSERT_TRUE(got);
    records[i] = *got;
  }
  EXPECT_EQ(records[0], records[1]);
  // The sender's port is snmptrap's own; everything else is known.
  std::uint16_t from = 0;
  std::memcpy(&from, records[0].data() + 4, 2);
  EXPECT_EQ(vesk::test::hex(records[0]),
            vesk::test::hex(vesk::test::record("127.0.0.1", ntohs(from), sent)));

  // And the message is the trap as given.
  Authentication *auth =
      ParseAuthentication(sent.data(), static_cast<std::int32_t>(sent.size()), nullptr);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(auth->community->octet_ptr),
                        static_cast<std::size_t>(auth->community->length)),
            "public");
  Pdu *pdu = ParsePdu(auth);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(pdu->type, TRAP_TYPE);
  EXPECT_EQ(pdu->generic_trap, 6);
  EXPECT_EQ(pdu->specific_trap, 17);
  EXPECT_EQ(pdu->time_ticks, 4242u);
  ASSERT_NE(pdu->vb_list, nullptr);
  EXPECT_EQ(pdu->vb_list->value.type, INTEGER_TYPE);
  EXPECT_EQ(pdu->vb_list->value.sl_value, 5);
  FreePdu(pdu);
  FreeAuthentication(auth);
  Stop(*sink);
}

TEST_F(TrapSinkTest, DropsEmptyAndOversizedDatagrams) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  Socket client = ConnectUnix(path());
  ASSERT_GE(client.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  ASSERT_TRUE(SendTo(udp, port, {}));
  ASSERT_TRUE(SendTo(udp, port, Bytes(8193, 0x30)));
  ASSERT_TRUE(SendTo(udp, port, Bytes(60000, 0x30)));
  const Bytes after{0x30, 0x00};
  ASSERT_TRUE(SendTo(udp, port, after));

  // The next record is the one sent after the dropped datagrams.
  const Bytes expected = vesk::test::record("127.0.0.1", from, after);
  const auto got = ReadExact(client, expected.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  const std::string sender = "127.0.0.1:" + std::to_string(from);
  EXPECT_EQ(Warnings(log()),
            (Events{
                {kWarning, "trapsink", "dropped an empty datagram from " + sender},
                {kWarning, "trapsink",
                 "dropped a datagram of 8193 bytes from " + sender + ": more than 8192 bytes"},
                {kWarning, "trapsink",
                 "dropped a datagram of 60000 bytes from " + sender + ": more than 8192 bytes"},
            }));
  Stop(*sink);
}

TEST_F(TrapSinkTest, StopSignalEndsCleanlyAndRemovesTheSocket) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    std::uint16_t port = 0;
    const std::string port_file = dir_ / "port";
    auto sink = Start(&port, {"-w", port_file});
    ASSERT_TRUE(sink);
    {
      std::ifstream in(port_file);
      int written = 0;
      in >> written;
      EXPECT_EQ(written, port);
    }
    Socket client = ConnectUnix(path());
    ASSERT_GE(client.get(), 0);
    sink->Signal(signo);
    EXPECT_EQ(sink->Wait(), 0);
    EXPECT_FALSE(PathExists(path()));
    EXPECT_FALSE(PathExists(port_file));
    bool ended = false;
    EXPECT_EQ(ReadToEnd(client, &ended), Bytes{});
    EXPECT_TRUE(ended);
    const Events events = LogEvents(log());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (Event{6, "trapsink", "stopping on signal " + std::to_string(signo)}));
  }
}

TEST_F(TrapSinkTest, RefusesASecondInstanceOnTheSamePath) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  EXPECT_EQ(Refused(path()), 1);
  EXPECT_EQ(Warnings(log()),
            (Events{{kError, "trapsink", "another trap sink is listening at " + path()}}));

  // The first one still has its socket and still forwards.
  Socket client = ConnectUnix(path());
  ASSERT_GE(client.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  ASSERT_TRUE(SendTo(udp, port, {0x30}));
  EXPECT_EQ(ReadExact(client, 11), vesk::test::record("127.0.0.1", from, {0x30}));
  Stop(*sink);
}

TEST_F(TrapSinkTest, TakesOverAStaleSocket) {
  // What a sink that was killed leaves behind: a socket file nobody serves.
  {
    Socket stale(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path().c_str());
    ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(PathExists(path()));
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  EXPECT_EQ(Warnings(log()), (Events{{kWarning, "trapsink", "removed stale socket " + path()}}));
  Socket client = ConnectUnix(path());
  ASSERT_GE(client.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  ASSERT_TRUE(SendTo(udp, port, {0x30}));
  EXPECT_EQ(ReadExact(client, 11), vesk::test::record("127.0.0.1", from, {0x30}));
  Stop(*sink);
}

TEST_F(TrapSinkTest, RefusesPathsItCannotTake) {
  const std::string regular = dir_ / "regular";
  std::ofstream(regular) << "keep me\n";
  const std::string too_long = dir_.path() + "/" + std::string(107 - dir_.path().size(), 'x');
  ASSERT_EQ(too_long.size(), 108u);
  const std::string no_dir = dir_ / "missing/draxl";
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {regular, regular + " exists and is not a socket"},
      {too_long, "socket path too long (108 bytes, at most 107): " + too_long},
      {no_dir, "bind " + no_dir + " failed: No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::remove(log().c_str());
    EXPECT_EQ(Refused(c.path), 1);
    EXPECT_EQ(Warnings(log()), (Events{{kError, "trapsink", c.text}}));
  }
  // An address that is not a dotted IPv4 one is refused before any socket.
  std::remove(log().c_str());
  EXPECT_EQ(Refused(path(), {"-a", "localhost"}), 1);
  EXPECT_EQ(Warnings(log()),
            (Events{{kError, "trapsink", "localhost is not a dotted IPv4 address"}}));
  EXPECT_FALSE(PathExists(path()));

  std::ifstream in(regular);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  EXPECT_FALSE(PathExists(too_long));
}

TEST_F(TrapSinkTest, DropsAClientThatStopsReadingAndServesTheOthers) {
  const struct {
    std::vector<std::string> options;
    std::string why;
  } cases[] = {
      {{"-t", "200"}, "took no data for 200 ms"},
      {{"-t", "60000", "-b", "300000"}, "backlog over 300000 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    std::remove(log().c_str());
    std::uint16_t port = 0;
    auto sink = Start(&port, c.options);
    ASSERT_TRUE(sink);
    Socket stalled = ConnectUnix(path());
    ASSERT_GE(stalled.get(), 0);
    Socket reader = ConnectUnix(path());
    ASSERT_GE(reader.get(), 0);
    std::uint16_t from = 0;
    Socket udp = UdpSender(&from);

    // Far more than the socket buffers and the backlog hold; the reader
    // paces the sender.
    Bytes all;
    for (int i = 0; i < 150; ++i) {
      const Bytes message(8000, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(SendTo(udp, port, message));
      const Bytes expected = vesk::test::record("127.0.0.1", from, message);
      ASSERT_EQ(ReadExact(reader, expected.size()), expected) << i;
      all.insert(all.end(), expected.begin(), expected.end());
    }
    const Event dropped{kWarning, "trapsink", "client 1 dropped: " + c.why};
    ASSERT_TRUE(WaitForEvent(log(), dropped));
    // The stalled client gets a prefix of the stream, then its end.
    bool ended = false;
    const Bytes got = ReadToEnd(stalled, &ended);
    EXPECT_TRUE(ended);
    ASSERT_LT(got.size(), all.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()));
    EXPECT_EQ(Warnings(log()), Events{dropped});

    // The reader is still served.
    ASSERT_TRUE(SendTo(udp, port, {0x30}));
    EXPECT_EQ(ReadExact(reader, 11), vesk::test::record("127.0.0.1", from, {0x30}));
    Stop(*sink);
  }
}

TEST(TrapSinkUsage, HelpAndUsageErrors) {
  {
    Process help({VESK_TRAPSINK, "--help"});
    std::string text;
    while (auto line = help.ReadLine()) text += *line + "\n";
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(text.find("larger than 8192 bytes"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("usage: vesk-trapsink ", 0), 0u) << text;
  }
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"0"},
      {"70000", "/tmp/x"},
      {"-1", "/tmp/x"},
      {"12x", "/tmp/x"},
      {"-t", "0", "0", "/tmp/x"},
      {"-m", "9", "0", "/tmp/x"},
      {"-b", "100", "0", "/tmp/x"},
      {"0", ""},
      {"-z", "0", "/tmp/x"},
  };
  for (const auto &args : wrong) {
    std::vector<std::string> argv{VESK_TRAPSINK};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunProgram(argv), 2) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace daemons
