// The system-call interposer itself: each call fails at the use asked for,
// with the error asked for and in the call's own way, and otherwise passes
// through unchanged; only the watched thread is touched; descriptors and
// mappings are recorded; and the resource counters see what is open.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "support/proc_stats.h"
#include "support/syscall_fault.h"

namespace vesk::test {
namespace {

using sysfault::Call;

// A UDP socket bound to a free port of 127.0.0.1, and a connected pair of
// stream sockets, for the calls that need a peer.
struct Peers {
  int udp = -1;
  sockaddr_in udp_addr{};
  int pair[2] = {-1, -1};
  Peers() {
    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    udp_addr.sin_family = AF_INET;
    udp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr *>(&udp_addr), sizeof udp_addr);
    socklen_t len = sizeof udp_addr;
    getsockname(udp, reinterpret_cast<sockaddr *>(&udp_addr), &len);
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  }
  ~Peers() {
    ::close(udp);
    ::close(pair[0]);
    ::close(pair[1]);
  }
};

// One use of each call that succeeds when nothing is injected; it returns
// whether the call failed, leaving errno as the call left it.
struct CallCase {
  Call call;
  int err;
  std::function<bool(Peers &)> use;
};

bool failed(int rc) { return rc == -1; }

// drain takes whatever a use left unread, so that the next use starts
// empty, and keeps errno as the use left it.
void drain(int fd) {
  const int saved = errno;
  char byte;
  while (::recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
  }
  errno = saved;
}

const CallCase kCases[] = {
    {Call::socket, EMFILE,
     [](Peers &) {
       const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
       if (fd >= 0) ::close(fd);
       return failed(fd);
     }},
    {Call::connect, ECONNREFUSED,
     [](Peers &p) {
       const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
       const int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&p.udp_addr), sizeof p.udp_addr);
       ::close(fd);
       return failed(rc);
     }},
    {Call::fcntl, EBADF, [](Peers &p) { return failed(::fcntl(p.udp, F_GETFL)); }},
    {Call::ioctl, ENOTTY,
     [](Peers &p) {
       int pending = 0;
       return failed(::ioctl(p.udp, FIONREAD, &pending));
     }},
    {Call::sigaction, EINVAL,
     [](Peers &) {
       struct sigaction old {};
       return failed(::sigaction(SIGPIPE, nullptr, &old));
     }},
    {Call::poll, EINTR,
     [](Peers &p) {
       pollfd one{p.udp, POLLIN, 0};
       return failed(::poll(&one, 1, 0));
     }},
    {Call::recvfrom, EAGAIN,
     [](Peers &p) {
       char byte = 'x';
       ::sendto(p.udp, &byte, 1, 0, reinterpret_cast<sockaddr *>(&p.udp_addr), sizeof p.udp_addr);
       sockaddr_in from{};
       socklen_t len = sizeof from;
       const ssize_t n =
           ::recvfrom(p.udp, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
       // Whatever was not taken is drained so the next case starts empty.
       drain(p.udp);
       return n == -1;
     }},
    {Call::read, ECONNRESET,
     [](Peers &p) {
       char byte = 'x';
       if (::write(p.pair[1], &byte, 1) != 1) return false;
       const ssize_t n = ::read(p.pair[0], &byte, 1);
       drain(p.pair[0]);
       return n == -1;
     }},
    {Call::sendto, ENOBUFS,
     [](Peers &p) {
       char byte = 'x';
       const ssize_t n = ::sendto(p.udp, &byte, 1, 0, reinterpret_cast<sockaddr *>(&p.udp_addr),
                                  sizeof p.udp_addr);
       drain(p.udp);
       return n == -1;
     }},
    {Call::send, EPIPE,
     [](Peers &p) {
       char byte = 'x';
       const ssize_t n = ::send(p.pair[1], &byte, 1, MSG_NOSIGNAL);
       drain(p.pair[0]);
       return n == -1;
     }},
    {Call::recv, ECONNRESET,
     [](Peers &p) {
       char byte = 'x';
       if (::write(p.pair[1], &byte, 1) != 1) return false;
       const ssize_t n = ::recv(p.pair[0], &byte, 1, 0);
       drain(p.pair[0]);
       return n == -1;
     }},
    {Call::gethostname, ENAMETOOLONG,
     [](Peers &) {
       char name[256];
       return failed(::gethostname(name, sizeof name));
     }},
    {Call::open, ENOENT,
     [](Peers &) {
       const int fd = ::open("/dev/null", O_RDONLY);
       if (fd >= 0) ::close(fd);
       return failed(fd);
     }},
    {Call::mmap, ENOMEM,
     [](Peers &) {
       void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       if (p != MAP_FAILED) ::munmap(p, 4096);
       return p == MAP_FAILED;
     }},
    {Call::munmap, EINVAL,
     [](Peers &) {
       void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       const int rc = ::munmap(p, 4096);
       // A mapping whose unmapping was failed is released past the
       // interposer.
       if (rc != 0) {
         const int saved = errno;
         ::syscall(SYS_munmap, p, 4096);
         errno = saved;
       }
       return failed(rc);
     }},
    {Call::close, EINTR,
     [](Peers &) {
       const int fd = ::open("/dev/null", O_RDONLY);
       return failed(::close(fd));
     }},
};

