// vesk-trapsink as a running daemon: the records its clients receive for
// raw datagrams and for Net-SNMP's snmptrap, what it drops, how it stops,
// how it treats a path already in use, and what it does under peers that
// connect in a loop, lag or flood.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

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

  // ExpectForwards checks that the daemon listening at path() with UDP
  // port forwards a datagram to a new client, in one whole record.
  void ExpectForwards(std::uint16_t port) {
    Socket client = ConnectUnix(path());
    ASSERT_GE(client.get(), 0);
    std::uint16_t from = 0;
    Socket udp = UdpSender(&from);
    ASSERT_TRUE(SendTo(udp, port, {0x30}));
    EXPECT_EQ(ReadExact(client, 11), vesk::test::record("127.0.0.1", from, {0x30}));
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
  // More oversized ones within the second are folded into one line.
  for (std::size_t size : {9000, 10000, 60001}) ASSERT_TRUE(SendTo(udp, port, Bytes(size, 0x30)));

  // The next record is the one sent after the dropped datagrams.
  const Bytes expected = vesk::test::record("127.0.0.1", from, after);
  const auto got = ReadExact(client, expected.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
  const std::string sender = "127.0.0.1:" + std::to_string(from);
  const Event folded{kWarning, "trapsink",
                     "dropped a datagram of 60001 bytes from " + sender +
                         ": more than 8192 bytes (3 more suppressed)"};
  EXPECT_TRUE(WaitForEvent(log(), folded));
  EXPECT_EQ(Warnings(log()),
            (Events{
                {kWarning, "trapsink", "dropped an empty datagram from " + sender},
                {kWarning, "trapsink",
                 "dropped a datagram of 8193 bytes from " + sender + ": more than 8192 bytes"},
                folded,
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
  ExpectForwards(port);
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
  ExpectForwards(port);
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

TEST_F(TrapSinkTest, ServesSixtyFourLiveClientsAndRefusesMore) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  std::vector<Socket> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(ConnectUnix(path()));
  // The 65th is taken and closed at once.
  Socket refused = ConnectUnix(path());
  ASSERT_GE(refused.get(), 0);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(refused, &ended), Bytes{});
  EXPECT_TRUE(ended);
  // Three that go make room for three new ones, with no datagram between.
  clients.erase(clients.begin(), clients.begin() + 3);
  for (int i = 0; i < 3; ++i) clients.push_back(ConnectUnix(path()));
  ASSERT_TRUE(SendTo(udp, port, {0x30}));
  for (const Socket &client : clients) {
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(ReadExact(client, 11), vesk::test::record("127.0.0.1", from, {0x30}));
  }
  Stop(*sink);
  EXPECT_EQ(Warnings(log()),
            (Events{{kWarning, "trapsink", "too many clients (64); connection refused"}}));
}

// NumberedMessage is a message of `size` bytes (the number
// in its first four bytes).
Bytes NumberedMessage(std::uint32_t n, std::size_t size) {
  Bytes message(size, static_cast<std::uint8_t>(n));
  std::memcpy(message.data(), &n, sizeof n);
  return message;
}

TEST_F(TrapSinkTest, AConnectCloseLoopLocksNobodyOutAndItsEventsAreFolded) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  // Idle clients hold the table one short of its cap of 64 for the loops'
  // three connections; gone ones must not count.
  std::vector<Socket> idle;
  for (int i = 0; i < 60; ++i) {
    idle.push_back(ConnectUnix(path()));
    ASSERT_GE(idle.back().get(), 0);
  }
  ConnectLoop loop(path(), 3);
  const auto start = std::chrono::steady_clock::now();
  while (loop.connects() < 300 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    usleep(1000);
  ASSERT_GE(loop.connects(), 300);
  Socket reader = ConnectUnix(path());
  ASSERT_GE(reader.get(), 0);
  // While the loop runs, every datagram reaches the reader and the idle
  // clients.
  Bytes all;
  for (std::uint32_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(2);
       ++i) {
    const Bytes expected = vesk::test::record("127.0.0.1", from, NumberedMessage(i, 40));
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(i, 40)));
    ASSERT_EQ(ReadExact(reader, expected.size()), expected) << i;
    all.insert(all.end(), expected.begin(), expected.end());
    usleep(10000);
  }
  // Held while the loop ran: at most one line a second per kind.
  std::map<std::pair<std::string, std::string>, int> per_second;
  const std::regex client_number(R"(^client \d+ )");
  std::string over;  // the first line of a kind that came twice in a second
  for (const LogLine &line : LogLines(log())) {
    const std::string kind = std::regex_replace(line.event.text, client_number, "client N ");
    const std::string shape = kind.substr(0, kind.find(" ("));
    if (++per_second[{line.stamp, shape}] > 1 && over.empty())
      over = line.stamp + " " + line.event.text;
  }
  EXPECT_EQ(over, "");
  loop.Stop();
  // Two datagrams one after the other: by the second record the sink has
  // taken every connection of the loop and seen each one go.
  for (std::uint32_t i : {0xFFFF0000u, 0xFFFF0001u}) {
    const Bytes expected = vesk::test::record("127.0.0.1", from, NumberedMessage(i, 40));
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(i, 40)));
    ASSERT_EQ(ReadExact(reader, expected.size()), expected);
    all.insert(all.end(), expected.begin(), expected.end());
  }
  for (const Socket &client : idle) {
    // Any prefix would do for a client that was refused; the whole stream
    // is the proof it was kept.
    const auto got = ReadExact(client, all.size(), 2000);
    ASSERT_TRUE(got);
    ASSERT_EQ(*got, all);
  }
  Stop(*sink);

  // Every connection is told, alone or in a count.
  const std::regex counted(
      R"(^client \d+ (connected|disconnected)(?: \((\d+) more suppressed\))?$)");
  long connected = 0, disconnected = 0;
  std::size_t bytes = 0;
  for (const LogLine &line : LogLines(log())) {
    bytes += line.stamp.size() + line.event.text.size() + 30;
    std::smatch m;
    if (!std::regex_match(line.event.text, m, counted)) continue;
    EXPECT_EQ(line.event.level, 7);
    const long events = 1 + (m[2].matched ? std::stol(m[2].str()) : 0);
    (m[1] == "connected" ? connected : disconnected) += events;
  }
  EXPECT_EQ(connected, loop.connects() + 61);
  EXPECT_EQ(disconnected, loop.connects());
  EXPECT_LT(bytes, 4096u) << "a few lines a second";
  EXPECT_EQ(Warnings(log()), Events{});
}

