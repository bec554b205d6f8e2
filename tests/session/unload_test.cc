// The session library as a plugin host uses it: loaded with dlopen (the
// shared library of the build, not linked into this program), a session
// opened, used for a Get against Net-SNMP's agent and closed on a worker
// thread that then ends, and the library unloaded with dlclose.
//
// - The host's own SIGIO disposition is back after the unload, so that a
//   SIGIO then runs the host's handler instead of the library's unmapped
//   one; a handler the host installed meanwhile stays.
// - No block that the library released holds the session's community. The
//   program watches every release: in the optimised build it replaces the C
//   library's free(), under the address sanitizer it installs the
//   sanitizer's free hook; either way each block is looked at before it is
//   released. The library keeps released blocks on per-thread free lists in
//   the optimised build; they go back to free() when the worker ends, and
//   are looked at then.

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "support/snmpd_fixture.h"
#include "support/temp_dir.h"
#include "veskmon/session.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
// The sanitizer's allocator interface (not every compiler ships its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, std::size_t),
    void (*free_hook)(const volatile void *));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void *block);
#endif

namespace {

// The community of the sessions here: 40 characters, none of them repeated
// in a way that a stray match could mistake.
constexpr char kCommunity[] = "Kq7vT2mZ9xLp4wR8nB3cY6hJ1sD5fG0aUeQiOoVk";
static_assert(sizeof kCommunity - 1 == 40);
// A block holds a copy when it holds any kPiece consecutive characters of
// the community: a free list's link, or malloc's, overwrites the first
// bytes of a released block.
constexpr std::size_t kPiece = 16;

// --- The watch on released blocks ---

std::atomic<bool> g_watching{false};
std::atomic<long> g_released{0};
std::atomic<long> g_holding{0};
std::atomic<std::size_t> g_holding_size{0};

bool holds_community(const void *block, std::size_t size) {
  const std::size_t length = sizeof kCommunity - 1;
  for (std::size_t at = 0; at + kPiece <= length; ++at)
    if (memmem(block, size, kCommunity + at, kPiece) != nullptr) return true;
  return false;
}

void look_at(const void *block, std::size_t size) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  g_released.fetch_add(1, std::memory_order_relaxed);
  if (holds_community(block, size)) {
    g_holding.fetch_add(1, std::memory_order_relaxed);
    g_holding_size.store(size, std::memory_order_relaxed);
  }
}

#ifdef __SANITIZE_ADDRESS__
void sanitizer_free_hook(const volatile void *block) {
  const void *b = const_cast<const void *>(block);
  look_at(b, __sanitizer_get_allocated_size(b));
}
void sanitizer_malloc_hook(const volatile void *, std::size_t) {}
[[maybe_unused]] const bool g_hooked =
    __sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook, sanitizer_free_hook) != 0;
#endif

// Watch counts the released blocks, and those that hold the community,
// while it lives.
class Watch {
 public:
  Watch() {
    g_released = 0;
    g_holding = 0;
    g_holding_size = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
  long released() const { return g_released; }
  long holding() const { return g_holding; }
  std::size_t holding_size() const { return g_holding_size; }
};

}  // namespace

#ifndef __SANITIZE_ADDRESS__
// The C library's free() behind the watch: every release in the process,
// the loaded libraries' included, comes here first.
extern "C" void __libc_free(void *block);
extern "C" void free(void *block) {
  if (block != nullptr && g_watching.load(std::memory_order_relaxed))
    look_at(block, malloc_usable_size(block));
  __libc_free(block);
}
#endif

namespace {

// --- The loaded library ---

struct Library {
  void *handle = nullptr;
  int (*open)(SnmpConfig *, int32_t *) = nullptr;
  void (*close)() = nullptr;
  int (*get)(Snmp_VarBind *, int, int32_t *, SnmpPdu **) = nullptr;
  int (*make_null)(Snmp_VarBind **, const char *, int32_t) = nullptr;
  void (*free_list)(Snmp_VarBind **) = nullptr;
  void (*free_pdu)(SnmpPdu *) = nullptr;
};

template <class F>
void lookup(void *handle, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(handle, name));
  ASSERT_NE(*fn, nullptr) << name << ": " << dlerror();
}

