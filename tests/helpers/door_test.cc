// fo_send_trap and the door-call stand-in, against a door server run by the
// test itself, which records what it receives and answers as each case
// asks (the daemon vesk-doord is tested in doord_test.sh).

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "orv_door.h"
#include "support/log_capture.h"
#include "veskmon/helpers.h"

namespace {

using vesk::test::Event;
using vesk::test::Events;
using vesk::test::TakeEvents;

constexpr int kWaitMs = 5000;

int open_descriptors() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// What the server saw of one request.
struct Seen {
  std::vector<std::uint8_t> bytes;
  bool truncated = false;
  std::size_t control_bytes = 0;
  int descriptors_open = -1;  // in this process while the call was waiting
};

// DoorListener listens at a path in a fresh directory, with room for
// backlog connections in its queue, and removes both when it goes.
class DoorListener {
 public:
  explicit DoorListener(int backlog) {
    char pattern[] = "/tmp/vesk-door-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/snmpd_door";
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, backlog), 0);
  }
  ~DoorListener() {
    close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  DoorListener(const DoorListener &) = delete;
  DoorListener &operator=(const DoorListener &) = delete;

  const std::string &path() const { return path_; }

 protected:
  std::string dir_, path_;
  int listener_ = -1;
};

// DoorServer answers each of the next connections with reply (or closes
// without a reply when reply is empty).
class DoorServer : public DoorListener {
 public:
  DoorServer() : DoorListener(4) {}
  ~DoorServer() {
    if (thread_.joinable()) thread_.join();
  }

  // serve answers count connections in the background, each with reply.
  void serve(std::vector<std::uint8_t> reply, int count = 1) {
    thread_ = std::thread([this, reply, count] {
      for (int i = 0; i < count; ++i) answer(reply);
    });
  }
  // wait ends the background serving and returns what it saw.
  std::vector<Seen> wait() {
    thread_.join();
    return seen_;
  }

 private:
  void answer(const std::vector<std::uint8_t> &reply) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, kWaitMs) != 1) return;
    const int connection = accept(listener_, nullptr, nullptr);
    pollfd request{connection, POLLIN, 0};
    if (poll(&request, 1, kWaitMs) == 1) {
      Seen seen;
      std::uint8_t buffer[64];
      alignas(cmsghdr) char control[256];
      iovec io{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(connection, &message, MSG_TRUNC);
      if (n > 0) seen.bytes.assign(buffer, buffer + std::min<ssize_t>(n, sizeof buffer));
      seen.truncated = (message.msg_flags & MSG_TRUNC) != 0;
      seen.control_bytes = message.msg_controllen;
      seen.descriptors_open = open_descriptors();
      seen_.push_back(seen);
      if (!reply.empty()) send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(connection);
  }

  std::thread thread_;
  std::vector<Seen> seen_;
};

std::vector<std::uint8_t> words(std::int32_t first, std::int32_t second) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), &first, 4);
  std::memcpy(out.data() + 4, &second, 4);
  return out;
}

std::vector<std::uint8_t> host_bytes(std::int32_t code) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &code, 4);
  return out;
}

class DoorTest : public testing::Test {
 protected:
  void TearDown() override { unsetenv("VESK_DOOR_PATH"); }
};

Event error(const std::string &text) { return {3, "orv_snmp", text}; }

TEST_F(DoorTest, AnswersAndTheirResults) {
  struct Case {
    const char *what;
    std::vector<std::uint8_t> reply;  // empty: the server closes without one
    int result;
    Events events;
  } cases[] = {
      {"status 0", words(99, 0), 0, {}},
      {"status 7", words(99, 7), 7, {error("fo_send_trap: door returned error 7 ")}},
      {"status -1", words(99, -1), -1, {error("fo_send_trap: door returned error -1 ")}},
      {"a longer reply", {0, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}, 5,
       {error("fo_send_trap: door returned error 5 ")}},
      {"4-byte reply", {0, 0, 0, 0}, -1,
       {error("fo_send_trap: door reply of 4 bytes is too short")}},
      {"7-byte reply", {0, 0, 0, 0, 0, 0, 0}, -1,
       {error("fo_send_trap: door reply of 7 bytes is too short")}},
      {"no reply", {}, -1, {error("fo_send_trap: " + std::to_string(ECONNRESET))}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DoorServer server;
    setenv("VESK_DOOR_PATH", server.path().c_str(), 1);
    server.serve(c.reply);
    const int before = open_descriptors();
    EXPECT_EQ(fo_send_trap(3), c.result);
    EXPECT_EQ(TakeEvents(), c.events);
    const std::vector<Seen> seen = server.wait();
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes, host_bytes(3));
  }
}

