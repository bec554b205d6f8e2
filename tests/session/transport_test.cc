// The session's descriptors: the agent socket's and the trap channel's
// set-up, the datagram reader and the trap-record reader with its
// reconnection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

// Behaves as a failing system call does, with errno set and -1 returned. The code under test makes
// its text from errno, so EMFILE has to come out as "Too many open files".
int FailWith(int error) {
  errno = error;
  return -1;
}

class TransportTest : public SessionTest {};

TEST_F(TransportTest, AgentSocketSetUpFailures) {
  const struct Case {
    const char *name;
    const char *host;
    int port;
    std::function<void()> setup;
    Events events;
    // The snmp_errno expected after the call. The test sets 99 beforehand, so a row with 99
    // expects the failure to leave it untouched.
    int code;
  } cases[] = {
      {"no host", nullptr, 161, [] {}, {E(3, "libveskmon:snmp_initIO:SNMP internal library error")}, 8},
      {"port 0", "127.0.0.1", 0, [] {}, {E(3, "libveskmon:snmp_initIO:SNMP internal library error")}, 8},
      {"port above 65535", "127.0.0.1", 65536, [] {},
       {E(3, "libveskmon:snmp_initIO:SNMP internal library error")}, 8},
      {"no socket", "127.0.0.1", 161,
       [] { mgr::sys.socket = [](int, int, int) { return FailWith(EMFILE); }; },
       {E(3, "libveskmon:snmp_initIO:socket:Too many open files")}, 99},
      {"no handler",
       "127.0.0.1", 161,
       [] {
         mgr::sys.sigaction = [](int, const struct sigaction *, struct sigaction *) {
           return FailWith(EINVAL);
         };
       },
       {E(3, "libveskmon:snmp_initIO:sigaction:Invalid argument")}, 15},
      {"no input signal", "127.0.0.1", 161,
       [] { mgr::sys.fcntl_ptr = [](int, int, void *) { return FailWith(EINVAL); }; },
       {E(3, "libveskmon:snmp_initIO:ioctl:Invalid argument")}, 15},
      {"host not resolved", "agent.invalid", 161,
       [] {
         mgr::sys.gethostbyname_r = [](const char *, hostent *, char *, size_t, hostent **found,
                                       int *) {
           *found = nullptr;
           // Zero with a null result is how gethostbyname_r reports a name it has no entry for, so
           // the return value alone does not mean success.
           return 0;
         };
       },
       {{2, "snmpmgr", "gethostname_r(agent.invalid) failed; errno No such file or directory."},
        E(3, "libveskmon:snmp_initIO:gethostbyname_r:No such file or directory")},
       99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Counted after the row's setup and just before the call, so that a socket opened ahead of the
    // failing step and not closed again shows as one descriptor too many.
    const int open_before = OpenDescriptorCount();
    snmp_errno = 99;
    EXPECT_EQ(mgr::snmp_initIO(c.host, c.port), -1);
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(snmp_errno, c.code);
    EXPECT_EQ(OpenDescriptorCount(), open_before) << "the socket is closed";
    // The real calls are put back, or this row's replacement would also act in the next one.
    mgr::sys = mgr::kRealSys;
  }
}

// Whether SIGIO's handler was in place whenever a descriptor's signal was
// switched on.
bool handler_first = true;
// Asks the system for SIGIO's action at the very moment the descriptor is being changed. The order
// matters because SIGIO's default action ends the process, so input arriving before the handler is
// installed would be fatal. The flag is only cleared here; the test sets it again for each round.
int CheckHandlerThenSet(int descriptor, int command, void *argument) {
  struct sigaction current {};
  sigaction(SIGIO, nullptr, &current);
  if (current.sa_handler != mgr::sigpoll_handler) handler_first = false;
  // The real call still has to happen, since the test looks at the descriptor's flags afterwards.
  return fcntl(descriptor, command, argument);
}

TEST_F(TransportTest, TheHandlerIsInstalledBeforeTheSignalIsSwitchedOn) {
  mgr::sys.fcntl_ptr = CheckHandlerThenSet;
  for (int round = 0; round < 2; ++round) {
    // Back to the default action, so that a handler left by the session's set-up or by the first
    // round cannot pass for one installed in this round.
    signal(SIGIO, SIG_DFL);
    handler_first = true;
    const int s = round == 0 ? mgr::snmp_initIO("127.0.0.1", 161) : mgr::snmp_initTrapIO(trap_path_.c_str());
    ASSERT_GE(s, 0);
    EXPECT_TRUE(handler_first);
    struct sigaction current {};
    sigaction(SIGIO, nullptr, &current);
    EXPECT_EQ(current.sa_handler, mgr::sigpoll_handler);
    // With SA_RESTART, a read interrupted by the signal is taken up again by the system instead of
    // failing with EINTR.
    EXPECT_NE(current.sa_flags & SA_RESTART, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_ASYNC, 0);
    // A program started with exec must not inherit the descriptor.
    EXPECT_EQ(fcntl(s, F_GETFD), FD_CLOEXEC);
    close(s);
  }
  // The second round connected to the fixture's listener, and the test itself accepted nothing.
  listener_->Drain();
}

std::vector<size_t> resolver_sizes;
int GrowingResolver(const char *, hostent *entry, char *work, size_t size, hostent **found,
                    int *) {
  static in_addr address = {htonl(0x7f000002)};
  static char *list[] = {reinterpret_cast<char *>(&address), nullptr};
  resolver_sizes.push_back(size);
  // ERANGE is gethostbyname_r's answer to a work buffer that is too small, and the caller is to
  // try again with a larger one.
  if (size < 1024) return ERANGE;
  *entry = {work, nullptr, AF_INET, 4, list};
  *found = entry;
  return 0;
}

TEST_F(TransportTest, TheAgentAddress) {
  // Dotted: no resolver.
  mgr::sys.gethostbyname_r = GrowingResolver;
  resolver_sizes.clear();
  int s = mgr::snmp_initIO("127.0.0.1", 4161);
  ASSERT_GE(s, 0);
  close(s);
  EXPECT_TRUE(resolver_sizes.empty());
  EXPECT_EQ(Sin.sin_family, AF_INET);
  // Sin holds the address and the port in network byte order, so both are converted before they
  // are compared.
  EXPECT_EQ(ntohl(Sin.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(Sin.sin_port), 4161);
  // A name: the work buffer grows while the resolver finds it too small.
  s = mgr::snmp_initIO("agent", 4162);
  ASSERT_GE(s, 0);
  close(s);
  // Doubling from 256: the first two sizes are refused and 1024 is accepted, after which no
  // further call is made.
  EXPECT_EQ(resolver_sizes, (std::vector<size_t>{256, 512, 1024}));
  EXPECT_EQ(ntohl(Sin.sin_addr.s_addr), 0x7f000002u);
  EXPECT_EQ(ntohs(Sin.sin_port), 4162);
  // The system's resolver.
  mgr::sys = mgr::kRealSys;
  s = mgr::snmp_initIO("localhost", 4163);
  ASSERT_GE(s, 0);
  close(s);
  EXPECT_EQ(ntohl(Sin.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(TransportTest, TrapChannelSetUpFailures) {
  // Five characters and 103 make 108, one more than fits: a Unix socket address has 108 bytes for
  // the path, and the closing zero takes one of them.
  const std::string too_long = "/tmp/" + std::string(103, 'y');
  const struct Case {
    const char *name;
    const char *path;
    std::function<void()> setup;
    Events events;
    // Rows that leave the code out expect 15. The two with an unusable path give 8 instead.
    int code = 15;
  } cases[] = {
      {"no path", nullptr, [] {}, {E(3, "libveskmon:snmp_initTrapIO:SNMP internal library error")}, 8},
      {"a path the address cannot hold", too_long.c_str(),
       [] {}, {E(3, "libveskmon:snmp_initTrapIO:path of 108 characters is longer than 107")}, 8},
      {"no socket", trap_path_.c_str(),
       [] { mgr::sys.socket = [](int, int, int) { return FailWith(ENFILE); }; },
       {E(3, "libveskmon:snmp_initTrapIO:socket:Too many open files in system")}},
      {"no daemon", "/tmp/no-such-trap-sink",
       [] {},
       {E(3, "libveskmon:snmp_initTrapIO:connect:/tmp/no-such-trap-sink:No such file or directory"),
        E(3, "Is draxl running or does /tmp/no-such-trap-sink exist?")}},
      {"no handler", trap_path_.c_str(),
       [] {
         mgr::sys.sigaction = [](int, const struct sigaction *, struct sigaction *) {
           return FailWith(EINVAL);
         };
       },
       {E(3, "libveskmon:snmp_initTrapIO:sigaction:Invalid argument")}},
      {"no input signal", trap_path_.c_str(),
       [] { mgr::sys.fcntl_int = [](int, int, int) { return FailWith(EBADF); }; },
       {E(3, "libveskmon:snmp_initTrapIO:ioctl:Bad file descriptor")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const int open_before = OpenDescriptorCount();
    snmp_errno = 99;
    EXPECT_EQ(mgr::snmp_initTrapIO(c.path), -1);
    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(snmp_errno, c.code);
    EXPECT_EQ(OpenDescriptorCount(), open_before) << "the socket is closed";
    mgr::sys = mgr::kRealSys;
    // A row may have connected before its failing step, and such a connection must not be left for
    // the next row.
    listener_->Drain();
  }
}

TEST_F(TransportTest, ATrapChannelPathOfTheLongestLengthWorks) {
  TempDir base;
  std::string path = base.path() + "/";
  // Pads the path to exactly 107 characters: a directory of 20 and the slash make 21, so 86 are
  // added. The directory has to be shorter than 107, as the subtraction is unsigned and would
  // wrap.
  path += std::string(107 - path.size(), 'z');
  ASSERT_EQ(path.size(), 107u);
  TrapListener daemon(path);
  ASSERT_TRUE(daemon.ok());
  const int s = mgr::snmp_initTrapIO(path.c_str());
  ASSERT_GE(s, 0);
  // An accepted connection shows that the whole path was used, since nothing listens at a
  // shortened one.
  EXPECT_GE(daemon.Accept(), 0);
  close(s);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(TransportTest, DatagramsCountOnlyFromTheAgent) {
  Open();
  // The agent's address is the test's own socket here.
  const int agent = socket(AF_INET, SOCK_DGRAM, 0);
  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is 0, so the system picks a free one for each socket and the same
  // structure serves both binds.
  ASSERT_EQ(bind(agent, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t size = sizeof Sin;
  // Overwrites the library's idea of the agent's address with this socket's, port included. From
  // here on datagrams from this socket are the agent's.
  ASSERT_EQ(getsockname(agent, reinterpret_cast<sockaddr *>(&Sin), &size), 0);
  sockaddr_in session{};
  size = sizeof session;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&session), &size), 0);
  // An unbound socket sends from a port of its own: find the session's by
  // sending it something first.
  const char probe[] = "x";
  // Sending makes the system give the session's socket a port. The receive below then learns the
  // full address from the datagram's sender, replacing what getsockname gave.
  ASSERT_EQ(sendto(fd, probe, 1, 0, reinterpret_cast<const sockaddr *>(&Sin), sizeof Sin), 1);
  // The size is both input and output of these calls, so it is set anew before each use.
  size = sizeof session;
  char byte;
  ASSERT_EQ(recvfrom(agent, &byte, 1, 0, reinterpret_cast<sockaddr *>(&session), &size), 1);

  unsigned char buffer[mgr::kBufferSize];
  // The stranger goes first: its datagram has to be taken off the socket and reported as length 0,
  // or the second pass would meet it instead of the agent's.
  for (int sender : {stranger, agent}) {
    const char text[] = "seven!";
    // Seven bytes are the six characters and the closing zero.
    ASSERT_EQ(sendto(sender, text, 7, 0, reinterpret_cast<sockaddr *>(&session), sizeof session), 7);
    int32_t length = sizeof buffer;
    mgr::snmp_Receive_Data(buffer, &length);
    EXPECT_EQ(length, sender == agent ? 7 : 0);
  }
  // A datagram longer than the buffer is cut by the system.
  ASSERT_EQ(sendto(agent, "0123456789", 10, 0, reinterpret_cast<sockaddr *>(&session), sizeof session), 10);
  // The length goes in as the buffer's capacity and comes back as the bytes delivered. Of the ten
  // sent, four arrive and the rest are gone, as is usual for datagrams.
  int32_t length = 4;
  mgr::snmp_Receive_Data(buffer, &length);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::memcmp(buffer, "0123", 4), 0);
  // A failed receive reports -1.
  const int saved = fd;
  // No descriptor has this number, so the receive itself fails. The result is -1, distinct from
  // the 0 of an ignored datagram.
  fd = 1'000'000;
  length = sizeof buffer;
  mgr::snmp_Receive_Data(buffer, &length);
  EXPECT_EQ(length, -1);
  fd = saved;
  // Null arguments.
  mgr::snmp_Receive_Data(nullptr, &length);
  mgr::snmp_Receive_Data(buffer, nullptr);
  mgr::snmp_Receive_Trap(nullptr, &length);
  mgr::snmp_Receive_Trap(buffer, nullptr);
  EXPECT_EQ(mgr::snmp_xread_trap_fd(nullptr, 4), -1);
  // Five events for the five null arguments: the ignored datagram, the cut one and the failed
  // receive log nothing.
  EXPECT_EQ(TakeEvents(),
            (Events{E(3, "libveskmon:snmp_Receive_Data:SNMP internal library error"),
                    E(3, "libveskmon:snmp_Receive_Data:SNMP internal library error"),
                    E(3, "libveskmon:snmp_Receive_Trap:SNMP internal library error"),
                    E(3, "libveskmon:snmp_Receive_Trap:SNMP internal library error"),
                    E(3, "libveskmon:snmp_xread:SNMP internal library error")}));
  EXPECT_EQ(snmp_errno, 8);
  close(agent);
  close(stranger);
}

// Bytes of n counting from 0, for messages whose bytes can be checked.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Steps of 7, kept to one byte: 0, 7, 14, and index 37 gives 259, stored as 3. Any 256 bytes in
  // a row are all different, so a message shifted by a few places does not compare equal.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

class TrapRecordTest : public SessionTest {
 protected:
  void SetUp() override { Open(); }

  // Read reads one record with the capacity given.
  std::vector<std::uint8_t> Read(int32_t capacity = mgr::kBufferSize) {
    // The buffer has its full size whatever the capacity given. The filling makes bytes that were
    // counted as delivered but not written visible in the comparison.
    std::vector<std::uint8_t> buffer(mgr::kBufferSize, 0xEE);
    int32_t length = capacity;
    mgr::snmp_Receive_Trap(buffer.data(), &length);
    EXPECT_GE(length, 0);
    // The check above records a failure but goes on, and a negative length turned into an unsigned
    // size would be enormous.
    buffer.resize(static_cast<std::size_t>(std::max(length, 0)));
    return buffer;
  }

  // ExpectInStep checks that the next record is read whole.
  void ExpectInStep() {
    // Records follow each other on the stream without a separator. A byte left over from the one
    // before would be taken for this one's header, and the comparison would fail.
    WriteAllBytes(trap_server_, TrapRecord({1, 2, 3}));
    EXPECT_EQ(Read(), (std::vector<std::uint8_t>{1, 2, 3}));
  }

  std::string ReadFailed(const char *field) {
    return std::string("libveskmon:snmp_Receive_Trap:") + field + " read failed";
  }
};

TEST_F(TrapRecordTest, RecordsAndTheirLengths) {
  // This has to be longer than kBufferSize, because one row expects the first kBufferSize bytes of
  // it. The surplus must still be read off the channel, or the next record would begin in the
  // middle of this one.
  const auto big = Counting(10000);
  const struct Case {
    const char *name;
    // The bytes put on the channel. In the row with -5 only the length field says so and no
    // message follows, so the reader must not wait for one.
    std::vector<std::uint8_t> record;
    int32_t capacity;
    std::vector<std::uint8_t> delivered;
    Events events;
  } cases[] = {
      {"a message", TrapRecord({9, 8, 7}), mgr::kBufferSize, {9, 8, 7}, {}},
      {"no bytes", TrapRecord({}), mgr::kBufferSize, {}, {E(3, ReadFailed("data"))}},
      {"a negative length", TrapRecord({}, -5), mgr::kBufferSize, {}, {E(3, ReadFailed("data"))}},
      {"more than the buffer holds", TrapRecord(big), mgr::kBufferSize,
       {big.begin(), big.begin() + mgr::kBufferSize}, {}},
      {"more than a small capacity", TrapRecord(Counting(10)), 4, Counting(4), {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteAllBytes(trap_server_, c.record);
    EXPECT_EQ(Read(c.capacity), c.delivered);
    EXPECT_EQ(TakeEvents(), c.events);
    ExpectInStep();
  }
}

TEST_F(TrapRecordTest, ARecordSplitAcrossWritesIsReadWhole) {
  const auto record = TrapRecord(Counting(300));
  // Split inside every field: address, port, length and message.
  const std::vector<std::size_t> cuts = {2, 5, 8, 100};
  std::thread daemon([&] {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      // The record is 310 bytes, ten of header and 300 of message. The pieces are bytes 0 to 1, 2
      // to 4, 5 to 7 and 8 to 99, and the rest follows after the loop.
      WriteAllBytes(trap_server_, {record.begin() + from, record.begin() + cut});
      from = cut;
      // The pause lets the reader run out of bytes in the middle of a field. All four together are
      // well under the 1000 ms after which a record counts as unfinished.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WriteAllBytes(trap_server_, {record.begin() + from, record.end()});
  });
  EXPECT_EQ(Read(), Counting(300));
  daemon.join();
  EXPECT_EQ(TakeEvents(), Events{});
  ExpectInStep();
}

TEST_F(TrapRecordTest, AnEndOfStreamConnectsTheChannelAnew) {
  // The header is four bytes of address, two of port and four of length. The rows stop after 0, 2,
  // 5, 7 and 13 bytes, and the field named is the one the stop falls in. In the last row the
  // length promises 100 bytes and three come.
  const struct Case {
    const char *name;
    std::vector<std::uint8_t> sent;  // before the daemon closes its end
    const char *field;               // whose read fails
  } cases[] = {
      {"between records", {}, "addr"},
      {"inside the address", {127, 0}, "addr"},
      {"inside the port", {127, 0, 0, 1, 0}, "port"},
      {"inside the length", {127, 0, 0, 1, 0, 0xA2, 5}, "len"},
      {"inside the message", {127, 0, 0, 1, 0, 0xA2, 100, 0, 0, 0, 1, 2, 3}, "data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteAllBytes(trap_server_, c.sent);
    close(trap_server_);
    // Noted before the read, because the event names the descriptor that failed and the
    // reconnection sets trap_fd anew.
    const int old_fd = mgr::trap_fd;
    EXPECT_EQ(Read(), std::vector<std::uint8_t>{}) << "never stale bytes";
    EXPECT_EQ(TakeEvents(), (Events{E(3, "read trap_fd " + std::to_string(old_fd) +
                                             " failed; returned 0; end of stream"),
                                    E(3, ReadFailed(c.field))}));
    ASSERT_NE(mgr::trap_fd, -1) << "connected anew";
    // The reader has connected again by itself. The daemon's end of that new connection is needed
    // for the next record and the next row.
    trap_server_ = listener_->Accept();
    ASSERT_GE(trap_server_, 0);
    ExpectInStep();
  }
}

TEST_F(TrapRecordTest, AMessageCutShortAfterTheBufferIsReportedEmpty) {
  auto record = TrapRecord(Counting(10000));
  // The header and 9500 of the 10000 bytes remain, so the buffer is filled and the stream ends
  // while the surplus is being read. A full buffer is not enough: the message counts as lost.
  record.resize(record.size() - 500);
  WriteAllBytes(trap_server_, record);
  close(trap_server_);
  const int old_fd = mgr::trap_fd;
  EXPECT_EQ(Read(), std::vector<std::uint8_t>{});
  EXPECT_EQ(TakeEvents(),
            (Events{E(3, "read trap_fd " + std::to_string(old_fd) + " failed; returned 0; end of stream"),
                    E(3, "libveskmon:snmp_Receive_Trap:more data read failed")}));
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  ExpectInStep();
}

TEST_F(TrapRecordTest, AResetConnectsTheChannelAnew) {
  // Unread bytes at the daemon's end make its close a reset.
  ASSERT_EQ(write(mgr::trap_fd, "x", 1), 1);
  close(trap_server_);
  const int old_fd = mgr::trap_fd;
  EXPECT_EQ(Read(), std::vector<std::uint8_t>{});
  EXPECT_EQ(TakeEvents(), (Events{E(3, "read trap_fd " + std::to_string(old_fd) +
                                           " failed; returned -1; errno Connection reset by peer"),
                                  E(3, ReadFailed("addr"))}));
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  ExpectInStep();
}

// When the channel is connected to.
std::vector<std::int64_t> connects_at;
// Notes the time of every try, failed or not, and passes it on to the real connect.
int CountConnect(int s, const sockaddr *address, socklen_t length) {
  connects_at.push_back(clock::now_ms());
  return connect(s, address, length);
}

// Passes of the wait for input (each a second of logical time) until the
// clock reads until_ms.
// clock reads until_ms; nothing arrives meanwhile, so no real time is
// spent waiting.
void WaitUntil(std::int64_t until_ms) {
  // Each poll moves the logical clock on by its time-out and reports nothing ready. That movement
  // is what ends the loop below, so the logical clock has to be enabled beforehand.
  clock::fake::on_poll([](int timeout_ms) {
    clock::fake::advance(timeout_ms);
    return 0;
  });
  while (clock::now_ms() < until_ms) mgr::snmp_Receive();
  // Later reads need the real poll again, or they would never see their input.
  clock::fake::on_poll(nullptr);
}

Event Lost(const std::string &path, int in_s) {
  return E(3, "snmp_xread: trap channel lost; trying " + path + " again in " +
                  std::to_string(in_s) + " s, pauses doubling up to 30 s");
}

// The daemon gone at the reconnection: the channel is lost, and the
// library's waits try it again quietly, a second after the loss and then
// twice as long each time, up to 30 s; once the daemon listens again, the
// next try connects, with its event, and traps come through.
TEST_F(TrapRecordTest, WithTheDaemonGoneTheChannelIsTriedAgainWithBackOff) {
  clock::fake::enable();
  // With the listener gone, the reconnection that Read makes at once fails too, and the channel
  // becomes a lost one.
  listener_->Stop();
  close(trap_server_);
  trap_server_ = -1;
  const int old_fd = mgr::trap_fd;
  // Installed only now, so that the connection made by Open is not among the tries.
  mgr::sys.connect = CountConnect;
  connects_at.clear();
  EXPECT_EQ(Read(), std::vector<std::uint8_t>{});
  EXPECT_EQ(TakeEvents(),
            (Events{E(3, "read trap_fd " + std::to_string(old_fd) + " failed; returned 0; end of stream"),
                    E(3, "libveskmon:snmp_initTrapIO:connect:" + trap_path_ + ":No such file or directory"),
                    E(3, "Is draxl running or does " + trap_path_ + " exist?"),
                    Lost(trap_path_, 1), E(3, ReadFailed("addr"))}));
  EXPECT_EQ(mgr::trap_fd, -1);
  EXPECT_EQ(snmp_errno, 15);
  const std::int64_t lost = clock::now_ms();
  // The pauses are 1, 2, 4, 8 and 16 s, then 30 instead of 32, and 30 from there on. Added up they
  // give the times below; the next try would be at 151 s, just past this wait.
  WaitUntil(lost + 150'000);
  std::vector<std::int64_t> tries;
  for (std::int64_t at : connects_at) tries.push_back(at - lost);
  // The reconnection at once, then the retries.
  EXPECT_EQ(tries, (std::vector<std::int64_t>{0, 1000, 3000, 7000, 15000, 31000, 61000, 91000,
                                              121000}));
  EXPECT_EQ(TakeEvents(), Events{}) << "the retries are quiet";
  EXPECT_EQ(mgr::trap_fd, -1);

  // The daemon back: the next retry (at 151 s) connects, on the number the
  // channel had.
  listener_ = std::make_unique<TrapListener>(trap_path_);
  WaitUntil(lost + 152'000);
  EXPECT_EQ(connects_at.back() - lost, 151000);
  EXPECT_EQ(mgr::trap_fd, old_fd);
  EXPECT_EQ(TakeEvents(),
            (Events{{6, "snmpmgr", "snmp_retryTrapIO: trap channel to " + trap_path_ + " connected again"}}));
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  ExpectInStep();
  mgr::sys = mgr::kRealSys;
}

// A channel closed on purpose stays closed: no try, however long the
// waits go on; a lost one after it is tried again from the start.
TEST_F(TrapRecordTest, AChannelClosedOnPurposeIsNotTriedAgain) {
  clock::fake::enable();
  listener_->Stop();
  close(trap_server_);
  trap_server_ = -1;
  // The failed read loses the channel, which by itself would start the retries; the close below
  // has to call them off.
  EXPECT_EQ(Read(), std::vector<std::uint8_t>{});
  ASSERT_EQ(mgr::trap_fd, -1);
  ASSERT_EQ(Snmp_Ioctl(SNMP_CLOSE_TRAP), 0);
  TakeEvents();
  mgr::sys.connect = CountConnect;
  connects_at.clear();
  // The daemon listens again, so a try would succeed and show in trap_fd as well as in the list.
  listener_ = std::make_unique<TrapListener>(trap_path_);
  // Long enough for seven retries of a lost channel, at 1, 3, 7, 15, 31, 61 and 91 s.
  WaitUntil(clock::now_ms() + 100'000);
  EXPECT_TRUE(connects_at.empty());
  EXPECT_EQ(mgr::trap_fd, -1);
  EXPECT_EQ(TakeEvents(), Events{});
  mgr::sys = mgr::kRealSys;
}

TEST_F(TrapRecordTest, ARecordLeftUnfinishedConnectsTheChannelAnew) {
  clock::fake::enable();
  // The address and the port are complete and the length is missing. The daemon's end stays open,
  // so no end of stream comes and only the time limit can end the read.
  WriteAllBytes(trap_server_, {127, 0, 0, 1, 0, 0xA2});
  const int old_fd = mgr::trap_fd;
  EXPECT_EQ(Read(), std::vector<std::uint8_t>{});
  EXPECT_EQ(TakeEvents(), (Events{E(3, "read trap_fd " + std::to_string(old_fd) +
                                           " failed; record unfinished after 1000 ms"),
                                  E(3, ReadFailed("len"))}));
  // The logical clock starts at 1,000,000 ms, so what is left after the subtraction is the time
  // the read waited.
  EXPECT_EQ(clock::now_ms() - 1'000'000, 1000) << "one second of waiting, in logical time";
  close(trap_server_);
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  ExpectInStep();
}

std::vector<int> burst_traps;
int burst_writer = -1;
int burst_signals = -1;
int burst_signals_seen = 0;
// Runs inside snmp_Receive. The first call writes a fourth record and counts the signals raised by
// that write; later calls only note their trap, so the burst does not feed itself. The trap is the
// handler's to free, after its number has been read.
void BurstHandler(SnmpPdu *pdu) {
  burst_traps.push_back(pdu->specific_trap);
  Snmp_FreeSnmpPdu(pdu);
  if (burst_traps.size() != 1) return;
  // A record arriving while the burst is delivered.
  const int before = mgr::input_signals.load();
  WriteAllBytes(burst_writer, TrapRecord(TrapMessage(6, 4, "1.3.6.1", 4)));
  // Kept so that the test can tell a signal raised after the burst from one raised during it.
  burst_signals_seen = mgr::input_signals.load();
  burst_signals = burst_signals_seen - before;
}

// While a wait delivers a burst, the records still arriving raise no
// signal (there is no wait to cut short); the signal is raised for them
// once the burst is over, and the next wait looks at the channel first and
// delivers them.
TEST_F(TrapRecordTest, RecordsArrivingDuringABurstRaiseNoSignal) {
  burst_traps.clear();
  burst_writer = trap_server_;
  burst_signals = -1;
  ASSERT_EQ(Snmp_SetTrapHandler(BurstHandler), 0);
  std::vector<std::uint8_t> burst;
  for (int n = 1; n <= 3; ++n) {
    const auto r = TrapRecord(TrapMessage(6, n, "1.3.6.1", n));
    burst.insert(burst.end(), r.begin(), r.end());
  }
  // One write for all three, so that they are on the channel before the wait begins and a single
  // snmp_Receive delivers them.
  WriteAllBytes(trap_server_, burst);
  mgr::snmp_Receive();
  EXPECT_EQ(burst_traps, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(burst_signals, 0);
  EXPECT_EQ(mgr::input_signals.load() - burst_signals_seen, 1) << "raised after the burst";
  mgr::snmp_Receive();
  EXPECT_EQ(burst_traps, (std::vector<int>{1, 2, 3, 4}));
  // The signal is back: a record now raises it.
  const int before = mgr::input_signals.load();
  ExpectInStep();
  EXPECT_GT(mgr::input_signals.load(), before);
  const Event delivered{7, "snmpmgr", "snmp_Process_Data, trap, packetLen=53"};
  // Four events for the four traps handled. The record read directly by ExpectInStep adds none.
  EXPECT_EQ(TakeEvents(), Events(4, delivered));
}

// Has nothing to do: only its address matters, as a handler that is neither the default nor
// "ignore".
void Pipe(int) {}

TEST_F(TrapRecordTest, SigpipeIsIgnoredAroundTheReadOnly) {
  signal(SIGPIPE, Pipe);
  // The read has to put back the handler it found. If it left SIGPIPE ignored, the action looked
  // up below would be SIG_IGN.
  ExpectInStep();
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, Pipe);
  // The signal's action belongs to the whole process, so it is reset for the tests that follow.
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace vesk::test