void Load(Library *library) {
  library->handle = dlopen(VESKMON_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library->handle, nullptr) << dlerror();
  lookup(library->handle, "Snmp_Open", &library->open);
  lookup(library->handle, "Snmp_Close", &library->close);
  lookup(library->handle, "Snmp_Get", &library->get);
  lookup(library->handle, "Snmp_MakeVarBindWithNull", &library->make_null);
  lookup(library->handle, "Snmp_FreeVarBindList", &library->free_list);
  lookup(library->handle, "Snmp_FreeSnmpPdu", &library->free_pdu);
}

// Unload closes the library and tells whether it is gone from the process.
bool Unload(Library *library) {
  EXPECT_EQ(dlclose(library->handle), 0) << dlerror();
  library->handle = nullptr;
  void *still = dlopen(VESKMON_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (still == nullptr) return true;
  dlclose(still);
  return false;
}

// What the worker did.
struct Use {
  int opened = -1;
  int got = -1;
  bool answered = false;
  int32_t descriptors[2] = {-1, -1};
};

// UseSession opens a session with the community, sends one Get of sysDescr.0
// and takes its answer, and closes the session unless keep_open.
Use UseSession(const Library &library, SnmpConfig config, bool keep_open) {
  Use use;
  use.opened = library.open(&config, use.descriptors);
  if (use.opened != 0) return use;
  Snmp_VarBind *list = nullptr;
  if (library.make_null(&list, "sysDescr", 0) == 0) {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    use.got = library.get(list, SNMP_WAIT_FLAG, &id, &response);
    use.answered = response != nullptr && response->request_id == id &&
                   response->error_status == 0 && response->vb_list != nullptr;
    library.free_pdu(response);
    library.free_list(&list);
  }
  if (!keep_open) library.close();
  return use;
}

int g_host_handled = 0;
void HostHandler(int) { ++g_host_handled; }
void OtherHostHandler(int) { g_host_handled += 100; }

struct sigaction Disposition() {
  struct sigaction current {};
  sigaction(SIGIO, nullptr, &current);
  return current;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);
}

class UnloadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    snmpd_ = new vesk::test::Snmpd(
        {.community = kCommunity, .config = {"sysdescr vesk test agent"}});
  }
  static void TearDownTestSuite() {
    delete snmpd_;
    snmpd_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(snmpd_->ok()) << snmpd_->log();
    ASSERT_FALSE(sandbox_.path().empty());
    // The trap-sink daemon's end of the trap channel: connections wait in
    // the backlog, which is all that opening a session needs.
    trap_path_ = sandbox_ / "draxl";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(trap_path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, trap_path_.c_str(), trap_path_.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    setenv("TARQ_HOSTNAME", "alpha", 1);
    saved_ = Disposition();
  }

  void TearDown() override {
    sigaction(SIGIO, &saved_, nullptr);
    unsetenv("TARQ_HOSTNAME");
    if (listener_ >= 0) close(listener_);
  }

  SnmpConfig Config() {
    SnmpConfig config{};
    config.MIBfname = const_cast<char *>(VESKMON_MIB_FILE);
    config.clusterName = const_cast<char *>(kCommunity);
    config.host = const_cast<char *>("127.0.0.1");
    config.trap_fifo_path = const_cast<char *>(trap_path_.c_str());
    config.port = snmpd_->port();
    config.timeOut = 60;
    return config;
  }

  // OnWorker runs the uses of a session on a thread of its own, which ends
  // before this returns.
  Use OnWorker(const Library &library, int sessions, bool keep_open) {
    Use last;
    const SnmpConfig config = Config();
    std::thread worker([&] {
#ifdef __SANITIZE_ADDRESS__
      // What the library keeps for the life of the process (the loaded MIB
      // description, and the copies of a session left open) is lost with
      // it at the unload: not counted as this program's leaks.
      __lsan_disable();
#endif
      for (int n = 0; n < sessions; ++n) last = UseSession(library, config, keep_open);
#ifdef __SANITIZE_ADDRESS__
      __lsan_enable();
#endif
    });
    worker.join();
    return last;
  }

  static vesk::test::Snmpd *snmpd_;
  vesk::test::TempDir sandbox_;
  std::string trap_path_;
  int listener_ = -1;
  struct sigaction saved_ {};
};

