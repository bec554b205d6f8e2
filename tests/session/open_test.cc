// Opening and closing the session: the configuration and its defaults, the
// count of users, every failure of the open with its events, the working
// mode, the trap handler and the direct receive.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/alloc.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "orv.h"
#include "session_fixture.h"
#include "support/alloc_fault.h"
#include "vesk.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

// Builds an event whose source is "snmpmgr", the session's own. Events from other sources, such as
// "orv_conf", are written out in full where they are expected. Events are compared whole, so the
// level and the exact text count, down to a trailing newline that some messages have and others
// lack.
Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

// The six debug events of a successful resolution.
Events Resolved(const std::string &mib, const std::string &host, const std::string &trap_path,
                int port, int time_out) {
  // The order is part of the expectation, since the lists are compared element by element. The
  // cluster name is expected as asterisks whatever its value, so it never shows in the events. The
  // time-out must stay last: TheTimeOutIsAtLeastSixtySeconds looks only at the final event.
  return {E(7, "Snmp_Open: MIBfname = " + mib + "\n"),
          E(7, "Snmp_Open: clusterName = ********\n"),
          E(7, "Snmp_Open: host = " + host + "\n"),
          E(7, "Snmp_Open: trap_fifo_path = " + trap_path + "\n"),
          E(7, "Snmp_Open: port = " + std::to_string(port) + "\n"),
          E(7, "Snmp_Open: timeOut = " + std::to_string(time_out) + "\n")};
}

