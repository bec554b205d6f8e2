#include "session_env.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/session.h"
#include "orv.h"
#include "support/log_capture.h"
#include "orv_snmp_internal.h"

namespace vesk::test {

namespace {

constexpr char kHost[] = "alpha";
constexpr char kType[] = "t1";

}  // namespace

SessionEnv::SessionEnv(std::uint16_t agent_port) {
  EXPECT_EQ(mkdir((dir() + "/snmp").c_str(), 0700), 0);
  EXPECT_EQ(symlink(VESKMON_MIB_FILE, (dir() + "/snmp/" + kType + ".dat").c_str()), 0);
  SetAgentPort(agent_port);

  const std::string trap_path = dir() + "/snmp/draxl";
  trap_listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, trap_path.c_str());
  EXPECT_EQ(bind(trap_listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(listen(trap_listener_, 16), 0);
  stop_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptTrapConnections(); });

  setenv("ORVETC", dir().c_str(), 1);
  setenv("TARQ_HOSTNAME", kHost, 1);
}

void ForgetSession() {
  using namespace vesk::mgr;
  while (init > 0) Snmp_Close();
  // What a closed session keeps until its next first opening.
  release_string(snmpInt.config.clusterName);
  release_string(snmpInt.config.trap_fifo_path);
  snmpInt = {};
  empty_queue();
  vesk::orv_snmp::testing::forget_state();
}

SessionEnv::~SessionEnv() {
  ForgetSession();
  unsetenv("ORVETC");
  unsetenv("TARQ_HOSTNAME");
  const std::uint64_t one = 1;
  EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  acceptor_.join();
  close(stop_);
  close(trap_listener_);
}

// The session closes its trap channel at once, or (the probe) after one
// request: the latest few connections are kept open, older ones closed.
void SessionEnv::AcceptTrapConnections() {
  constexpr std::size_t kKept = 4;
  std::deque<int> kept;
  for (;;) {
    pollfd watch[2] = {{trap_listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(watch, 2, -1) < 0 || watch[1].revents != 0) break;
    const int connection = accept4(trap_listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    kept.push_back(connection);
    if (kept.size() > kKept) {
      close(kept.front());
      kept.pop_front();
    }
  }
  for (int connection : kept) close(connection);
}

void SessionEnv::SetAgentPort(std::uint16_t port) {
  const std::string path = dir() + "/platform.conf";
  FILE *conf = std::fopen(path.c_str(), "w");
  ASSERT_NE(conf, nullptr);
  std::fprintf(conf, "agent-port * %u\ndomain %s %s\n", port, kHost, kType);
  std::fclose(conf);
}

namespace {

// The platform library keeps the loaded MIB description for the life of
// the process: loaded once before the first test, it keeps each test's
// count of live blocks balanced (a later load replaces it block for block).
class MibLoaded : public testing::Environment {
  void SetUp() override {
    if (NewMIBFromFile(VESKMON_MIB_FILE) != 0) ADD_FAILURE() << "MIB file not loaded";
    TakeEvents();
  }
};

const testing::Environment *const kMibLoaded = testing::AddGlobalTestEnvironment(new MibLoaded);

}  // namespace

namespace {

// trap_side tells whether d is the trap channel's listener or one of its
// accepted connections: both bear the channel's path as their own address.
bool trap_side(int d) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (getsockname(d, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX)
    return false;
  const std::string path(address.sun_path);
  const std::string tail = "/snmp/draxl";
  return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int DescriptorsBesideTrapChannel() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  const int own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int d = std::atoi(entry->d_name);
    if (d != own && !trap_side(d)) ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace vesk::test