vesk::test::Snmpd *UnloadTest::snmpd_ = nullptr;

// After dlclose, SIGIO has the disposition that the library's first
// installation replaced, unless the host replaced the library's handler
// itself; a session left open at the unload makes a default disposition
// ignore the signal, which the session's descriptors may still raise.
TEST_F(UnloadTest, SigioIsTheHostsAgainAfterDlclose) {
  struct Case {
    const char *what;
    void (*before)(int);      // the host's disposition before the first open
    void (*after_close)(int); // what the host installs after the close, or null
    bool keep_open;           // the session is not closed before the unload
    void (*expected)(int);    // the disposition after the unload
    int handled;              // what a SIGIO then adds to g_host_handled
  };
  const Case cases[] = {
      {"the host's handler comes back", HostHandler, nullptr, false, HostHandler, 1},
      {"a handler installed since stays", HostHandler, OtherHostHandler, false, OtherHostHandler,
       100},
      {"the host's default comes back", SIG_DFL, nullptr, false, SIG_DFL, 0},
      {"an open session: the host's handler", HostHandler, nullptr, true, HostHandler, 1},
      {"an open session: ignored, not the default", SIG_DFL, nullptr, true, SIG_IGN, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetDisposition(c.before);
    Library library;
    Load(&library);
    if (HasFatalFailure()) return;
    // Two sessions in turn: the second installation finds the library's
    // own handler, which is not the host's.
    const Use use = OnWorker(library, 2, c.keep_open);
    EXPECT_EQ(use.opened, 0);
    EXPECT_EQ(use.got, 0);
    EXPECT_TRUE(use.answered);
    // The library's handler stays installed after the close.
    EXPECT_NE(Disposition().sa_handler, c.before);
    if (c.after_close != nullptr) SetDisposition(c.after_close);
    EXPECT_TRUE(Unload(&library)) << "the library is still mapped";
    const struct sigaction now = Disposition();
    EXPECT_EQ(now.sa_handler, c.expected);
    if (c.keep_open) {
      for (int descriptor : use.descriptors)
        if (descriptor >= 0) close(descriptor);
    }
    // The signal itself, once the disposition is one that keeps the
    // process alive.
    if (now.sa_handler == c.expected && c.expected != SIG_DFL) {
      g_host_handled = 0;
      raise(SIGIO);
      EXPECT_EQ(g_host_handled, c.handled);
    }
  }
}

// After one Get and the last Snmp_Close, on a thread that then ends, no
// released block holds the community: not the session's copy, not a
// request's or an answer's message record, not an encoded message.
TEST_F(UnloadTest, NoReleasedBlockHoldsTheCommunity) {
  // The watch sees a released copy of the community.
  {
    Watch watch;
    void *copy = malloc(64);
    ASSERT_NE(copy, nullptr);
    std::memcpy(copy, kCommunity, sizeof kCommunity);
    asm volatile("" : : "r"(copy) : "memory");  // the copy is made and released
    free(copy);
    EXPECT_EQ(watch.holding(), 1);
  }
  Library library;
  Load(&library);
  if (HasFatalFailure()) return;
  Use use;
  long released = 0;
  long holding = 0;
  std::size_t holding_size = 0;
  {
    Watch watch;
    use = OnWorker(library, 1, false);
    released = watch.released();
    holding = watch.holding();
    holding_size = watch.holding_size();
  }
  EXPECT_EQ(use.opened, 0);
  EXPECT_EQ(use.got, 0);
  EXPECT_TRUE(use.answered);
  EXPECT_GT(released, 10) << "the watch saw the releases";
  EXPECT_EQ(holding, 0) << "released blocks with the community; the last of " << holding_size
                        << " bytes";
  EXPECT_TRUE(Unload(&library));
}

}  // namespace