// The kernel's view of the UDP socket bound to 127.0.0.1:port (from
// /proc/net/udp): bytes waiting to be read and datagrams dropped.
struct UdpQueue {
  long waiting = -1;
  long drops = -1;
};
UdpQueue UdpQueueOf(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode,
        refs, pointer;
    long drops = -1;
    if (!(fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode >> refs >> pointer >> drops) ||
        address != local)
      continue;
    return {std::stol(queues.substr(queues.find(':') + 1), nullptr, 16), drops};
  }
  return {};
}

TEST_F(TrapSinkTest, AClientThatAlwaysLagsALittleLeavesTheSinksMemoryFlat) {
  std::uint16_t port = 0;
  auto sink = Start(&port);
  ASSERT_TRUE(sink);
  Socket reader = ConnectUnix(path());
  ASSERT_GE(reader.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  // The reader stays a window of records behind the sender: more than its
  // socket holds, so the sink's backlog for it never drains, but well within
  // the backlog's limit (1 MiB).
  constexpr std::uint32_t kWindow = 64;
  constexpr std::size_t kSize = 8000;
  constexpr std::uint32_t kWarmUp = 512;                                 // 4 MB
  constexpr std::uint32_t kTotal = kWarmUp + 100 * 1024 * 1024 / kSize;  // and 100 MiB
  long before = -1;
  for (std::uint32_t sent = 0, read = 0; read < kTotal;) {
    if (sent < kTotal && sent < read + kWindow) {
      // Paced so that even a sink with the system's default receive buffer
      // loses no datagram: what is measured here is its backlog.
      if (sent % 4 == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (UdpQueueOf(port).waiting > 64 * 1024 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
      }
      ASSERT_TRUE(SendTo(udp, port, NumberedMessage(sent++, kSize)));
      continue;
    }
    const Bytes expected = vesk::test::record("127.0.0.1", from, NumberedMessage(read, kSize));
    ASSERT_EQ(ReadExact(reader, expected.size()), expected)
        << read << ", kernel drops " << UdpQueueOf(port).drops;
    if (++read == kWarmUp) before = ResidentBytes(sink->pid());
  }
  const long after = ResidentBytes(sink->pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 3L << 20) << "from " << before << " to " << after << " bytes";
  Stop(*sink);
  EXPECT_EQ(Warnings(log()), Events{});
}

// GrantedReceiveBuffer is what the kernel gives a socket of this process
// that asks for `asked` bytes, as the sink asks.
int GrantedReceiveBuffer(int asked) {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  int doubled = 0;
  socklen_t length = sizeof doubled;
  getsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &doubled, &length);
  return doubled / 2;
}

TEST_F(TrapSinkTest, AsksForALargeReceiveBuffer) {
  const struct {
    std::vector<std::string> options;
    int asked;
    int level_when_short;
  } cases[] = {
      {{}, 4 << 20, 6},
      {{"-r", "65536"}, 65536, kWarning},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    std::remove(log().c_str());
    std::uint16_t port = 0;
    auto sink = Start(&port, c.options);
    ASSERT_TRUE(sink);
    Stop(*sink);
    const int granted = GrantedReceiveBuffer(c.asked);
    const Event told =
        granted >= c.asked
            ? Event{6, "trapsink", "receive buffer " + std::to_string(granted) + " bytes"}
            : Event{c.level_when_short, "trapsink",
                    "receive buffer " + std::to_string(granted) + " bytes, less than the " +
                        std::to_string(c.asked) + " asked for"};
    const Events events = LogEvents(log());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), told);
  }
}