// Takes the first list by value and appends to that copy, so the caller's list stays as it was. It
// joins the six resolution events with those of a failure that comes after them.
Events Plus(Events a, const Events &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A directory path of exactly length characters inside base.
std::string LongDirectory(const TempDir &base, std::size_t length) {
  std::string path = base.path();
  while (path.size() < length) {
    // Each directory name is kept near 200 characters because common file systems refuse names
    // above 255. The 1 taken off is the slash added next. From a base of 20 characters to a length
    // of 1015, four rounds add 201 each, giving 824, and the last adds a slash and 190 letters.
    // The base must not be longer than the length asked for, or the resize below would cut into
    // it.
    const std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    path += '/';
    path.append(part == 0 ? 1 : part, 'd');
  }
  path.resize(length);
  // When the path is one character short, the loop adds a slash and one letter, and the resize
  // cuts the letter off again. The slash left at the end would not count as part of a directory
  // name, so a letter takes its place and the length stays exact.
  if (path.back() == '/') path.back() = 'e';
  std::filesystem::create_directories(path);
  return path;
}

// Adds two ways to check an opening that fails: one makes a chosen allocation fail, the other
// passes a configuration or environment that cannot work. Both compare the number of open
// descriptors with a count taken earlier, so anything a test opens for itself has to be open
// before that count.
class OpenTest : public SessionTest {
 protected:
  // One opening with allocation n (counted from the call) failing: its
  // result, whether the failure was reached, the blocks live before it and
  // its events.
  struct FailingOpen {
    int result;
    bool fired;
    long live_before;
    Events events;
  };
  // The live count is read and old events are dropped before the failure is armed, so that n = 0
  // means the first allocation made by Snmp_Open itself. The descriptors a successful call returns
  // are not passed on; the caller then has to close the session.
  FailingOpen OpenFailingNth(SnmpConfig *config, long n) {
    listener_->Drain();
    const long live_before = seam::live();
    TakeEvents();
    seam::fail_nth_from_now(n);
    int fds[2];
    const int result = Snmp_Open(config, fds);
    // Whether the failure was reached is read before disarming, and the events are collected only
    // afterwards, so that collecting them runs with no failure armed.
    const bool fired = seam::fired();
    seam::disarm();
    return {result, fired, live_before, TakeEvents()};
  }
  // ExpectUndone expects a failed opening to have left the session closed,
  // nothing allocated and no descriptor beyond open_before open.
  static void ExpectUndone(const FailingOpen &step, int open_before) {
    // The live blocks are compared with the count from just before this one opening, so a leak is
    // pinned to the allocation number in the trace. The descriptor count comes from the caller,
    // who takes it once before the first attempt.
    EXPECT_EQ(step.result, -1);
    EXPECT_EQ(mgr::init, 0);
    EXPECT_EQ(seam::live(), step.live_before);
    EXPECT_EQ(OpenDescriptorCount(), open_before);
  }

  // ExpectFailedOpen opens with config and expects the failure, its
  // events and code, the session closed and no descriptor left open.
  void ExpectFailedOpen(SnmpConfig *config, const Events &events, int code) {
    const int open_before = OpenDescriptorCount();
    // 99 and the -7 below are marks that the call must overwrite or leave alone. A caller passing
    // 99 as the expected code therefore states that the failure does not set snmp_errno at all,
    // and the -7 values show that a failed opening writes no descriptors.
    snmp_errno = 99;
    int fds[2] = {-7, -7};
    EXPECT_EQ(Snmp_Open(config, fds), -1);
    EXPECT_EQ(TakeEvents(), events);
    EXPECT_EQ(snmp_errno, code);
    EXPECT_EQ(fds[0], -7);
    EXPECT_EQ(fds[1], -7);
    EXPECT_EQ(mgr::init, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(mgr::trap_fd, -1);
    EXPECT_EQ(OpenDescriptorCount(), open_before);
  }
};

TEST_F(OpenTest, OpensWithTheGivenConfiguration) {
  SnmpConfig config = Config();
  int fds[2] = {-7, -7};
  ASSERT_EQ(Snmp_Open(&config, fds), 0);
  EXPECT_EQ(TakeEvents(), Resolved(MibFile(), "127.0.0.1", trap_path_, agent_->port(), 60));
  EXPECT_EQ(mgr::init, 1);
  EXPECT_EQ(fds[0], fd);
  EXPECT_EQ(fds[1], mgr::trap_fd);
  EXPECT_NE(fd, -1);
  EXPECT_NE(mgr::trap_fd, -1);
  // The opening needs no accept on the daemon's side: the connection waits at the listener until
  // it is taken here.
  EXPECT_GE(listener_->Accept(), 0) << "the trap channel is connected";
  // The agent's address, and the session's own copies of the strings.
  EXPECT_EQ(Sin.sin_family, AF_INET);
  EXPECT_EQ(ntohl(Sin.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(Sin.sin_port), agent_->port());
  EXPECT_STREQ(mgr::snmpInt.config.clusterName, kCommunity);
  // The text is equal but the pointer differs, so the session holds its own copy and does not
  // depend on the caller's string after the opening.
  EXPECT_NE(mgr::snmpInt.config.clusterName, config.clusterName);
  EXPECT_STREQ(mgr::snmpInt.config.trap_fifo_path, trap_path_.c_str());
  // The MIB file name and the host serve only during the opening, so the session's configuration
  // holds null for both afterwards, even though the caller gave them.
  EXPECT_EQ(mgr::snmpInt.config.MIBfname, nullptr);
  EXPECT_EQ(mgr::snmpInt.config.host, nullptr);
  // Request identifiers start with the process id in the upper 16 bits: process 1234 starts at
  // 80871424. The shift is done unsigned because a process id of 32768 or more reaches the sign
  // bit, which gives a negative identifier that is still valid here.
  EXPECT_EQ(mgr::nextReqId, static_cast<int32_t>(static_cast<uint32_t>(getpid()) << 16));
}

TEST_F(OpenTest, DefaultsComeFromTheEnvironmentAndThePlatformConfiguration) {
  sandbox_.Write("snmp/t1.dat", "sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n");
  mgr::sys.gethostname = [](char *name, size_t) {
    std::strcpy(name, "myhost");
    return 0;
  };
  mgr::sys.gethostbyname_r = [](const char *name, hostent *entry, char *work, size_t,
                                hostent **found, int *) {
    // The address and the list are static because the entry only points to them, and it is read
    // after this function has returned.
    static in_addr loopback = {htonl(INADDR_LOOPBACK)};
    static char *list[] = {reinterpret_cast<char *>(&loopback), nullptr};
    // Any other name is refused, so the opening succeeds only if the name looked up is the one
    // gethostname gave.
    if (std::strcmp(name, "myhost") != 0) return ENOENT;
    *entry = {work, nullptr, AF_INET, 4, list};
    *found = entry;
    return 0;
  };
  // Only the cluster name is set. The MIB file, host, trap path, port and time-out are null or
  // zero, which makes the opening derive each of them.
  SnmpConfig config{};
  config.clusterName = const_cast<char *>(kCommunity);
  Open(config);
  // Open() took the events; open again from scratch to see them.
  ResetSession();
  int fds[2];
  mgr::sys.gethostname = [](char *name, size_t) {
    std::strcpy(name, "myhost");
    return 0;
  };
  // The replacement is set once more for the second opening. This one answers for whatever name it
  // is given, and the name used is checked through the events instead.
  mgr::sys.gethostbyname_r = [](const char *, hostent *entry, char *work, size_t, hostent **found,
                                int *) {
    static in_addr loopback = {htonl(INADDR_LOOPBACK)};
    static char *list[] = {reinterpret_cast<char *>(&loopback), nullptr};
    *entry = {work, nullptr, AF_INET, 4, list};
    *found = entry;
    return 0;
  };
  ASSERT_EQ(Snmp_Open(&config, fds), 0);
  // The platform type names the MIB file, t1 giving snmp/t1.dat, while the trap path ends in the
  // fixed name snmp/draxl. The zero time-out becomes 60.
  EXPECT_EQ(TakeEvents(), Resolved(sandbox_.path() + "/snmp/t1.dat", "myhost",
                                   sandbox_.path() + "/snmp/draxl", agent_->port(), 60));
  EXPECT_EQ(GetMIBTableIndex("sysDescr"), 0) << "the default MIB file was loaded";
  // The MIB table belongs to the process and not to the session, so closing does not bring the old
  // one back. Without this load, later tests in the same process would find the one-entry table
  // from above.
  ASSERT_EQ(NewMIBFromFile(MibFile().c_str()), 0);
}

TEST_F(OpenTest, TheTimeOutIsAtLeastSixtySeconds) {
  // 60 is a floor, not just a default: 30 and even -5 are raised to it, 60 stays, and 90 is kept
  // because it is above.
  const struct {
    int given, used;
  } cases[] = {{30, 60}, {-5, 60}, {60, 60}, {90, 90}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.given);
    SnmpConfig config = Config();
    config.timeOut = c.given;
    int fds[2];
    ASSERT_EQ(Snmp_Open(&config, fds), 0);
    EXPECT_EQ(TakeEvents().back(), E(7, "Snmp_Open: timeOut = " + std::to_string(c.used) + "\n"));
    EXPECT_EQ(mgr::snmpInt.config.timeOut, c.used);
    // Each case needs a first opening. With the session still open, the next call would only raise
    // the count, ignore the configuration and leave no event to look at.
    Snmp_Close();
  }
}

TEST_F(OpenTest, ThePortGivenIsUsedWithoutThePlatformConfiguration) {
  // This configuration has no agent-port record, so a lookup of the port would fail. The opening
  // succeeds because the port in the configuration is not zero.
  sandbox_.Write("platform.conf", "domain alpha t1\n");
  Open();
  EXPECT_EQ(ntohs(Sin.sin_port), agent_->port());
  // TARQ_HOSTNAME is needed all the same.
  ResetSession();
  ScopedEnv unset("TARQ_HOSTNAME", std::nullopt);
  SnmpConfig config = Config();
  ExpectFailedOpen(&config, {E(3, "libveskmon:Snmp_Open: TARQ_HOSTNAME undefined\n")}, 99);
}

TEST_F(OpenTest, UsersAreCounted) {
  Open();
  const int agent_socket = fd;
  const int trap_channel = mgr::trap_fd;
  {
    // A second open looks at nothing but the count.
    ScopedEnv unset("TARQ_HOSTNAME", std::nullopt);
    int fds[2] = {-7, -7};
    // A null configuration is accepted only because the session is already open. As a first
    // opening the same call fails with the invalid cluster name event.
    EXPECT_EQ(Snmp_Open(nullptr, fds), 0);
    EXPECT_EQ(fds[0], agent_socket);
    EXPECT_EQ(fds[1], trap_channel);
    EXPECT_EQ(mgr::init, 2);
    EXPECT_EQ(TakeEvents(), Events{});
  }
  Snmp_Close();
  EXPECT_EQ(mgr::init, 1);
  // One check covers two facts: the descriptor is still open, as F_GETFD would return -1
  // otherwise, and it is marked to be closed on exec.
  EXPECT_EQ(fcntl(agent_socket, F_GETFD), FD_CLOEXEC) << "still open";
  EXPECT_EQ(fd, agent_socket);
  Snmp_Close();
  EXPECT_EQ(mgr::init, 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(mgr::trap_fd, -1);
  // The numbers were saved before the close because the globals are -1 by now. The check holds as
  // long as nothing opens a new descriptor in between, since the system would hand out the same
  // number again.
  EXPECT_EQ(fcntl(agent_socket, F_GETFD), -1) << "closed";
  EXPECT_EQ(fcntl(trap_channel, F_GETFD), -1) << "closed";
}

TEST_F(OpenTest, ACloseTooManyLeavesTheNextOpenAFirstOne) {
  Snmp_Close();
  // The count is not held at zero, so an extra close takes it to -1. The next opening must set it
  // to 1 and not just add one: a count of 0 would mark a working session as closed.
  EXPECT_EQ(mgr::init, -1);
  Open();
  EXPECT_EQ(mgr::init, 1);
  EXPECT_EQ(mgr::nextReqId, static_cast<int32_t>(static_cast<uint32_t>(getpid()) << 16));
  const int agent_socket = fd;
  Snmp_Close();
  EXPECT_EQ(fcntl(agent_socket, F_GETFD), -1) << "the last close closed the socket";
}

TEST_F(OpenTest, FailuresBeforeTheSessionIsCounted) {
  // 1015 is chosen so that both derived names pass the limit of 1023: "/snmp/t1.dat" adds 12 and
  // gives 1027, "/snmp/draxl" adds 11 and gives 1026.
  const std::string long_dir = LongDirectory(sandbox_, 1015);
  TempDir long_base;
  const std::string long_trap = long_base.path() + "/" + std::string(120 - long_base.path().size(), 't');
  const struct Case {
    const char *name;
    std::function<void(SnmpConfig &)> setup;
    Events events;
  } cases[] = {
      {"no cluster name", [](SnmpConfig &c) { c.clusterName = nullptr; },
       {E(3, "libveskmon:Snmp_Open:invalid cluster name\n")}},
      {"ORVETC unset, MIB file derived",
       [](SnmpConfig &c) {
         // Clearing the name forces it to be derived, which is what needs ORVETC. With both the
         // MIB file and the trap path given, the variable would not be missed in this way.
         c.MIBfname = nullptr;
         unsetenv("ORVETC");
       },
       {E(3, "libveskmon:Snmp_Open: ORVETC undefined\n")}},
      {"ORVETC unset, trap path derived",
       [](SnmpConfig &c) {
         c.trap_fifo_path = nullptr;
         unsetenv("ORVETC");
       },
       {E(3, "libveskmonSnmp_Open:env var ORVETC undefined\n")}},
      {"no domain or control board of this host",
       [this](SnmpConfig &c) {
         // The file can be read but names other hosts. The domain records are tried first and the
         // control boards after them, so the event comes from the second lookup.
         c.MIBfname = nullptr;
         sandbox_.Write("platform.conf", "domain beta t1\ncontrol-board gamma t2\n");
       },
       {E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:did not find platform alpha\n")}},
      {"no platform configuration",
       [this](SnmpConfig &c) {
         // Both lookups run and each fails to open the file, so the library's event and the
         // session's event appear twice, in that order. The loop writes the file again for the
         // next case.
         c.MIBfname = nullptr;
         std::filesystem::remove(sandbox_.path() + "/platform.conf");
       },
       {{3, "orv_conf",
         "get_domain_config: cannot open " + sandbox_.path() +
             "/platform.conf: No such file or directory\n"},
        E(7, "libveskmon:snmp_GetPlatformTypeViaDomainConfig:get_domain_config failed"),
        {3, "orv_conf",
         "get_cb_config: cannot open " + sandbox_.path() +
             "/platform.conf: No such file or directory\n"},
        E(3, "libveskmon:snmp_GetPlatformTypeViaCbConfig:get_cb_config failed")}},
      {"MIB file name too long",
       [&long_dir](SnmpConfig &c) {
         c.MIBfname = nullptr;
         setenv("ORVETC", long_dir.c_str(), 1);
         // ORVETC also says where platform.conf is, so the long directory needs its own copy.
         // Without it the platform type would not be found and the length check would not be
         // reached.
         std::ofstream(long_dir + "/platform.conf") << "domain alpha t1\n";
       },
       {E(3, "libveskmon:Snmp_Open:MIB file name of 1027 characters is longer than 1023\n")}},
      {"trap channel path too long",
       [&long_dir](SnmpConfig &c) {
         c.trap_fifo_path = nullptr;
         setenv("ORVETC", long_dir.c_str(), 1);
       },
       {E(3, "libveskmon:Snmp_Open:trap channel path of 1026 characters is longer than 1023\n")}},
      {"no local host name",
       [](SnmpConfig &c) {
         c.host = nullptr;
         mgr::sys.gethostname = [](char *, size_t) {
           errno = ENAMETOOLONG;
           return -1;
         };
       },
       {E(3, "libveskmon:Snmp_Open:gethostname failed\n")}},
      {"a local host name without its NUL",
       [](SnmpConfig &c) {
         c.host = nullptr;
         mgr::sys.gethostname = [](char *name, size_t size) {
           // gethostname may cut a long name short without ending it and still return 0. The
           // opening has to treat a full buffer with no NUL as a failure, because reading it as a
           // string would run past its end.
           std::memset(name, 'h', size);
           return 0;
         };
       },
       {E(3, "libveskmon:Snmp_Open:gethostname failed\n")}},
      {"no agent port",
       [this](SnmpConfig &c) {
         // A port of zero asks for a lookup in the platform configuration, which here has the
         // domain but no port record.
         c.port = 0;
         sandbox_.Write("platform.conf", "domain alpha t1\n");
       },
       {{4, "orv_conf", "get_platform_port: no agent-port record for alpha\n"},
        E(3, "libveskmon:Snmp_Open:get_platform_port failed\n")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the variable is set for this turn before the setup may change or remove
    // it, and leaving the scope undoes both. The file is rewritten and the system calls are put
    // back as well, so no case depends on the one before.
    ScopedEnv orvetc("ORVETC", sandbox_.path());
    sandbox_.Write("platform.conf", "domain alpha t1\n");
    SnmpConfig config = Config();
    c.setup(config);
    ExpectFailedOpen(&config, c.events, 99);
    mgr::sys = mgr::kRealSys;
  }
  ExpectFailedOpen(nullptr, {E(3, "libveskmon:Snmp_Open:invalid cluster name\n")}, 99);
  {
    ScopedEnv unset("TARQ_HOSTNAME", std::nullopt);
    SnmpConfig config = Config();
    ExpectFailedOpen(&config, {E(3, "libveskmon:Snmp_Open: TARQ_HOSTNAME undefined\n")}, 99);
  }
  SnmpConfig config = Config();
  snmp_errno = 0;
  // Without a place for the descriptors the call does set a code, 8, unlike the failures above.
  // ExpectFailedOpen cannot be used because it passes an array of its own.
  EXPECT_EQ(Snmp_Open(&config, nullptr), -1);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:Snmp_Open:SNMP internal library error")});
  EXPECT_EQ(snmp_errno, 8);
  EXPECT_EQ(mgr::init, 0);
}

TEST_F(OpenTest, FailuresOfTheCountedSessionUndoIt) {
  // 110 characters pass the general limit of 1023 but not the 107 that a local socket address
  // holds beside its NUL, so the failure comes only when the channel is connected.
  const std::string long_trap(110, 'p');
  const struct Case {
    const char *name;
    // Unlike the failures in the test before, these come after the names are resolved. The events
    // are a function because they are built once the setup has run, and each case has its own
    // error code.
    std::function<void(SnmpConfig &)> setup;
    std::function<Events(const SnmpConfig &)> events;
    int code;
  } cases[] = {
      {"trap-sink daemon not running", [this](SnmpConfig &) { listener_->Stop(); },
       [this](const SnmpConfig &) {
         return Events{
             E(3, "libveskmon:snmp_initTrapIO:connect:" + trap_path_ +
                      ":No such file or directory"),
             E(3, "Is draxl running or does " + trap_path_ + " exist?"),
             E(3, "libveskmon:Snmp_Open:error connecting to trap-sink daemon")};
       },
       16},
      {"trap channel path longer than an address holds",
       [&long_trap](SnmpConfig &c) { c.trap_fifo_path = const_cast<char *>(long_trap.c_str()); },
       [](const SnmpConfig &) {
         return Events{E(3, "libveskmon:snmp_initTrapIO:path of 110 characters is longer than 107"),
                       E(3, "libveskmon:Snmp_Open:error connecting to trap-sink daemon")};
       },
       16},
      {"agent host not resolved",
       [](SnmpConfig &c) {
         c.host = const_cast<char *>("agent.invalid");
         mgr::sys.gethostbyname_r = [](const char *, hostent *, char *, size_t, hostent **found,
                                       int *h_error) {
           *found = nullptr;
           *h_error = HOST_NOT_FOUND;
           return 0;
         };
       },
       [](const SnmpConfig &) {
         return Events{{2, "snmpmgr", "gethostname_r(agent.invalid) failed; errno No such file or directory."},
                       E(3, "libveskmon:snmp_initIO:gethostbyname_r:No such file or directory"),
                       E(3, "libveskmon:Snmp_Open:IO error")};
       },
       5},
      {"MIB file not loaded",
       [this](SnmpConfig &c) {
         // The configuration holds a bare pointer, so the string must outlive this setup function.
         // It is static for that reason and assigned anew on each call.
         static std::string missing;
         missing = sandbox_.path() + "/none.dat";
         c.MIBfname = missing.data();
       },
       [this](const SnmpConfig &) {
         return Events{{3, "orv_mib",
                        "NewMIBFromFile: cannot open " + sandbox_.path() +
                            "/none.dat: No such file or directory\n"},
                       E(3, "libveskmon:Snmp_Open:error accessing MIB")};
       },
       4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The old listener is destroyed first on purpose. Assigning alone would construct the new one
    // on the same path while the old one still existed.
    listener_.reset();
    listener_ = std::make_unique<TrapListener>(trap_path_);
    SnmpConfig config = Config();
    c.setup(config);
    // Built after the setup so that the six events carry the changed values, such as the host
    // agent.invalid.
    const Events resolved =
        Resolved(config.MIBfname, config.host, config.trap_fifo_path, config.port, 60);
    ExpectFailedOpen(&config, Plus(resolved, c.events(config)), c.code);
    mgr::sys = mgr::kRealSys;
  }
}

TEST_F(OpenTest, AFailedTrapChannelLetsTheNextOpenTryAgain) {
  listener_->Stop();
  SnmpConfig config = Config();
  int fds[2];
  EXPECT_EQ(Snmp_Open(&config, fds), -1);
  EXPECT_EQ(snmp_errno, 16);
  // If the failed attempt stayed counted, the next opening would be taken for a second user and
  // would return the descriptors without connecting anything.
  EXPECT_EQ(mgr::init, 0);
  listener_.reset();
  listener_ = std::make_unique<TrapListener>(trap_path_);
  TakeEvents();
  Open();
  EXPECT_EQ(mgr::init, 1);
}

// Every allocation of the open fails in turn: nothing is left allocated or
// open, and the session stays closed.
TEST_F(OpenTest, EveryAllocationFailsInTurn) {
  const int open_before = OpenDescriptorCount();
  SnmpConfig config = Config();
  const std::string length = std::to_string(std::strlen(kCommunity));
  const Events own[] = {
      {E(3, "libveskmon:Snmp_Open:strdup(" + length + ") failed; errno " + kNoMemory + "\n")},
      {E(3, "libveskmon:Snmp_Open:strdup(" + std::to_string(MibFile().size()) + ") failed; errno " +
                kNoMemory + "\n")},
      {E(3, "libveskmon:Snmp_Open:strdup(9) failed; errno " + kNoMemory + "\n")},
      {E(3, "libveskmon:Snmp_Open:strdup(" + std::to_string(trap_path_.size()) +
                ") failed; errno " + kNoMemory + "\n")},
  };
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    const FailingOpen step = OpenFailingNth(&config, n);
    const Events &events = step.events;
    // The loop ends at the first n that the opening never reaches, which means every allocation
    // has had its turn. That opening succeeds and is closed after the loop. Requiring n above 4
    // proves that allocations beyond the four copies were tested too.
    if (!step.fired) {
      EXPECT_EQ(step.result, 0);
      EXPECT_GT(n, 4);
      break;
    }
    ExpectUndone(step, open_before);
    if (n < 4) {
      EXPECT_EQ(events, own[n]);
    } else {
      // Inside the platform library, which reports its own failure; the
      // session undoes itself after the MIB file.
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), E(3, "libveskmon:Snmp_Open:error accessing MIB"));
    }
    // Stops the test if the failure keeps being reached, as would happen if the opening tried
    // again without end.
    ASSERT_LT(n, 200);
  }
  Snmp_Close();
}

// The same with every name derived: the buffers of the composed names and
// of the local host name fail too.
TEST_F(OpenTest, EveryAllocationFailsInTurnWithTheDefaults) {
  sandbox_.Write("snmp/t1.dat", "sysDescr 1.3.6.1.2.1.1.1 OCTET-STRING read-only\n");
  mgr::sys.gethostname = [](char *name, size_t) {
    // An address in digits serves as the local host name, so that no resolver has to be replaced
    // here.
    std::strcpy(name, "127.0.0.1");
    return 0;
  };
  SnmpConfig config{};
  config.clusterName = const_cast<char *>(kCommunity);
  const int open_before = OpenDescriptorCount();
  Events seen;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    const FailingOpen step = OpenFailingNth(&config, n);
    const Events own = EventsOf(step.events, "snmpmgr");
    if (!step.fired) {
      EXPECT_EQ(step.result, 0);
      break;
    }
    ExpectUndone(step, open_before);
    // The first event of the session names the allocation that failed; later ones only follow from
    // it. A failure may also leave no event of the session's own, hence the check for an empty
    // list.
    if (!own.empty()) seen.push_back(own.front());
    ASSERT_LT(n, 200);
  }
  Snmp_Close();
  for (const char *size : {"1024", "640"}) {
    const Event failed =
        E(3, std::string("libveskmon:Snmp_Open:malloc(") + size + ") failed; errno " + kNoMemory + "\n");
    // The buffer of 1024 is allocated twice, for the MIB file name and for the trap path, and the
    // one of 640 once, for the host name. Each must therefore have failed exactly that often over
    // the whole loop.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), failed), std::string(size) == "1024" ? 2 : 1)
        << testing::PrintToString(seen);
  }
  ASSERT_EQ(NewMIBFromFile(MibFile().c_str()), 0);
}

TEST_F(OpenTest, TheWorkingModeSwitchesTheInputSignal) {
  Open();
  const auto async_of = [](int descriptor) { return (fcntl(descriptor, F_GETFL) & O_ASYNC) != 0; };
  const auto owner_of = [](int descriptor) {
    // F_GETOWN_EX tells a thread from a process as owner. The signal is expected to go to the
    // thread that opened the session, not to any thread of the process.
    f_owner_ex owner{};
    fcntl(descriptor, F_GETOWN_EX, &owner);
    return owner;
  };
  EXPECT_TRUE(async_of(fd));
  EXPECT_TRUE(async_of(mgr::trap_fd));
  EXPECT_EQ(owner_of(fd).type, F_OWNER_TID);
  EXPECT_EQ(owner_of(fd).pid, gettid());
  EXPECT_EQ(owner_of(mgr::trap_fd).pid, gettid());

  // The asynchronous mode turns the input signal off on both descriptors, and the synchronous mode
  // turns it on. An opened session starts with it on.
  EXPECT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  EXPECT_EQ(mgr::snmp_mode, 3);
  EXPECT_FALSE(async_of(fd));
  EXPECT_FALSE(async_of(mgr::trap_fd));
  EXPECT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
  EXPECT_EQ(mgr::snmp_mode, 2);
  EXPECT_TRUE(async_of(fd));
  EXPECT_TRUE(async_of(mgr::trap_fd));

  snmp_errno = 99;
  // An unknown command is refused without an event and without touching snmp_errno, so the return
  // value is the only sign of it.
  EXPECT_EQ(Snmp_Ioctl(5), -1);
  EXPECT_EQ(Snmp_Ioctl(1), -1);
  EXPECT_EQ(snmp_errno, 99);
  EXPECT_EQ(TakeEvents(), Events{});

  // Closing the trap channel: the daemon sees the end; twice is fine; the
  // mode switch then leaves the channel alone.
  EXPECT_EQ(Snmp_Ioctl(SNMP_CLOSE_TRAP), 0);
  EXPECT_EQ(mgr::trap_fd, -1);
  char byte;
  // A read of 0 bytes is the end of the stream, which shows that the connection itself was closed
  // and not just the variable reset.
  EXPECT_EQ(read(trap_server_, &byte, 1), 0);
  EXPECT_EQ(Snmp_Ioctl(SNMP_CLOSE_TRAP), 0);
  EXPECT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  // A further user of the session gets no trap channel.
  int fds[2];
  EXPECT_EQ(Snmp_Open(nullptr, fds), 0);
  EXPECT_EQ(fds[0], fd);
  EXPECT_EQ(fds[1], -1);
}

TEST_F(OpenTest, TheWorkingModeNeedsTheAgentSocket) {
  snmp_errno = 0;
  EXPECT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), -1);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:Snmp_Ioctl:ioctl:Bad file descriptor")});
  EXPECT_EQ(snmp_errno, 15);
  // A failed switch leaves the mode as it was. The same holds below, where only the trap channel
  // fails.
  EXPECT_EQ(mgr::snmp_mode, 2);
  // A failure on the trap channel is reported the same way.
  Open();
  mgr::sys.fcntl_int = [](int descriptor, int command, int argument) {
    // Only setting the flags of the trap channel fails. Every other call goes to the real fcntl,
    // so the agent's socket cannot be the cause of the error.
    if (descriptor == mgr::trap_fd && command == F_SETFL) {
      errno = EINVAL;
      return -1;
    }
    return fcntl(descriptor, command, argument);
  };
  EXPECT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), -1);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:Snmp_Ioctl:ioctl:Invalid argument")});
  EXPECT_EQ(mgr::snmp_mode, 2);
}

