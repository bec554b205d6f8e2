// What a session costs before its first request, against the shared
// libraries as callers use them:
//
//   new_mib_from_file  NewMIBFromFile of the installed MIB description (the
//                      312 objects of mib/platform.mib)
//   snmp_open          Snmp_Open with the defaults a platform daemon uses:
//                      the MIB file named by the platform type of this host
//                      (the same 312 objects) and the agent's port, both from
//                      the platform configuration, then Snmp_Close; the trap
//                      channel is a listener of this process
//   platform_config    get_domain_config and get_platform_port, the two
//                      readings of the platform configuration that
//                      Snmp_Open makes
//
// Without arguments (or with Google Benchmark's flags) it measures time per
// operation. "--count ROW N" only runs N operations of one row, for an
// instruction counter: scripts/startup_bench.sh counts them with callgrind,
// collecting inside the row's function alone (--toggle-collect), so that
// the count divided by N is the cost of one call.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "orv.h"
#include "veskmon.h"

namespace {

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(2);
}

constexpr char kHost[] = "bench-host";
constexpr char kCommunity[] = "public";

// A platform directory ($ORVETC) as a daemon meets it: the configuration of
// a platform of 18 domains and 2 control boards, this host's MIB file under
// snmp/, and the trap-sink daemon's socket (a listener that never sends).
class Platform {
 public:
  Platform() {
    char dir_template[] = "/tmp/vesk_startup_bench_XXXXXX";
    if (mkdtemp(dir_template) == nullptr) die("no scratch directory");
    dir_ = dir_template;
    std::filesystem::create_directories(dir_ / "snmp");
    std::ofstream conf(dir_ / ORV_CONF_FILE);
    conf << "# The platform: its domains, control boards and the agent.\n\n";
    conf << "agent-port * 16161\n";
    for (int i = 0; i < 18; ++i)
      conf << "domain " << (i == 17 ? std::string(kHost) : "domain-" + std::to_string(i))
           << " platform-t1\n";
    conf << "control-board cb0 platform-t1\ncontrol-board cb1 platform-t1\n";
    conf.close();
    std::error_code error;
    std::filesystem::copy_file(VESKMON_MIB_FILE, dir_ / "snmp/platform-t1.dat", error);
    if (error) die("cannot copy " + std::string(VESKMON_MIB_FILE) + ": " + error.message());

    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "snmp/draxl").string();
    if (listener_ < 0 || path.size() >= sizeof addr.sun_path) die("no trap channel");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0)
      die("no trap channel");
    setenv("ORVETC", dir_.c_str(), 1);
    setenv("TARQ_HOSTNAME", kHost, 1);
  }
  ~Platform() {
    close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // OpenClose opens the session with the defaults and closes it again.
  void OpenClose() {
    SnmpConfig config{};
    config.clusterName = const_cast<char *>(kCommunity);
    config.host = const_cast<char *>("127.0.0.1");
    int32_t descriptors[2];
    if (Snmp_Open(&config, descriptors) != 0)
      die(std::string("Snmp_Open failed: ") + snmp_strerror(snmp_errno));
    Snmp_Close();
    // The daemon's end of the channel, so that the backlog never fills.
    for (int c; (c = accept(listener_, nullptr, nullptr)) >= 0;) close(c);
  }

  static void LoadMib() {
    if (NewMIBFromFile(VESKMON_MIB_FILE) != 0 || mib_oid_count != 312)
      die("NewMIBFromFile failed");
  }

  static void ReadConfig() {
    int count = 0;
    void *domains = get_domain_config(&count);
    if (domains == nullptr || count != 18) die("get_domain_config failed");
    std::free(domains);
    if (get_platform_port(ORV_PORT_AGENT, kHost) != 16161) die("get_platform_port failed");
  }

 private:
  std::filesystem::path dir_;
  int listener_ = -1;
};

struct Row {
  const char *name;
  void (*op)(Platform &);
};
const Row kRows[] = {
    {"new_mib_from_file", [](Platform &) { Platform::LoadMib(); }},
    {"snmp_open", [](Platform &p) { p.OpenClose(); }},
    {"platform_config", [](Platform &) { Platform::ReadConfig(); }},
};

int CountMode(Platform &platform, const char *row_name, long n) {
  for (const Row &row : kRows) {
    if (std::strcmp(row.name, row_name) != 0) continue;
    for (long i = 0; i < n; ++i) row.op(platform);
    return 0;
  }
  die(std::string("no such row: ") + row_name);
}

}  // namespace

int main(int argc, char **argv) {
  // Our diagnostics would go to syslog; none is expected, and none is wanted
  // in the measurement.
  setenv("TOLK_LOG", "off", 0);
  Platform platform;
  if (argc == 2 && std::strcmp(argv[1], "--list-rows") == 0) {
    for (const Row &row : kRows) std::printf("%s\n", row.name);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--count") == 0)
    return CountMode(platform, argv[2], std::strtol(argv[3], nullptr, 10));
  for (const Row &row : kRows) {
    benchmark::RegisterBenchmark(row.name, [&row, &platform](benchmark::State &state) {
      for (auto _ : state) row.op(platform);
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