// WaitForState waits up to 5 s for process pid to be in `state` (the
// letter of /proc/PID/stat).
bool WaitForState(pid_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == state) return true;
    usleep(1000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST_F(TrapSinkTest, CountsAndReportsTheDatagramsTheKernelDropped) {
  std::uint16_t port = 0;
  // A small buffer fills fast.
  auto sink = Start(&port, {"-r", "65536"});
  ASSERT_TRUE(sink);
  Socket reader = ConnectUnix(path());
  ASSERT_GE(reader.get(), 0);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  // The reader's connection has been taken.
  ASSERT_TRUE(SendTo(udp, port, {0x30}));
  ASSERT_EQ(ReadExact(reader, 11), vesk::test::record("127.0.0.1", from, {0x30}));

  // A flood at full speed while the sink is stopped: the kernel keeps what
  // its buffer holds and drops the rest. Returns the kernel's count since
  // the start.
  constexpr std::uint32_t kFlood = 4000;
  const auto flood_while_stopped = [&]() -> long {
    sink->Signal(SIGSTOP);
    if (!WaitForState(sink->pid(), 'T')) return -1;
    for (std::uint32_t i = 0; i < kFlood; ++i)
      if (!SendTo(udp, port, NumberedMessage(i, 100))) return -1;
    const long drops = UdpQueueOf(port).drops;
    sink->Signal(SIGCONT);
    return drops;
  };
  // Once the sink has read what the kernel kept, a last datagram gets
  // through and brings the kernel's count. What the sink read comes in
  // order, each record whole, then that marker; returns how many came.
  const Bytes marker{0x30, 0x01};
  const auto read_to_marker = [&]() -> long {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (UdpQueueOf(port).waiting != 0 && std::chrono::steady_clock::now() < deadline)
      usleep(1000);
    if (!SendTo(udp, port, marker)) return -1;
    long received = 0;
    for (std::uint32_t next = 0;;) {
      const auto head = ReadExact(reader, vesk::test::kTrapHeaderSize);
      if (!head) return -1;
      std::int32_t length = 0;
      std::memcpy(&length, head->data() + 6, 4);
      const auto body = ReadExact(reader, static_cast<std::size_t>(length));
      if (!body) return -1;
      if (*body == marker) return received;
      std::uint32_t n = 0;
      std::memcpy(&n, body->data(), 4);
      if (n < next || *body != NumberedMessage(n, 100)) return -1;
      next = n + 1;
      ++received;
    }
  };
  const auto report = [](long dropped, long all) {
    return Event{kWarning, "trapsink",
                 "kernel dropped " + std::to_string(dropped) +
                     " datagrams before they were read (" + std::to_string(all) +
                     " since the start)"};
  };

  // The first drops are told at once.
  const long first = flood_while_stopped();
  ASSERT_GT(first, 0);
  const long received = read_to_marker();
  ASSERT_GT(received, 0);
  ASSERT_EQ(received + first, kFlood);
  const Event reported = report(first, first);
  EXPECT_TRUE(WaitForEvent(log(), reported));

  // Within ten seconds of that report, more drops are held...
  const long second = flood_while_stopped();
  ASSERT_GT(second, first);
  ASSERT_GT(read_to_marker(), 0);
  EXPECT_EQ(Warnings(log()), Events{reported});
  // ... and told at the stop, with the drops after the last datagram read,
  // which came with no datagram.
  const long third = flood_while_stopped();
  ASSERT_GT(third, second);
  Stop(*sink);
  EXPECT_EQ(Warnings(log()), (Events{reported, report(third - first, third)}));
}

// WaitUntilRead waits up to 5 s for the sink to have read every datagram
// sent to port. Loopback delivery can lag the send a little on a busy
// machine (the kernel's soft interrupts), so the queue is looked at from a
// moment after the send.
bool WaitUntilRead(std::uint16_t port) {
  usleep(20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (UdpQueueOf(port).waiting != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

// SocketsOf counts the sockets process pid holds open (-1 if it cannot
// be read): the sink's listener and UDP socket and one per client it has
// taken in. The sink takes a client in, and lets a departed one go, in one
// step between two reads of its UDP socket, so a count that has moved
// tells which datagrams a client can see.
int SocketsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int sockets = 0;
  while (const dirent *entry = readdir(fds)) {
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:"))
      ++sockets;
  }
  closedir(fds);
  return sockets;
}

// WaitForSockets waits up to 5 s for process pid to hold `count` sockets.
bool WaitForSockets(pid_t pid, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (SocketsOf(pid) != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
  return true;
}

Event Kept(int client, std::size_t count) {
  return {6, "trapsink",
          "client " + std::to_string(client) +
              " given the records kept while no client was connected: " + std::to_string(count)};
}

Event Unheard(long old, int window_s, long full, std::size_t kept_bytes) {
  return {kWarning, "trapsink",
          "dropped records no client heard: " + std::to_string(old) + " older than " +
              std::to_string(window_s) + " s, " + std::to_string(full) + " beyond the " +
              std::to_string(kept_bytes) + " bytes kept"};
}

// Events that a test asserts, with the hand-overs of kept records.
Events KeptAndWarnings(const std::string &log) {
  Events out;
  for (const Event &e : LogEvents(log))
    if (e.level <= kWarning || e.text.find(" given the records kept ") != std::string::npos)
      out.push_back(e);
  return out;
}

TEST_F(TrapSinkTest, TrapsNoClientTookGoToTheFirstClientThatConnectsInOrder) {
  const struct {
    std::vector<std::string> options;
    bool kept;
  } cases[] = {{{}, true}, {{"-k", "0"}, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::remove(log().c_str());
    std::uint16_t port = 0;
    auto sink = Start(&port, c.options);
    ASSERT_TRUE(sink);
    std::uint16_t from = 0;
    Socket udp = UdpSender(&from);
    const auto record = [&](std::uint32_t n, std::size_t size) {
      return vesk::test::record("127.0.0.1", from, NumberedMessage(n, size));
    };
    Bytes before;
    for (std::uint32_t n = 0; n < 5; ++n) {
      ASSERT_TRUE(SendTo(udp, port, NumberedMessage(n, 40 + 2000 * n)));
      const Bytes r = record(n, 40 + 2000 * n);
      before.insert(before.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(WaitUntilRead(port));

    Socket first = ConnectUnix(path());
    ASSERT_GE(first.get(), 0);
    if (c.kept) {
      ASSERT_EQ(ReadExact(first, before.size()), before);
    }
    // The next record follows them; a second client gets only new ones.
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(100, 40)));
    ASSERT_EQ(ReadExact(first, record(100, 40).size()), record(100, 40));
    Socket second = ConnectUnix(path());
    ASSERT_GE(second.get(), 0);
    // The sink may still be reading datagrams in the round that forwarded
    // the last one: the next goes out once it has taken the client in.
    ASSERT_TRUE(WaitForSockets(sink->pid(), 4));
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(101, 40)));
    for (const Socket *client : {&first, &second})
      ASSERT_EQ(ReadExact(*client, record(101, 40).size()), record(101, 40));
    ASSERT_EQ(ReadExact(second, 1, 100), std::nullopt) << "only new records";
    ASSERT_EQ(ReadExact(first, 1, 100), std::nullopt) << "each record once";

    // Once both have gone (seen or not yet), records are kept again for the
    // next one.
    first = Socket();
    second = Socket();
    ASSERT_TRUE(WaitForSockets(sink->pid(), 2));
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(200, 40)));
    ASSERT_TRUE(WaitUntilRead(port));
    Socket third = ConnectUnix(path());
    ASSERT_GE(third.get(), 0);
    if (c.kept) {
      ASSERT_EQ(ReadExact(third, record(200, 40).size()), record(200, 40));
    }
    ASSERT_TRUE(SendTo(udp, port, NumberedMessage(201, 40)));
    ASSERT_EQ(ReadExact(third, record(201, 40).size()), record(201, 40));
    Stop(*sink);
    EXPECT_EQ(KeptAndWarnings(log()), c.kept ? (Events{Kept(1, 5), Kept(3, 1)}) : Events{});
  }
}

TEST_F(TrapSinkTest, RecordsOlderThanTheWindowAreNotHandedOut) {
  std::uint16_t port = 0;
  auto sink = Start(&port, {"-k", "1"});
  ASSERT_TRUE(sink);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  const auto record = [&](std::uint32_t n) {
    return vesk::test::record("127.0.0.1", from, NumberedMessage(n, 40));
  };
  // Dropped when the next one comes...
  ASSERT_TRUE(SendTo(udp, port, NumberedMessage(1, 40)));
  usleep(1100000);
  ASSERT_TRUE(SendTo(udp, port, NumberedMessage(2, 40)));
  ASSERT_TRUE(WaitUntilRead(port));
  Socket first = ConnectUnix(path());
  ASSERT_GE(first.get(), 0);
  ASSERT_EQ(ReadExact(first, record(2).size()), record(2));
  ASSERT_EQ(ReadExact(first, 1, 100), std::nullopt);
  first = Socket();
  // ... or when a client connects.
  ASSERT_TRUE(SendTo(udp, port, NumberedMessage(3, 40)));
  ASSERT_TRUE(WaitUntilRead(port));
  usleep(1100000);
  Socket second = ConnectUnix(path());
  ASSERT_GE(second.get(), 0);
  ASSERT_TRUE(SendTo(udp, port, NumberedMessage(4, 40)));
  ASSERT_EQ(ReadExact(second, record(4).size()), record(4));
  Stop(*sink);
  EXPECT_EQ(KeptAndWarnings(log()),
            (Events{Unheard(1, 1, 0, 524288), Kept(1, 1), Unheard(1, 1, 0, 524288)}));
}

TEST_F(TrapSinkTest, KeptRecordsStayWithinHalfTheBacklogLimitOldestDroppedFirst) {
  std::uint16_t port = 0;
  auto sink = Start(&port, {"-b", "65536"});
  ASSERT_TRUE(sink);
  std::uint16_t from = 0;
  Socket udp = UdpSender(&from);
  const auto record = [&](std::uint32_t n) {
    return vesk::test::record("127.0.0.1", from, NumberedMessage(n, 8000));
  };
  // Sent while the sink is stopped, each batch is read in one round; four
  // records of 8010 bytes fit in the 32768 bytes kept.
  const auto batch = [&](std::uint32_t first, std::uint32_t count) {
    sink->Signal(SIGSTOP);
    if (!WaitForState(sink->pid(), 'T')) return false;
    for (std::uint32_t n = first; n < first + count; ++n)
      if (!SendTo(udp, port, NumberedMessage(n, 8000))) return false;
    sink->Signal(SIGCONT);
    return WaitUntilRead(port);
  };
  ASSERT_TRUE(batch(0, 10));
  const Event first_told = Unheard(0, 35, 6, 32768);
  ASSERT_TRUE(WaitForEvent(log(), first_told));
  // Drops within the second after that are told once it is over, in one line.
  ASSERT_TRUE(batch(10, 10));
  EXPECT_EQ(Warnings(log()), Events{first_told});
  const Event second_told = Unheard(0, 35, 10, 32768);
  ASSERT_TRUE(WaitForEvent(log(), second_told, 3000));

  Socket client = ConnectUnix(path());
  ASSERT_GE(client.get(), 0);
  Bytes newest;
  for (std::uint32_t n = 16; n < 20; ++n) {
    const Bytes r = record(n);
    newest.insert(newest.end(), r.begin(), r.end());
  }
  ASSERT_EQ(ReadExact(client, newest.size()), newest);
  ASSERT_TRUE(SendTo(udp, port, NumberedMessage(99, 8000)));
  ASSERT_EQ(ReadExact(client, record(99).size()), record(99));
  client = Socket();

  // What is still kept at the stop is told.
  ASSERT_TRUE(batch(100, 2));
  Stop(*sink);
  EXPECT_EQ(KeptAndWarnings(log()),
            (Events{first_told, second_told, Kept(1, 4),
                    {kWarning, "trapsink", "stopping; records kept that no client heard: 2"}}));
}

TEST(TrapSinkUsage, HelpAndUsageErrors) {
  {
    Process help({VESK_TRAPSINK, "--help"});
    std::string text;
    while (auto line = help.ReadLine()) text += *line + "\n";
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(text.find("larger than 8192 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("  -k SECONDS    keep the records of the last SECONDS"), std::string::npos)
        << text;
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
      {"-r", "100", "0", "/tmp/x"},
      {"-r", "2000000000", "0", "/tmp/x"},
      {"-k", "-1", "0", "/tmp/x"},
      {"-k", "3601", "0", "/tmp/x"},
      {"-k", "1s", "0", "/tmp/x"},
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
