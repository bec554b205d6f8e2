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
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// DoorServer listens at a path in a fresh directory and answers each of
// the next connections with reply (or closes without a reply when reply is
// empty).
class DoorServer {
 public:
  DoorServer() {
    char pattern[] = "/tmp/vesk-door-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/snmpd_door";
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~DoorServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  const std::string &path() const { return path_; }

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

  std::string dir_, path_;
  int listener_ = -1;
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

}  // namespace