class EachCall : public testing::TestWithParam<CallCase> {};

// The nth use fails with the error asked for; the others, before and
// after, succeed; every use is counted.
TEST_P(EachCall, FailsAtTheUseAskedForAndOnlyThere) {
  const CallCase &c = GetParam();
  Peers peers;
  sysfault::Watch watch;
  const long before = sysfault::calls(c.call);
  EXPECT_FALSE(c.use(peers)) << "untouched use failed: " << std::strerror(errno);
  const long per_use = sysfault::calls(c.call) - before;
  ASSERT_GE(per_use, 1);

  for (long nth = 1; nth <= 3; ++nth) {
    SCOPED_TRACE(testing::Message() << "use " << nth);
    sysfault::fail_nth(c.call, nth * per_use - (per_use - 1), c.err);
    for (long i = 1; i < nth; ++i) EXPECT_FALSE(c.use(peers));
    EXPECT_FALSE(sysfault::fired(c.call));
    errno = 0;
    EXPECT_TRUE(c.use(peers));
    EXPECT_EQ(errno, c.err);
    EXPECT_TRUE(sysfault::fired(c.call));
    EXPECT_FALSE(c.use(peers)) << "a one-off failure repeated";
  }
}

TEST_P(EachCall, PersistentFailureKeepsFailingUntilDisarmed) {
  const CallCase &c = GetParam();
  Peers peers;
  sysfault::Watch watch;
  sysfault::fail_nth(c.call, 1, c.err, /*persistent=*/true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.use(peers));
  sysfault::disarm(c.call);
  EXPECT_FALSE(c.use(peers));
}

// Another thread's uses are neither failed nor counted: fixtures run
// their peers on threads of their own while the test thread is armed.
TEST_P(EachCall, OtherThreadsPassThroughUncounted) {
  const CallCase &c = GetParam();
  Peers peers;
  sysfault::Watch watch;
  sysfault::fail_nth(c.call, 1, c.err, /*persistent=*/true);
  bool other_failed = true;
  std::thread([&] { other_failed = c.use(peers); }).join();
  EXPECT_FALSE(other_failed);
  EXPECT_EQ(sysfault::calls(c.call), 0);
  EXPECT_FALSE(sysfault::fired(c.call));
}

INSTANTIATE_TEST_SUITE_P(Calls, EachCall, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CallCase> &info) {
                           return std::string(sysfault::name(info.param.call));
                         });

TEST(SyscallFault, UnwatchedThreadIsNeverTouched) {
  sysfault::fail_nth(Call::socket, 1, EMFILE, /*persistent=*/true);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  ::close(fd);
  sysfault::disarm();
  EXPECT_FALSE(sysfault::fired());
}

// gethostbyname_r reports through its result, its result pointer and
// h_errno, not through -1.
TEST(SyscallFault, ResolverFailsInItsOwnWay) {
  struct Row {
    int err;
    int h_err;
  };
  for (const Row row : {Row{ENOENT, HOST_NOT_FOUND}, Row{EAGAIN, TRY_AGAIN}}) {
    sysfault::Watch watch;
    sysfault::fail_nth(Call::gethostbyname_r, 1, row.err);
    hostent host{};
    hostent *result = &host;
    char work[256];
    int h_err = 0;
    EXPECT_EQ(gethostbyname_r("localhost", &host, work, sizeof work, &result, &h_err), row.err);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(h_err, row.h_err);
    EXPECT_EQ(sysfault::calls(Call::gethostbyname_r), 1);
  }
}

