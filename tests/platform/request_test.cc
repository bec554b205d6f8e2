// The message constructor, the sender, the millisecond wait and the file
// names.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "orv.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "veskmon.h"

namespace vesk::test {
namespace {

// The community passes through three cases: an ordinary name, an empty string, which is accepted
// with length 0, and a string of exactly OCTET_STRING_MAX_LENGTH bytes. None of them may log
// anything.
TEST(MakeV1Message, VersionZeroAndItsOwnCopyOfTheCommunity) {
  char community[] = "harvel";
  Authentication *auth = MakeV1Message(community);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->version, 0u);
  ASSERT_NE(auth->community, nullptr);
  // The string is built from pointer and length, so the check does not depend on a terminating NUL
  // after the octets.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(auth->community->octet_ptr),
                        static_cast<std::size_t>(auth->community->length)),
            "harvel");
  EXPECT_EQ(auth->packlet, nullptr);
  // Overwriting the caller's array after the call tells a copy from a kept pointer: a message that
  // still pointed at it would now begin with 'X'.
  community[0] = 'X';
  EXPECT_EQ(auth->community->octet_ptr[0], 'h');
  FreeAuthentication(auth);

  auth = MakeV1Message("");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->community->length, 0);
  FreeAuthentication(auth);
  const std::string longest(OCTET_STRING_MAX_LENGTH, 'c');
  auth = MakeV1Message(longest.c_str());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->community->length, OCTET_STRING_MAX_LENGTH);
  FreeAuthentication(auth);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(MakeV1Message, RefusesANullOrTooLongCommunity) {
  // errno is cleared before each call so that a value left by an earlier one cannot satisfy the
  // check.
  errno = 0;
  EXPECT_EQ(MakeV1Message(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // One byte over the length the previous test accepts, so the two tests together fix the limit on
  // both sides.
  const std::string too_long(OCTET_STRING_MAX_LENGTH + 1, 'c');
  errno = 0;
  EXPECT_EQ(MakeV1Message(too_long.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(),
            (Events{{4, "orv_request", "MakeV1Message: null community\n"},
                    {4, "orv_request", "MakeV1Message: community longer than 8192 bytes\n"}}));
}

TEST(MakeV1Message, FailedAllocationsLeaveNothing) {
  // The expected events name three allocations: the octet string, its bytes, then the message
  // itself. Each failure has a single log line of its own.
  ForEachAllocationFailure([] { return MakeV1Message("harvel"); }, FreeAuthentication,
                           {{{3, "make_lib", "MakeOctetString, os_ptr malloc: " + kNoMemory + "\n"}},
                            {{3, "make_lib", "MakeOctetString, octet_ptr malloc " + kNoMemory + "\n"}},
                            {{3, "auth_lib", "MakeAuthentication, auth_ptr malloc\n"}}});
}

// A UDP socket on 127.0.0.1 and a free port, closed at the end.
struct Udp {
  // The member initialiser opens the socket before the constructor body runs, so bind can already
  // use fd.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  Udp() {
    address.sin_family = AF_INET;
    // The port stays 0 from the value initialisation, which makes the kernel choose a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    // Reads the chosen port back into address; without this step address would still hold port 0
    // and could not serve as a destination.
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
    timeval wait{5, 0};  // bounds every receive of the tests
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Udp() { ::close(fd); }
};

TEST(SendRequest, SendsThePackletAsOneDatagramToSin) {
  Udp agent;
  Udp manager;
  // SendRequest takes no address argument: the destination is the global Sin, which must be set
  // before the call.
  Sin = agent.address;
  Authentication *auth = MakeV1Message("harvel");
  ASSERT_NE(auth, nullptr);
  errno = 0;
  EXPECT_EQ(SendRequest(manager.fd, auth), -1) << "not built";
  EXPECT_EQ(errno, EINVAL);
  const std::vector<unsigned char> message = {0x30, 0x03, 0x02, 0x01, 0x00};
  auth->packlet = MakeOctetString(message.data(), static_cast<int32_t>(message.size()));
  // Success is reported as 1, not as the number of bytes sent, which is 5 here.
  ASSERT_EQ(SendRequest(manager.fd, auth), 1);
  unsigned char got[64];
  sockaddr_in sender{};
  socklen_t size = sizeof sender;
  const ssize_t n = ::recvfrom(agent.fd, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&sender), &size);
  // A receive that times out returns -1; it is turned into an empty vector, so the comparison
  // fails without forming an invalid range.
  EXPECT_EQ(std::vector<unsigned char>(got, got + (n > 0 ? n : 0)), message);
  // The sender's port shows that the datagram left through the socket passed in.
  EXPECT_EQ(sender.sin_port, manager.address.sin_port);

  errno = 0;
  EXPECT_EQ(SendRequest(-1, auth), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(SendRequest(manager.fd, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  // A packlet of length 0 is refused with EINVAL, just like the missing packlet above.
  auth->packlet->length = 0;
  EXPECT_EQ(SendRequest(manager.fd, auth), -1);
  EXPECT_EQ(errno, EINVAL);
  FreeAuthentication(auth);
  // Sin is shared by the whole program, so it is cleared to keep this test's port from reaching
  // later tests.
  Sin = {};
  EXPECT_EQ(TakeEvents(), Events{});
}

struct FakeClock : testing::Test {
  void SetUp() override { clock::fake::enable(); }
  // The fake clock is switched off even after a failed check, so tests outside this fixture run on
  // real time.
  void TearDown() override { clock::fake::disable(); }
};

TEST_F(FakeClock, MilliSleepWaitsTheWholeTimeAcrossSignals) {
  const std::int64_t start = clock::now_ms();
  milliSleep(30000);
  EXPECT_EQ(clock::now_ms() - start, 30000);
  EXPECT_EQ(clock::fake::counts().sleeps, 1);

  // Two signals cut the wait, after 1000 and after 5000 more milliseconds:
  // it resumes with what is left each time (and the millisecond that the
  // deadline keeps for the clock's cut-down milliseconds).
  std::vector<std::int64_t> asked;
  // The first sleep asks for 30000 and is cut after 1000, leaving 29000 plus the extra
  // millisecond, 29001. That one is cut after 5000, leaving 24001, which runs in full: 1000 + 5000
  // + 24001 = 30001.
  clock::fake::on_sleep([&](std::int64_t ms) {
    asked.push_back(ms);
    if (asked.size() == 1) clock::fake::cut_next_sleep(1000);
    if (asked.size() == 2) clock::fake::cut_next_sleep(5000);
  });
  const std::int64_t before = clock::now_ms();
  milliSleep(30000);
  EXPECT_EQ(clock::now_ms() - before, 30001);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{30000, 29001, 24001}));
  // The total also includes the uncut sleep at the start of the test: 30000 + 30001.
  EXPECT_EQ(clock::fake::counts().slept_ms, 60001);
  // The callback holds a reference to the local vector asked, so it must be removed before the
  // test returns.
  clock::fake::on_sleep(nullptr);

  // The count keeps growing through the test, so it is compared with a snapshot: zero and negative
  // times must not start a sleep at all.
  const long sleeps = clock::fake::counts().sleeps;
  milliSleep(0);
  milliSleep(-5);
  EXPECT_EQ(clock::fake::counts().sleeps, sleeps);
  EXPECT_EQ(TakeEvents(), Events{});
}

// An empty handler is enough to interrupt the sleep; under the default action SIGUSR1 would end
// the process.
void nothing(int) {}

TEST(MilliSleep, ARealSignalDoesNotCutItShort) {
  struct sigaction action {}, old {};
  action.sa_handler = nothing;  // no SA_RESTART: the sleep sees EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  // Taken here because pthread_self inside the lambda would name the signalling thread instead of
  // the one that sleeps.
  const pthread_t sleeper = pthread_self();
  std::thread signaller([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(sleeper, SIGUSR1);
  });
  const auto start = std::chrono::steady_clock::now();
  milliSleep(150);
  const auto slept = std::chrono::steady_clock::now() - start;
  // The join comes before the old action is restored, so the signal cannot arrive when the handler
  // is already gone.
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST(InitUtilFileNames, FillsTheBuffersFromTheirDefaults) {
  EXPECT_EQ(InitUtilFileNames(), 0);
  EXPECT_STREQ(fn_party_file, "mgr.pty");
  EXPECT_STREQ(fn_acl_file, "acl.pty");
  EXPECT_STREQ(fn_view_file, "view.pty");
  EXPECT_STREQ(fn_context_file, "context.pty");
  EXPECT_STREQ(fn_snmpinfo_dat, "snmpinfo.dat");
  EXPECT_STREQ(fn_cluster_file, "mgr.cnf");
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(InitUtilFileNames, ADefaultThatDoesNotFitIsNotCut) {
  const char *const saved_acl = _fn_acl_file;
  const char *const saved_view = _fn_view_file;
  // With its terminating NUL this name fills the buffer exactly; the next one is a single
  // character too long.
  const std::string longest(VESKMON_FILE_NAME_SIZE - 1, 'a');
  const std::string too_long(VESKMON_FILE_NAME_SIZE, 'v');
  _fn_acl_file = longest.c_str();
  _fn_view_file = too_long.c_str();
  _fn_cluster_file = nullptr;
  // One bad default makes the result -1 but does not spoil the other names: the buffers of the two
  // bad ones end up empty, the rest hold their defaults.
  EXPECT_EQ(InitUtilFileNames(), -1);
  EXPECT_EQ(std::string(fn_acl_file), longest);
  EXPECT_STREQ(fn_view_file, "");
  EXPECT_STREQ(fn_cluster_file, "");
  EXPECT_STREQ(fn_snmpinfo_dat, "snmpinfo.dat");
  EXPECT_EQ(TakeEvents(),
            (Events{{3, "orv_request", "InitUtilFileNames: default of fn_view_file is too long\n"},
                    {3, "orv_request", "InitUtilFileNames: default of fn_cluster_file is null\n"}}));
  // The defaults must stop pointing into the local strings before these are destroyed.
  _fn_acl_file = saved_acl;
  _fn_view_file = saved_view;
  _fn_cluster_file = "mgr.cnf";
  // Running it again with the restored defaults replaces the test names left in the shared
  // buffers.
  EXPECT_EQ(InitUtilFileNames(), 0);
}

}  // namespace
}  // namespace vesk::test
