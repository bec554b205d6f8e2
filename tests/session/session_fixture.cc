/*
 * Gives each session test a private world: environment variables, a UNIX socket for traps, a fake
 * agent on loopback and a reset library. The session's state is global to the process, so the
 * constructor, TearDown and the destructor each reset it. Open must succeed before a test writes
 * traps, because it fills trap_server_ with the accepted end of the channel. Trap bytes then go
 * from TrapMessage through TrapRecord, which puts the header in front, to WriteAllBytes on that
 * descriptor.
 */
#include "session_fixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/clock_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "orv.h"
#include "support/encode_message.h"
#include "support/trap_records.h"
#include "vesk.h"

namespace vesk::test {

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv or unsetenv runs, since either may invalidate the
  // pointer that getenv returned.
  if (const char *old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TrapListener::TrapListener(std::string path) : path_(std::move(path)) {
  sockaddr_un address{};
  // The path must fit with its terminating NUL: with a 108-byte sun_path, 107 characters is the
  // longest. A longer one leaves fd_ at -1, so ok() reports false.
  if (path_.size() >= sizeof address.sun_path) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // A socket file left at the path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 ||
      bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd_, 64) != 0) {
    Stop();
  }
}

TrapListener::~TrapListener() { Stop(); }

void TrapListener::Stop() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
  // With fd_ at -1 a second Stop, such as the destructor's after an explicit one, neither closes a
  // reused descriptor number nor removes the path again.
  fd_ = -1;
}

void TrapListener::Drain() {
  for (int c; (c = Accept(0)) >= 0;) close(c);
}