// The optional arguments of fcntl and open reach the system intact.
TEST(SyscallFault, VariadicArgumentsPassThrough) {
  sysfault::Watch watch;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int flags = ::fcntl(pair[0], F_GETFL);
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, flags | O_NONBLOCK), 0);
  EXPECT_NE(::fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sysfault::calls(Call::fcntl), 3);
  ::close(pair[0]);
  ::close(pair[1]);

  char path[] = "/tmp/syscall_fault_XXXXXX";
  const int dir_fd = mkstemp(path);
  ASSERT_GE(dir_fd, 0);
  ::close(dir_fd);
  ::unlink(path);
  const mode_t old_mask = umask(0);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0640);
  umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::close(fd);
  ::unlink(path);
}

// The descriptor record holds what the watched thread opened and nobody
// closed; an injected close failure still releases the descriptor, as
// Linux does.
TEST(SyscallFault, DescriptorRecord) {
  sysfault::Watch watch;
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int b = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(sysfault::open_descriptor_list(), (std::vector<int>{std::min(a, b), std::max(a, b)}));
  sysfault::fail_nth(Call::socket, 1, EMFILE);
  EXPECT_EQ(::socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(sysfault::open_descriptors(), 2);
  ::close(a);
  EXPECT_EQ(sysfault::open_descriptor_list(), std::vector<int>{b});
  sysfault::fail_nth(Call::close, 1, EIO);
  EXPECT_EQ(::close(b), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::fcntl(b, F_GETFD), -1) << "the failed close left the descriptor open";
  EXPECT_EQ(sysfault::open_descriptors(), 0);

  void *p = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_EQ(sysfault::live_mappings(), 1);
  ::munmap(p, 8192);
  EXPECT_EQ(sysfault::live_mappings(), 0);
}

// A sweep visits every use of the call by the operation, once untouched
// first, and sees each run's own records.
TEST(SyscallFault, SweepVisitsEveryUse) {
  std::vector<long> visited;
  std::vector<long> left_open;
  int fds[3];
  const long uses = sysfault::ForEachSyscallFailure(
      Call::socket, EMFILE, [] {},
      [&] {
        for (int &fd : fds) fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::close(fds[0]);
      },
      [&](const sysfault::Step *step) {
        visited.push_back(step == nullptr ? 0 : step->nth);
        left_open.push_back(sysfault::open_descriptors());
        if (step != nullptr) {
          EXPECT_EQ(fds[step->nth - 1], -1);
        }
      },
      [&] {
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      });
  EXPECT_EQ(uses, 3);
  EXPECT_EQ(visited, (std::vector<long>{0, 1, 2, 3}));
  // The first socket is closed by the operation unless it failed.
  EXPECT_EQ(left_open, (std::vector<long>{2, 2, 1, 1}));
}

// An action runs once, on the watched thread, just before the use asked
// for, and that use then sees what the action did.
TEST(SyscallFault, ActionBeforeTheNthUse) {
  sysfault::Watch watch;
  std::vector<long> seen;
  sysfault::before_nth(Call::socket, 2, [&] { seen.push_back(sysfault::calls(Call::socket)); });
  for (int i = 0; i < 3; ++i) ::close(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(seen, std::vector<long>{2});
  // The action's own calls are not counted, and it may fail the use it
  // precedes.
  const long before = sysfault::calls(Call::socket);
  sysfault::before_nth(Call::socket, 1, [] { ::close(::socket(AF_INET, SOCK_DGRAM, 0)); });
  ::close(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(sysfault::calls(Call::socket), before + 1);
  sysfault::before_nth(Call::socket, 1, [] { sysfault::fail_nth(Call::socket, 1, EMFILE); });
  EXPECT_EQ(::socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(errno, EMFILE);
}

TEST(ProcStats, SeeDescriptorsAndMemory) {
  const long before = OpenDescriptorCount();
  int pair[2];
  ASSERT_EQ(pipe(pair), 0);
  EXPECT_EQ(OpenDescriptorCount(), before + 2);
  EXPECT_EQ(DescribeDescriptor(pair[0]).rfind("pipe:", 0), 0u) << DescribeDescriptor(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_GT(ResidentKb(), 0);
}

}  // namespace
}  // namespace vesk::test