TEST_F(DoorTest, RequestIsTheCodeInFourBytesWithoutDescriptors) {
  const std::int32_t codes[] = {0, 1, 7, -1, INT32_MIN, INT32_MAX, 0x01020304};
  DoorServer server;
  setenv("VESK_DOOR_PATH", server.path().c_str(), 1);
  server.serve(words(0, 0), sizeof codes / sizeof codes[0]);
  const int before = open_descriptors();
  for (std::int32_t code : codes) EXPECT_EQ(fo_send_trap(code), 0);
  const std::vector<Seen> seen = server.wait();
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_EQ(seen.size(), sizeof codes / sizeof codes[0]);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(seen[i].bytes, host_bytes(codes[i]));
    EXPECT_FALSE(seen[i].truncated);
    EXPECT_EQ(seen[i].control_bytes, 0u);
    // While the call waits: the caller's one door descriptor and the
    // server's end of the connection.
    EXPECT_EQ(seen[i].descriptors_open, before + 2);
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(DoorTest, NoServer) {
  char pattern[] = "/tmp/vesk-door-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string missing = dir + "/snmpd_door";
  // A socket file that nobody serves any more.
  const std::string stale = dir + "/stale";
  {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(s);
  }
  const std::string too_long = "/tmp/" + std::string(200, 'd');
  struct Case {
    std::string path;
    int error;
  } cases[] = {{missing, ENOENT}, {stale, ECONNREFUSED}, {too_long, ENAMETOOLONG}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    setenv("VESK_DOOR_PATH", c.path.c_str(), 1);
    const int before = open_descriptors();
    EXPECT_EQ(fo_send_trap(1), -1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(TakeEvents(), Events{error("fo_send_trap: Unable to open door " +
                                         std::to_string(c.error))});
  }
  unlink(stale.c_str());
  rmdir(dir.c_str());
}

TEST_F(DoorTest, DefaultPathWhenTheSettingIsUnsetOrEmpty) {
  // The agent's own door is not served on a test machine: the failed open
  // shows which path was tried only through its error, so check that an
  // empty setting behaves as none.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    if (value == nullptr)
      unsetenv("VESK_DOOR_PATH");
    else
      setenv("VESK_DOOR_PATH", value, 1);
    EXPECT_EQ(fo_send_trap(1), -1);
    EXPECT_EQ(TakeEvents(),
              Events{error("fo_send_trap: Unable to open door " + std::to_string(ENOENT))});
  }
}

// The reply memory: new mapped memory when no buffer is offered (or the one
// offered is too small), the caller's buffer when the reply fits it.
TEST_F(DoorTest, ReplyPlacement) {
  DoorServer server;
  server.serve(words(1, 2), 3);
  std::int32_t request = 42;
  char own[16];
  struct Case {
    char *rbuf;
    std::size_t rsize;
    bool mapped;
  } cases[] = {{nullptr, 0, true}, {own, 4, true}, {own, sizeof own, false}};
  for (const Case &c : cases) {
    const int d = orv_door_open(server.path().c_str());
    ASSERT_GE(d, 0);
    orv_door_arg_t arg{reinterpret_cast<char *>(&request), sizeof request, nullptr, 0, c.rbuf,
                       c.rsize};
    ASSERT_EQ(orv_door_call(d, &arg), 0);
    EXPECT_EQ(arg.rsize, 8u);
    std::int32_t second;
    std::memcpy(&second, arg.rbuf + 4, 4);
    EXPECT_EQ(second, 2);
    if (c.mapped) {
      EXPECT_NE(arg.rbuf, own);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arg.rbuf) % sysconf(_SC_PAGESIZE), 0u);
      EXPECT_EQ(munmap(arg.rbuf, arg.rsize), 0);
    } else {
      EXPECT_EQ(arg.rbuf, own);
    }
    close(d);
  }
  server.wait();
}