// A trap handler owns the message it is given and has to free it.
void IgnoreTrap(SnmpPdu *pdu) { Snmp_FreeSnmpPdu(pdu); }

TEST_F(OpenTest, TheTrapHandlerNeedsASessionAndSurvivesItsClose) {
  snmp_errno = 0;
  EXPECT_EQ(Snmp_SetTrapHandler(IgnoreTrap), -1);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:Snmp_SetTrapHandler:library not initialized properly")});
  EXPECT_EQ(snmp_errno, 9);
  Open();
  EXPECT_EQ(Snmp_SetTrapHandler(IgnoreTrap), 0);
  EXPECT_EQ(mgr::snmpInt.trapHandler, IgnoreTrap);
  Snmp_Close();
  Open();
  // The handler is kept across the close, so a program need not set it again. It also means that a
  // handler stays until it is replaced or set to null, as done below.
  EXPECT_EQ(mgr::snmpInt.trapHandler, IgnoreTrap);
  EXPECT_EQ(Snmp_SetTrapHandler(nullptr), 0);
  EXPECT_EQ(mgr::snmpInt.trapHandler, nullptr);
}

int handled_traps = 0;
void CountTrap(SnmpPdu *pdu) {
  ++handled_traps;
  Snmp_FreeSnmpPdu(pdu);
}

