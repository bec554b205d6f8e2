// vesk-platform: the simulated platform started in a directory, read by the
// platform stand-in and by Net-SNMP's tools, its traps and door, and its
// stop; starts that fail, each naming its part and leaving nothing behind;
// directories and pid files that another user controls; the community kept
// off command lines; status.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "daemon_test_util.h"
#include "internal/alloc.h"
#include "mib_control.h"
#include "orv.h"
#include "process.h"
#include "support/trap_records.h"
#include "vesk.h"

namespace daemons {
namespace {

constexpr int kPlatformTimeoutMs = 60000;

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Processes whose command line mentions text, zombies left out.
std::vector<std::string> ProcessesMentioning(const std::string &text) {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(pid) == getpid()) continue;
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0) continue;
    std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
    for (char &c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  closedir(proc);
  return found;
}

// A platform directory; whatever a test leaves running there is stopped.
class Platform {
 public:
  Platform() : dir_(tmp_.path() + "/plat") {}
  // Stops the platform; should that fail, whatever still runs with the
  // directory on its command line is killed, so no test leaves a process.
  ~Platform() {
    Stop();
    for (const std::string &p : ProcessesMentioning(dir_)) kill(std::stoi(p), SIGKILL);
  }

  const std::string &dir() const { return dir_; }

  // Start runs "vesk-platform start DIR extra..."; its status, with the
  // printed environment in vars() and standard error in *errors.
  int Start(const std::vector<std::string> &extra = {},
            const std::vector<std::string> &environment = {}, std::string *errors = nullptr) {
    std::vector<std::string> argv{VESK_PLATFORM, "start", dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const std::string err_file = tmp_ / "start.err";
    std::remove(err_file.c_str());
    printed_.clear();
    const int status = RunProgram(argv, kPlatformTimeoutMs, err_file, &printed_, environment);
    if (errors != nullptr) *errors = ReadFile(err_file);
    vars_.clear();
    std::istringstream lines(printed_);
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      vars_[line.substr(7, eq - 7)] = value;
    }
    return status;
  }
  int Stop(const std::vector<std::string> &environment = {}, std::string *errors = nullptr) {
    const std::string err_file = tmp_ / "stop.err";
    std::remove(err_file.c_str());
    const int status = RunProgram({VESK_PLATFORM, "stop", dir_}, kPlatformTimeoutMs, err_file,
                                  nullptr, environment);
    if (errors != nullptr) *errors = ReadFile(err_file);
    return status;
  }

  const std::string &printed() const { return printed_; }
  std::string var(const std::string &name) const {
    const auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }

 private:
  TempDir tmp_;
  std::string dir_;
  std::string printed_;
  std::map<std::string, std::string> vars_;
};

// ReadUid is the owner of path.
uid_t ReadUid(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Snmp runs one of Net-SNMP's tools against the agent; its output.
std::string Snmp(const std::string &tool, const std::string &port,
                 const std::vector<std::string> &args, int *status,
                 const std::string &community = "harvel") {
  std::vector<std::string> argv{tool, "-v1", "-c", community, "-r", "1", "-t", "2", "-M",
                                "/dev/null", "-m", "", "-Oqv", "127.0.0.1:" + port};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  *status = RunProgram(argv, 20000, "/dev/null", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ReadTrap reads one record from a client of the trap sink and decodes its
// trap; false when none came.
bool ReadTrap(const Socket &client, std::int32_t *generic, std::int32_t *specific,
              std::string *community) {
  const auto head = ReadExact(client, vesk::test::kTrapHeaderSize, 10000);
  if (!head) return false;
  std::int32_t length = 0;
  std::memcpy(&length, head->data() + 6, 4);
  if (length <= 0 || length > 8192) return false;
  const auto message = ReadExact(client, static_cast<std::size_t>(length));
  if (!message) return false;
  Authentication *auth = ParseAuthentication(message->data(), length, nullptr);
  Pdu *pdu = auth != nullptr ? ParsePdu(auth) : nullptr;
  const bool ok = pdu != nullptr && pdu->type == TRAP_TYPE;
  if (ok) {
    *generic = pdu->generic_trap;
    *specific = pdu->specific_trap;
    community->assign(reinterpret_cast<char *>(auth->community->octet_ptr),
                      static_cast<std::size_t>(auth->community->length));
  }
  FreePdu(pdu);
  FreeAuthentication(auth);
  return ok;
}

// The numeric identifier of NAME.INSTANCE in the platform's MIB file, as
// the platform stand-in resolves it.
std::string Numeric(const std::string &mib_file, const std::string &name) {
  if (NewMIBFromFile(mib_file.c_str()) != 0) return "";
  OID *oid = MakeOIDFromDot(name.c_str());
  char text[ORV_DOT_BUFFER_SIZE] = "";
  if (oid != nullptr) MakeDotFromOID(oid, text);
  FreeOID(oid);
  orv::mib::unload();
  return text;
}

TEST(SimulatedPlatform, StartsServesAndStopsLeavingNothing) {
  Platform platform;
  std::string errors;
  ASSERT_EQ(platform.Start({}, {}, &errors), 0) << errors;
  const std::string dir = platform.dir();
  const std::string port = platform.var("VESK_AGENT_PORT");
  const std::string trap_port = platform.var("VESK_TRAP_PORT");
  const std::string door_path = platform.var("VESK_DOOR_PATH");
  EXPECT_EQ(platform.var("ORVETC"), dir);
  EXPECT_EQ(platform.var("TARQ_HOSTNAME"), "simdom-a");
  EXPECT_EQ(door_path, dir + "/door");
  ASSERT_FALSE(port.empty()) << platform.printed();
  ASSERT_FALSE(trap_port.empty()) << platform.printed();
  EXPECT_EQ(ReadFile(dir + "/env"), platform.printed());

  // What a session finds under ORVETC, read by the platform stand-in.
  setenv("ORVETC", dir.c_str(), 1);
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "simdom-a"), std::stoi(port));
  int count = 0;
  auto *domains = static_cast<char *>(get_domain_config(&count));
  ASSERT_NE(domains, nullptr);
  ASSERT_GE(count, 1);
  EXPECT_STREQ(domains + ORV_HOST_OFFSET, "simdom-a");
  EXPECT_STREQ(domains + ORV_DOMAIN_TYPE_OFFSET, "sim");
  vesk::release_c(domains);  // free(), as the seam counts it
  unsetenv("ORVETC");
  vesk::test::TakeEvents();
  const std::string temp = Numeric(dir + "/snmp/sim.dat", "platformAmbientTemp.0");
  const std::string main_host = Numeric(dir + "/snmp/sim.dat", "platformMainHostName.0");
  const std::string domain_b = Numeric(dir + "/snmp/sim.dat", "domainName.1");
  ASSERT_EQ(temp, "1.3.6.1.4.1.32473.2.16.1.1.3.0");

  // The agent serves the state, writable where the MIB says so.
  int status = -1;
  EXPECT_EQ(Snmp(SNMPGET, port, {temp}, &status), "24");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Snmp(SNMPGET, port, {domain_b}, &status), "\"simdom-b\"");
  EXPECT_EQ(Snmp(SNMPSET, port, {main_host, "s", "new-main"}, &status), "\"new-main\"");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Snmp(SNMPGET, port, {main_host}, &status), "\"new-main\"");
  Snmp(SNMPSET, port, {temp, "i", "99"}, &status);
  EXPECT_NE(status, 0) << "a read-only object was set";
  EXPECT_EQ(Snmp(SNMPGET, port, {temp}, &status), "24");

  // A second start in the same directory is refused; the first runs on.
  {
    std::string refused;
    EXPECT_EQ(platform.Start({}, {}, &refused), 1);
    EXPECT_NE(refused.find("already runs in " + dir), std::string::npos) << refused;
    EXPECT_EQ(Snmp(SNMPGET, port, {temp}, &status), "24");
  }

