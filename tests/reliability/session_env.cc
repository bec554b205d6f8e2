/*
 * Sets up one temporary configuration directory for the whole test run, points the library at it
 * through environment variables, and wraps a library session whose destructor resets the library's
 * global state. The directory and its paths live in one function-local static that the global
 * environment fills before the first test, so a session built earlier would get an empty
 * description path. Closing works on process-wide state, not on one object, so it ends whatever is
 * open.
 */
#include "reliability/session_env.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/clock_control.h"
#include "internal/session.h"
#include "orv.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace {

constexpr char kType[] = "rel1";

struct Files {
  std::optional<TempDir> dir;  // the ORVETC directory, removed at the end
  std::string etc;
  std::string mib;
};

Files &files() {
  static Files f;
  return f;
}

void WriteFile(const std::string &path, const std::string &text) {
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Writes the description and the platform configuration, and loads the
// description once.
class Environment : public testing::Environment {
 public:
  void SetUp() override {
    Files &f = files();
    f.dir.emplace();
    if (f.dir->path().empty()) std::abort();
    f.etc = f.dir->path();
    mkdir((f.etc + "/snmp").c_str(), 0700);
    f.mib = f.etc + "/snmp/" + kType + ".dat";
    WriteFile(f.mib,
              "sysDescr    1.3.6.1.2.1.1.1 OCTET-STRING read-only\n"
              "sysUpTime   1.3.6.1.2.1.1.3 TimeTicks    read-only\n"
              "platformAmbientTemp 1.3.6.1.4.1.42.2.16.1.1.3 INTEGER read-only\n");
    WriteFile(f.etc + "/platform.conf", std::string("domain reliability ") + kType + "\n");
    // The last argument, 1, replaces any value inherited from the shell.
    setenv("TARQ_HOSTNAME", "reliability", 1);
    setenv("ORVETC", f.etc.c_str(), 1);
    if (NewMIBFromFile(f.mib.c_str()) != 0) std::abort();
    // Discards what the load logged, so that the first test's event checks start empty.
    TakeEvents();
  }
  void TearDown() override { files().dir.reset(); }
};

// GoogleTest owns and deletes the environment; registering during static initialization puts it
// ahead of RUN_ALL_TESTS.
[[maybe_unused]] testing::Environment *const kEnvironment =
    testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

// Replaces the whole file, and nothing here restores it, so later tests see the new port too.
void WritePlatformConf(int agent_port) {
  WriteFile(files().etc + "/platform.conf", std::string("domain reliability ") + kType +
                                                "\nagent-port * " + std::to_string(agent_port) +
                                                "\n");
}

bool LocalNameIsLoopback() {
  char name[256];
  hostent entry{}, *found = nullptr;
  char work[1024];
  int h_err = 0;
  return gethostname(name, sizeof name) == 0 &&
         gethostbyname_r(name, &entry, work, sizeof work, &found, &h_err) == 0 &&
         found != nullptr && found->h_addrtype == AF_INET &&
         reinterpret_cast<const unsigned char *>(found->h_addr_list[0])[0] == 127;
}

std::string DefaultTrapPath() { return files().etc + "/snmp/draxl"; }

const std::string &MibPath() { return files().mib; }
const std::string &EtcDir() { return files().etc; }

Session::Session(int agent_port, const std::string &trap_path) : trap_path_(trap_path) {
  // The configuration holds bare pointers into strings that must outlive it, hence the deleted
  // copy operations.
  config_.MIBfname = const_cast<char *>(MibPath().c_str());
  config_.clusterName = community_.data();
  config_.host = host_.data();
  config_.trap_fifo_path = trap_path_.data();
  config_.port = agent_port;
  config_.timeOut = 60;
}

Session::~Session() {
  CloseAll();
  // Covers tests that end with the fake clock still on.
  vesk::clock::fake::disable();
}

int Session::Open() { return Snmp_Open(&config_, descriptors_); }

Snmp_VarBind *Session::List() {
  Snmp_VarBind *list = nullptr;
  EXPECT_EQ(Snmp_MakeVarBindWithNull(&list, kObject, 0), 0);
  return list;
}

int Session::QueueLength() { return vesk::mgr::pduQ.length; }

std::vector<int32_t> Session::Drain() {
  std::vector<int32_t> ids;
  for (vesk::mgr::SnmpAdminPdu *e = vesk::mgr::pduQ.head; e != nullptr; e = e->next)
    ids.push_back(e->request_id);
  vesk::mgr::empty_queue();
  return ids;
}

void Session::CloseAll() {
  // The handler and mode calls are made only while a session is open.
  if (vesk::mgr::init > 0) {
    Snmp_SetTrapHandler(nullptr);
    Snmp_Ioctl(SNMP_SET_SYNC);
  }
  while (vesk::mgr::init > 0) Snmp_Close();
  // The loop has already brought a positive count down; this also clears a negative one.
  vesk::mgr::init = 0;
  vesk::mgr::snmp_mode = SNMP_SET_SYNC;
  vesk::mgr::empty_queue();
}

}  // namespace vesk::test