TEST_F(OpenTest, ReceiveHandsOneMessageToTheCaller) {
  Open();
  ASSERT_EQ(Snmp_SetTrapHandler(CountTrap), 0);
  handled_traps = 0;
  Snmp_VarBind *list = nullptr;
  ASSERT_EQ(Snmp_MakeVarBindWithNull(&list, "sysDescr", 0), 0);
  agent_->SetString("1.3.6.1.2.1.1.1.0", "fake agent");
  int32_t id = 0;
  // A pointer that is not null, and is never followed, shows that Snmp_Get itself writes null when
  // it does not wait.
  SnmpPdu *pdu = reinterpret_cast<SnmpPdu *>(1);
  ASSERT_EQ(Snmp_Get(list, 0, &id, &pdu), 0);
  EXPECT_EQ(pdu, nullptr) << "no wait flag";
  ASSERT_EQ(agent_->WaitRequests(1).size(), 1u);
  pollfd answer = {fd, POLLIN, 0};
  // The request went out without waiting, so the test waits here until the answer is at the socket
  // before it receives directly.
  ASSERT_EQ(poll(&answer, 1, 3000), 1);

  // The response, past the queue.
  ASSERT_EQ(Snmp_Receive(fd, &pdu), 0);
  EXPECT_EQ(pdu->type, GET_RESPONSE_TYPE);
  EXPECT_EQ(pdu->request_id, id);
  ASSERT_NE(pdu->vb_list, nullptr);
  EXPECT_STREQ(pdu->vb_list->name, "1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pdu->vb_list->value->os_value->octet_ptr),
                        pdu->vb_list->value->os_value->length),
            "fake agent");
  // A response received directly is not put in the queue, so the caller holds the only reference
  // and frees it.
  EXPECT_EQ(mgr::pduQ.head, nullptr);
  Snmp_FreeSnmpPdu(pdu);

  // A trap, past the trap handler.
  WriteAllBytes(trap_server_, TrapRecord(TrapMessage(6, 17, "1.3.6.1.4.1.32473.1", 5)));
  ASSERT_EQ(Snmp_Receive(mgr::trap_fd, &pdu), 0);
  EXPECT_EQ(pdu->type, TRAP_TYPE);
  EXPECT_EQ(pdu->generic_trap, 6);
  EXPECT_EQ(pdu->specific_trap, 17);
  EXPECT_EQ(pdu->trap_spare, 0);
  ASSERT_NE(pdu->vb_list, nullptr);
  EXPECT_STREQ(pdu->vb_list->name, "1.3.6.1.4.1.32473.1");
  EXPECT_EQ(pdu->vb_list->value->sl_value, 5);
  // The handler set above was not called: a trap received directly goes to the caller alone, who
  // frees it.
  EXPECT_EQ(handled_traps, 0);
  Snmp_FreeSnmpPdu(pdu);
  Snmp_FreeVarBindList(&list);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(OpenTest, ReceiveFailures) {
  Open();
  SnmpPdu *pdu = nullptr;
  const std::string fds =
      "(fd=" + std::to_string(fd) + ", trap_fd=" + std::to_string(mgr::trap_fd) + ")";
  const struct Case {
    const char *name;
    std::function<int()> call;
    Events events;
    int code;
  } cases[] = {
      {"no place for the record", [] { return Snmp_Receive(fd, nullptr); },
       {E(3, "libveskmon:Snmp_Receive:SNMP internal library error")}, 8},
      {"a descriptor of neither kind", [&pdu] { return Snmp_Receive(12345, &pdu); },
       {E(4, "Snmp_Receive: unknown snmp_fd=12345 " + fds)}, 8},
      {"a trap record of no bytes",
       [this, &pdu] {
         // The record arrives but carries no message, which counts as a failed read, code 12. The
         // next case arrives whole and fails only in parsing, code 13.
         WriteAllBytes(trap_server_, TrapRecord({}));
         return Snmp_Receive(mgr::trap_fd, &pdu);
       },
       {E(3, "libveskmon:snmp_Receive_Trap:data read failed")}, 12},
      {"a trap record that is no message",
       [this, &pdu] {
         WriteAllBytes(trap_server_, TrapRecord({0x30, 0x03, 0x02, 0x01, 0x05}));
         return Snmp_Receive(mgr::trap_fd, &pdu);
       },
       {E(7, "libveskmon:snmp_Process_Data:error parsing")}, 13},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    snmp_errno = 99;
    EXPECT_EQ(c.call(), -1);
    // Only the session's events are compared, so what other sources report about the same failure
    // does not matter here.
    EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"), c.events);
    EXPECT_EQ(snmp_errno, c.code);
  }
  // After the trap channel is closed its descriptor is unknown.
  const int old_trap_fd = mgr::trap_fd;
  ASSERT_EQ(Snmp_Ioctl(SNMP_CLOSE_TRAP), 0);
  EXPECT_EQ(Snmp_Receive(old_trap_fd, &pdu), -1);
  EXPECT_EQ(TakeEvents(), Events{E(4, "Snmp_Receive: unknown snmp_fd=" + std::to_string(old_trap_fd) +
                                          " (fd=" + std::to_string(fd) + ", trap_fd=-1)")});
  EXPECT_EQ(snmp_errno, 8);

  // With no session, fd is -1: a read of descriptor -1 fails.
  Snmp_Close();
  // The event differs from the one for an unknown descriptor, which shows that -1 was matched with
  // the closed session's own value and got as far as the read.
  EXPECT_EQ(Snmp_Receive(-1, &pdu), -1);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:Snmp_Receive:SNMP internal library error")});
  EXPECT_EQ(snmp_errno, 8);
}

}  // namespace
}  // namespace vesk::test