  // Traps sent to the trap port reach the clients of snmp/draxl. The
  // first client also gets the agent's cold start, kept for it by the sink
  // since no client was connected when the agent started.
  Socket client = ConnectUnix(dir + "/snmp/draxl");
  ASSERT_GE(client.get(), 0);
  std::int32_t generic = -1, specific = -1;
  std::string community;
  ASSERT_TRUE(ReadTrap(client, &generic, &specific, &community));
  EXPECT_EQ(generic, 0);
  EXPECT_EQ(community, "harvel");
  ASSERT_EQ(RunProgram({SNMPTRAP, "-v", "1", "-c", "harvel", "127.0.0.1:" + trap_port,
                        "1.3.6.1.4.1.32473", "127.0.0.1", "6", "3", ""}),
            0);
  ASSERT_TRUE(ReadTrap(client, &generic, &specific, &community));
  EXPECT_EQ(generic, 6);
  EXPECT_EQ(specific, 3);

  // The door, when the tree has its server: a failover request is
  // accepted and its trap arrives with the code as the specific number.
  if (std::string(VESK_DOORD).empty()) {
    std::cout << "door server not built here; its part of the platform is not checked\n";
  } else {
    Socket door(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, door_path.c_str());
    ASSERT_EQ(connect(door.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << door_path << ": " << std::strerror(errno);
    const std::int32_t code = 7;
    ASSERT_EQ(send(door.get(), &code, sizeof code, 0), 4);
    const auto reply = ReadExact(door, 8);
    ASSERT_TRUE(reply);
    std::int32_t door_status = -1;
    std::memcpy(&door_status, reply->data() + 4, 4);
    EXPECT_EQ(door_status, 0);
    ASSERT_TRUE(ReadTrap(client, &generic, &specific, &community));
    EXPECT_EQ(generic, 6);
    EXPECT_EQ(specific, code);
    EXPECT_EQ(community, "harvel");
  }

  // Stop ends every process and removes every socket.
  EXPECT_EQ(platform.Stop(), 0);
  EXPECT_EQ(ProcessesMentioning(dir), std::vector<std::string>{});
  EXPECT_FALSE(PathExists(dir + "/snmp/draxl"));
  EXPECT_FALSE(PathExists(dir + "/door"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/run"));
  bool ended = false;
  ReadToEnd(client, &ended);
  EXPECT_TRUE(ended);
  // Stopping again finds nothing to stop.
  EXPECT_EQ(platform.Stop(), 0);
}

TEST(SimulatedPlatform, AFailedStartNamesThePartAndLeavesNothing) {
  const std::string bad_state = "platformAmbientTemp.0 24\nnosuchObject.0 1\nplatformName.0 7\n";
  const struct {
    const char *name;
    std::vector<std::string> environment;
    bool state;
    std::vector<std::string> said;
  } cases[] = {
      {"trap sink", {"VESK_TRAPSINK=/bin/false"}, false,
       {"cannot start the trap sink (/bin/false): it exited with status 1"}},
      {"agent", {"VESK_SNMPD=/bin/false"}, false,
       {"cannot start the agent (/bin/false): it exited with status 1"}},
      {"door", {"VESK_DOORD=/bin/false"}, false,
       {"cannot start the door server (/bin/false): it exited with status 1"}},
      {"state file", {}, true,
       {"the state file has faults:", "/state:2: unknown object nosuchObject",
        "/state:3: platformName: expected \"text\" without \" or \\ inside: 7"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform;
    std::vector<std::string> extra;
    TempDir files;
    if (c.state) {
      const std::string state = files / "state";
      std::ofstream(state) << bad_state;
      extra = {"--state", state};
    }
    std::string errors;
    EXPECT_EQ(platform.Start(extra, c.environment, &errors), 1);
    for (const std::string &text : c.said)
      EXPECT_NE(errors.find(text), std::string::npos) << errors;
    EXPECT_EQ(platform.printed(), "");
    EXPECT_EQ(ProcessesMentioning(platform.dir()), std::vector<std::string>{});
    EXPECT_FALSE(PathExists(platform.dir() + "/snmp/draxl"));
    EXPECT_FALSE(PathExists(platform.dir() + "/door"));
  }
}

TEST(SimulatedPlatform, StopKillsAPartThatIgnoresSigterm) {
  // A trap sink that writes its port like the real one, then ignores SIGTERM.
  TempDir files;
  const std::string stubborn = files / "stubborn-trapsink";
  std::ofstream(stubborn) << "#!/bin/sh\n"
                             "trap '' TERM\n"
                             "echo 40000 > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n"
                             "while :; do sleep 0.05; done\n";
  std::filesystem::permissions(stubborn, std::filesystem::perms::owner_all);
  Platform platform;
  std::string errors;
  ASSERT_EQ(platform.Start({}, {"VESK_TRAPSINK=" + stubborn}, &errors), 0) << errors;
  std::string pid;
  std::ifstream(platform.dir() + "/run/trapsink.pid") >> pid;
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(platform.Stop({"VESK_PLATFORM_STOP_WAIT_MS=300"}, &errors), 0);
  EXPECT_NE(errors.find("trapsink (" + pid + ") did not stop on SIGTERM; killing it"),
            std::string::npos)
      << errors;
  EXPECT_EQ(ProcessesMentioning(platform.dir()), std::vector<std::string>{});
  EXPECT_EQ(ProcessesMentioning(stubborn), std::vector<std::string>{});
}

TEST(SimulatedPlatform, UsageErrors) {
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"begin", "/tmp/x"}, {"start", ""}, {"status", "/tmp/vesk-never-made", "extra"},
      {"start", "/tmp/vesk-never-made", "--bogus"},
      {"start", "/tmp/vesk-never-made", "--community", "a b"},
      {"start", "/tmp/vesk-never-made", "--state", "/nonexistent"},
  };
  for (const auto &args : wrong) {
    std::vector<std::string> argv{VESK_PLATFORM};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(RunProgram(argv), 2) << testing::PrintToString(args);
  }
  std::filesystem::remove_all("/tmp/vesk-never-made");
  std::string help;
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "--help"}, 10000, "/dev/null", &help), 0);
  EXPECT_EQ(help.rfind("usage: vesk-platform start [DIR]", 0), 0u) << help;
}

// The community reaches no command line: a platform started with it in
// VESK_COMMUNITY serves it, and no process shows it in its arguments while
// the platform lives; status names every part with its pid and port.
TEST(SimulatedPlatform, CommunityStaysOffCommandLinesAndStatusShowsTheParts) {
  const std::string secret = "vsk-Pr1v-" + std::to_string(getpid());
  Platform platform;
  const std::string dir = platform.dir();
  // Links where the platform's files go are replaced, not written through.
  TempDir files;
  const std::string victim = files / "victim";
  std::ofstream(victim) << "mine\n";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (const char *name : {"/platform.conf", "/env", "/state"})
    ASSERT_EQ(symlink(victim.c_str(), (dir + name).c_str()), 0);
  std::string errors;
  ASSERT_EQ(platform.Start({}, {"VESK_COMMUNITY=" + secret}, &errors), 0) << errors;
  EXPECT_EQ(ReadFile(victim), "mine\n");
  for (const char *name : {"/platform.conf", "/env", "/state"})
    EXPECT_FALSE(std::filesystem::is_symlink(dir + name)) << name;
  EXPECT_EQ(ProcessesMentioning(secret), std::vector<std::string>{});
  int status = -1;
  EXPECT_EQ(Snmp(SNMPGET, platform.var("VESK_AGENT_PORT"), {"1.3.6.1.2.1.1.3.0"}, &status, secret)
                .empty(),
            false);
  EXPECT_EQ(status, 0);
  for (const char *file : {"/snmpd/snmpd.conf", "/snmpd/client/snmp.conf"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  auto pid_of = [&](const std::string &part) {
    std::string pid;
    std::ifstream(dir + "/run/" + part + ".pid") >> pid;
    return pid;
  };
  if (!std::string(VESK_DOORD).empty()) {
    std::string environment = ReadFile("/proc/" + pid_of("doord") + "/environ");
    EXPECT_NE(environment.find(std::string("VESK_COMMUNITY=") + secret + '\0'),
              std::string::npos);
  }

  std::string out;
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "status", dir}, 10000, "/dev/null", &out), 0);
  std::string expected = "trapsink  running  pid " + pid_of("trapsink") + "  udp 127.0.0.1:" +
                         platform.var("VESK_TRAP_PORT") + " channel " + dir +
                         "/snmp/draxl\nsnmpd     running  pid " + pid_of("snmpd") +
                         "  udp 127.0.0.1:" + platform.var("VESK_AGENT_PORT");
  if (!std::string(VESK_DOORD).empty())
    expected += "\ndoord     running  pid " + pid_of("doord") + "  door " + dir + "/door";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(platform.Stop(), 0);
  out.clear();
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "status", dir}, 10000, "/dev/null", &out), 3);
  EXPECT_EQ(out, "trapsink  not running\nsnmpd     not running\ndoord     not running\n");
}