int TrapListener::Accept(int timeout_ms) {
  pollfd watch = {fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&watch, 1, timeout_ms) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::vector<std::uint8_t> TrapRecord(const std::vector<std::uint8_t> &message,
                                     std::int32_t announced) {
  // The announced length goes into the header unchecked, so a test can announce a length that
  // differs from the message's size.
  Bytes out = header("127.0.0.1", 162, announced);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

namespace {

std::vector<std::uint8_t> wrap(Pdu *pdu) { return EncodeMessage(pdu, "public"); }

OID *oid_of(const std::string &dotted) {
  std::vector<uint32_t> arcs;
  std::size_t at = 0;
  while (at < dotted.size()) {
    const std::size_t dot = dotted.find('.', at);
    // For "1.3.6" the arcs start at 0, 2 and 4. At the last one dot is npos, and substr cuts the
    // huge count to the end of the string.
    arcs.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return MakeOID(arcs.data(), static_cast<int32_t>(arcs.size()));
}

}  // namespace

std::vector<std::uint8_t> TrapMessage(int generic, int specific, const std::string &name,
                                      std::int32_t value) {
  const unsigned char address[4] = {127, 0, 0, 1};
  Pdu *pdu = MakePdu(TRAP_TYPE, 0, 0, 0, oid_of("1.3.6.1.4.1.32473"), MakeOctetString(address, 4),
                     generic, specific, 1234);
  OID *oid = oid_of(name);
  LinkVarBind(pdu, MakeVarBindWithValue(oid, nullptr, INTEGER_TYPE, &value));
  FreeOID(oid);
  return wrap(pdu);
}

std::vector<std::uint8_t> ResponseMessage(std::int32_t request_id) {
  return wrap(MakePdu(GET_RESPONSE_TYPE, request_id, 0, 0, nullptr, nullptr, 0, 0, 0));
}

void WriteAllBytes(int fd, const std::vector<std::uint8_t> &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // write may take only part of the bytes, hence the loop. A failed assertion returns from this
    // function only; the caller runs on.
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    // The entries "." and ".." are skipped. With 0, 1 and 2 open, the loop counts 4 including the
    // directory's own, and 3 is returned.
    while (dirent *entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    --count;  // the directory's own descriptor
  }
  return count;
}

std::string MibFile() { return VESKMON_MIB_FILE; }

std::string Dotted(const OID *oid) {
  std::string out;
  for (int32_t i = 0; oid != nullptr && i < oid->length; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

Events EventsOf(const Events &events, const std::string &module) {
  Events out;
  for (const auto &e : events)
    if (e.module == module) out.push_back(e);
  return out;
}

// Members are initialised in their declaration order, which this list relies on: sandbox_ exists
// before its path is used, and trap_path_ before the listener binds to it.
SessionTest::SessionTest()
    : orvetc_("ORVETC", sandbox_.path()),
      host_("TARQ_HOSTNAME", "alpha"),
      trap_path_(sandbox_.path() + "/snmp/draxl"),
      listener_(std::make_unique<TrapListener>(trap_path_)),
      agent_(std::make_unique<FakeAgent>()) {
  ResetSession();
  sandbox_.Write("platform.conf", "domain alpha t1\nagent-port * " +
                                      std::to_string(agent_->port()) + "\n");
}

SessionTest::~SessionTest() { ResetSession(); }

void SessionTest::TearDown() {
  ResetSession();
  if (trap_server_ >= 0) close(trap_server_);
  trap_server_ = -1;
  TakeEvents();
}

SnmpConfig SessionTest::Config() {
  // The configuration holds bare pointers, so the MIB path must outlive this call, hence the
  // static. The trap path points into the fixture, so a configuration must not be used after its
  // fixture is gone.
  static std::string mib;
  mib = MibFile();
  SnmpConfig config{};
  config.MIBfname = mib.data();
  config.clusterName = const_cast<char *>(kCommunity);
  config.host = const_cast<char *>("127.0.0.1");
  config.trap_fifo_path = trap_path_.data();
  config.port = agent_->port();
  config.timeOut = 0;
  return config;
}

void SessionTest::Open() { Open(Config()); }

void SessionTest::Open(SnmpConfig config) {
  ASSERT_TRUE(agent_->ok());
  ASSERT_TRUE(listener_->ok());
  ASSERT_EQ(Snmp_Open(&config, descriptors_), 0) << testing::PrintToString(TakeEvents());
  // A connection to a listening UNIX socket completes in the backlog, so one thread can open the
  // session first and accept afterwards.
  trap_server_ = listener_->Accept();
  ASSERT_GE(trap_server_, 0);
  TakeEvents();
}

void SessionTest::ResetSession() {
  using namespace vesk::mgr;
  // The close runs with init at 1 whatever the test left there. The other state is reset after it,
  // so nothing the close changes, such as an error code, reaches the next test.
  init = 1;
  Snmp_Close();
  init = 0;
  snmp_mode = SNMP_SET_SYNC;
  snmpInt = {};
  nextReqId = 0;
  snmp_bad_response = 0;
  snmp_errno = 0;
  sys = kRealSys;
  clock::fake::disable();
}

namespace {

// The platform library keeps the loaded MIB description for the life of
// the process; loading one before the first test keeps each test's count
// of live blocks balanced (a later load replaces it block for block).
class MibLoaded : public testing::Environment {
  void SetUp() override {
    if (NewMIBFromFile(MibFile().c_str()) != 0) ADD_FAILURE() << "MIB file not loaded";
    TakeEvents();
  }
};

// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it.
const testing::Environment *const kMibLoaded = testing::AddGlobalTestEnvironment(new MibLoaded);

}  // namespace

Rescue::Rescue(int after_ms)
    : thread_([this, after_ms] {
        // Sleeping in steps of 10 ms keeps Stop from waiting out the whole of after_ms.
        for (int waited = 0; waited < after_ms && !stopped_; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stopped_) return;
        // Set before the datagram goes out, so a reader woken by it already finds fired() true.
        fired_ = true;
        sockaddr_storage self{};
        socklen_t size = sizeof self;
        getsockname(::fd, reinterpret_cast<sockaddr *>(&self), &size);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&self), size);
        close(s);
      }) {}

Rescue::~Rescue() { Stop(); }

void Rescue::Stop() {
  stopped_ = true;
  // The thread uses this object's members, so it must be joined before they are destroyed. The
  // joinable check lets the destructor call Stop again after a test has.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vesk::test