TEST_F(DoorTest, RefusedArguments) {
  std::int32_t request = 1;
  int descriptor = 0;
  struct Case {
    const char *what;
    orv_door_arg_t arg;
  } cases[] = {
      {"no bytes", {nullptr, 4, nullptr, 0, nullptr, 0}},
      {"size 0", {reinterpret_cast<char *>(&request), 0, nullptr, 0, nullptr, 0}},
      {"descriptors", {reinterpret_cast<char *>(&request), 4, &descriptor, 1, nullptr, 0}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(orv_door_call(-1, &c.arg), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(orv_door_call(-1, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(orv_door_open(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Every reply is unmapped: many calls leave the address space as it was,
// give or take what the test itself allocates.
TEST_F(DoorTest, RepliesAreUnmapped) {
  auto vm_kib = [] {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> value;
        break;
      }
    }
    return value;
  };
  constexpr int kCalls = 512;
  DoorServer server;
  setenv("VESK_DOOR_PATH", server.path().c_str(), 1);
  server.serve(words(0, 0), kCalls);
  fo_send_trap(0);  // the first call's one-time costs
  const long before = vm_kib();
  for (int i = 1; i < kCalls; ++i) ASSERT_EQ(fo_send_trap(i), 0);
  // A page kept a call would be 2 MiB by now.
  EXPECT_LT(vm_kib() - before, 512);
  server.wait();
}

// A door whose server never takes a connection: the first connections wait
// in its queue (their requests with them) and get no reply; once the queue
// is full, a connection cannot even be made.
class SilentDoor : public DoorListener {
 public:
  SilentDoor() : DoorListener(0) {}
  ~SilentDoor() {
    for (int fd : queued_) close(fd);
  }

  // drain takes the connections that wait in the queue, and drops them.
  void drain() {
    for (int fd : queued_) close(fd);
    queued_.clear();
    pollfd ready{listener_, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1) close(accept(listener_, nullptr, nullptr));
  }

  // fill takes every place left in the queue; false if it cannot tell.
  bool fill() {
    for (;;) {
      const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, path_.c_str());
      if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(s);
        return errno == EAGAIN;
      }
      queued_.push_back(s);
    }
  }

 private:
  std::vector<int> queued_;
};

class DoorTimeoutTest : public DoorTest {
 protected:
  void TearDown() override {
    vesk::clock::fake::disable();
    unsetenv("VESK_DOOR_TIMEOUT");
    DoorTest::TearDown();
  }
};

// The wait for the reply lasts VESK_DOOR_TIMEOUT seconds, at its full
// logical length on the fake clock; a value that is not a number of seconds
// is reported and the default used.
TEST_F(DoorTimeoutTest, WaitForTheReplyIsBoundedBySetting) {
  struct Case {
    const char *value;  // null: unset
    int seconds;
    bool refused;
  } cases[] = {
      {nullptr, 60, false}, {"", 60, false},    {"2", 2, false},     {"86400", 86400, false},
      {"0", 60, true},      {"-1", 60, true},   {"x", 60, true},     {"5s", 60, true},
      {" 5", 60, true},     {"+5", 60, true},   {"86401", 60, true},
      {"99999999999999999999", 60, true},
  };
  SilentDoor door;
  setenv("VESK_DOOR_PATH", door.path().c_str(), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr)
      unsetenv("VESK_DOOR_TIMEOUT");
    else
      setenv("VESK_DOOR_TIMEOUT", c.value, 1);
    door.drain();
    vesk::clock::fake::enable();
    const std::int64_t start = vesk::clock::now_ms();
    const int before = open_descriptors();
    EXPECT_EQ(fo_send_trap(1), -1);
    EXPECT_EQ(vesk::clock::now_ms() - start, c.seconds * 1000LL);
    EXPECT_EQ(open_descriptors(), before);
    vesk::clock::fake::disable();
    Events expected;
    if (c.refused)
      expected.push_back({4, "orv_snmp",
                          std::string("fo_send_trap: VESK_DOOR_TIMEOUT '") + c.value +
                              "' is not a number of seconds from 1 to 86400; 60 s used"});
    expected.push_back(error("fo_send_trap: door " + door.path() + " did not answer within " +
                             std::to_string(c.seconds) + " s"));
    EXPECT_EQ(TakeEvents(), expected);
  }
}

// A server whose queue of connections is full keeps the call from even
// connecting: that wait is bounded too (a real second).
TEST_F(DoorTimeoutTest, ConnectingIsBounded) {
  SilentDoor door;
  ASSERT_TRUE(door.fill());
  setenv("VESK_DOOR_PATH", door.path().c_str(), 1);
  setenv("VESK_DOOR_TIMEOUT", "1", 1);
  const int before = open_descriptors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fo_send_trap(1), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(TakeEvents(),
            Events{error("fo_send_trap: door " + door.path() + " did not answer within 1 s")});
}

// The bounded calls themselves: ETIMEDOUT, and a bound of 0 that does not
// wait.
TEST_F(DoorTimeoutTest, BoundedCallsFailWithTimedOut) {
  SilentDoor door;
  std::int32_t request = 1;
  const int d = orv_door_open_within(door.path().c_str(), 0);
  ASSERT_GE(d, 0) << std::strerror(errno);
  orv_door_arg_t arg{reinterpret_cast<char *>(&request), sizeof request, nullptr, 0, nullptr, 0};
  errno = 0;
  EXPECT_EQ(orv_door_call_within(d, &arg, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(arg.rbuf, nullptr);
  close(d);
  ASSERT_TRUE(door.fill());
  errno = 0;
  EXPECT_EQ(orv_door_open_within(door.path().c_str(), 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
}

}  // namespace