// RunAsNobody runs a shell command as the user nobody; false when this
// process cannot (not root, or no setpriv).
bool RunAsNobody(const std::string &command) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  return RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                     "/bin/sh", "-c", command}) == 0;
}

// A directory that another user owns or can change is refused before
// anything is written to it or started.
TEST(SimulatedPlatform, ADirectoryAnotherUserControlsIsRefused) {
  TempDir files;
  ASSERT_EQ(chmod(files.path().c_str(), 0711), 0);  // the other user passes through
  // A shared directory, as /tmp: others write in it, the sticky bit keeps
  // them from renaming what is not theirs.
  const std::string shared = files / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string open_to_all = shared + "/open";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  const std::string below_open = open_to_all + "/plat";
  ASSERT_EQ(mkdir(below_open.c_str(), 0700), 0);
  struct Case {
    std::string dir;
    std::string said;
  } cases[] = {
      {open_to_all, "refusing " + open_to_all + ": " + open_to_all +
                        " is writable by group or others (mode 777)"},
      {below_open, "refusing " + below_open + ": the directory above it, " + open_to_all +
                       " is writable by group or others (mode 777)"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  const std::string theirs = shared + "/theirs";
  if (RunAsNobody("mkdir -m 0755 " + theirs)) {
    all.push_back({theirs, "refusing " + theirs + ": " + theirs +
                               " belongs to another user (uid " +
                               std::to_string(ReadUid(theirs)) + ")"});
  } else {
    std::cout << "not root (or no setpriv): a directory of another user is not tried\n";
  }
  for (const Case &c : all) {
    SCOPED_TRACE(c.dir);
    std::string errors;
    EXPECT_EQ(RunProgram({VESK_PLATFORM, "start", c.dir}, kPlatformTimeoutMs, "/dev/stdout",
                         &errors),
              1);
    EXPECT_EQ(errors, "vesk-platform: " + c.said + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(c.dir) || c.dir == open_to_all) << "written to";
    EXPECT_EQ(ProcessesMentioning(c.dir), std::vector<std::string>{});
  }
}

// stop signals only a process that a pid file of this user's, written by a
// start in this directory, names with its program and start time.
TEST(SimulatedPlatform, StopSignalsOnlyTheProcessItsOwnPidFileNames) {
  TempDir files;
  const std::string dir = files / "plat";
  const std::string run = dir + "/run";
  // The other user passes through to the pid files' directory.
  ASSERT_EQ(chmod(files.path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  Process victim({"/bin/sleep", "30"});
  ASSERT_TRUE(victim.started());
  const std::string pid = std::to_string(victim.pid());
  std::string start_time;
  {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) start_time = field;
  }
  const std::string marker = "vesk-platform " + dir;
  struct Case {
    const char *what;
    std::string text;
    bool by_nobody;
    const char *said;  // empty: nothing said, and stop succeeds
  } cases[] = {
      {"another user's", pid + "\n/bin/sleep\n" + start_time + "\n" + marker + "\n", true,
       "owned by another user"},
      {"an old form", pid + "\nsleep\n", false, "not written by vesk-platform for "},
      {"another platform's", pid + "\n/bin/sleep\n" + start_time + "\nvesk-platform /x\n", false,
       "not written by vesk-platform for "},
      {"another start time", pid + "\n/bin/sleep\n1\n" + marker + "\n", false, ""},
      {"another program", pid + "\n/bin/true\n" + start_time + "\n" + marker + "\n", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = run + "/doord.pid";
    std::remove(file.c_str());
    if (c.by_nobody) {
      ASSERT_EQ(chmod(run.c_str(), 0777), 0);
      const bool made = RunAsNobody("printf '%s' '" + c.text + "' > " + file);
      ASSERT_EQ(chmod(run.c_str(), 0700), 0);
      if (!made) {
        std::cout << "not root (or no setpriv): a pid file of another user is not tried\n";
        continue;
      }
    } else {
      std::ofstream(file) << c.text;
    }
    std::string errors;
    const int status = RunProgram({VESK_PLATFORM, "stop", dir}, kPlatformTimeoutMs,
                                  "/dev/stdout", &errors);
    if (std::string(c.said).empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(errors.rfind("vesk-platform: not using " + file + ": " + c.said, 0), 0u)
          << errors;
    }
    EXPECT_EQ(kill(victim.pid(), 0), 0) << "the process was signalled";
  }
}

// When the agent's program cannot be found, start says where it looked and
// which setting names it; nothing is started.
TEST(SimulatedPlatform, AMissingSnmpdSaysWhereItLooked) {
  TempDir files;
  const std::string dir = files / "plat";
  std::string errors;
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "start", dir}, kPlatformTimeoutMs, "/dev/stdout", &errors,
                       {"VESK_SNMPD=/nonexistent/snmpd"}),
            1);
  EXPECT_EQ(errors,
            "vesk-platform: VESK_SNMPD names /nonexistent/snmpd, which is not an executable "
            "program\n");
  // No snmpd in PATH or /usr/sbin: an empty directory over /usr/sbin, in a
  // mount namespace of the program's own.
  const std::string empty = files / "empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  errors.clear();
  const int status = RunProgram(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount --bind \"$2\" /usr/sbin 2>/dev/null || exit 99; PATH=/usr/bin:/bin exec \"$0\" "
       "start \"$1\"",
       VESK_PLATFORM, dir, empty},
      kPlatformTimeoutMs, "/dev/stdout", &errors);
  if (status == 99 || (status != 1 && geteuid() != 0)) {
    std::cout << "no mount namespace here: a host without snmpd is not tried\n";
    return;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors,
            "vesk-platform: Net-SNMP's snmpd not found: looked in PATH (/usr/bin:/bin) and "
            "/usr/sbin; install it (Debian package snmpd) or name it with VESK_SNMPD\n");
  EXPECT_EQ(ProcessesMentioning(dir), std::vector<std::string>{});
}

// Without a directory, the commands use the user's runtime directory.
TEST(SimulatedPlatform, WithoutADirectoryTheRuntimeDirectoryIsUsed) {
  TempDir runtime;
  const std::string dir = runtime / "vesk-platform";
  const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + runtime.path()};
  std::string out;
  ASSERT_EQ(RunProgram({VESK_PLATFORM, "start"}, kPlatformTimeoutMs, "/dev/null", &out,
                       environment),
            0);
  EXPECT_EQ(out.rfind("export ORVETC='" + dir + "'\n", 0), 0u) << out;
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "status"}, kPlatformTimeoutMs, "/dev/null", nullptr,
                       environment),
            0);
  EXPECT_EQ(RunProgram({VESK_PLATFORM, "stop"}, kPlatformTimeoutMs, "/dev/null", nullptr,
                       environment),
            0);
  EXPECT_EQ(ProcessesMentioning(dir), std::vector<std::string>{});
  if (!ProcessesMentioning(dir).empty()) RunProgram({VESK_PLATFORM, "stop", dir});
}

}  // namespace
}  // namespace daemons
