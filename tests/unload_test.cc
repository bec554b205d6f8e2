// The library unloaded while a thread that used it still runs, as plugin
// hosts and language bindings unload libraries: the program loads it with
// dlopen (it does not link it), a worker thread makes and releases records
// through it (which gives the thread free lists to release when it ends),
// the library is closed with dlclose, and only then does the worker end.
// Nothing of the library may run at that thread's exit after its code is
// gone; a crash there fails the test.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/value.h"

namespace {

// The functions the worker calls, looked up in the loaded library.
struct Api {
  OctetString *(*make_string)(const unsigned char *, int32_t);
  void (*free_string)(OctetString *);
  OID *(*make_oid)(const uint32_t *, int32_t);
  void (*free_oid)(OID *);
};

template <class F>
void lookup(void *library, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(library, name));
  ASSERT_NE(*fn, nullptr) << name << ": " << dlerror();
}

// Use makes and releases records of every class, and keeps some released
// blocks on the thread's lists.
void Use(const Api &api) {
  const uint32_t sids[] = {1, 3, 6, 1, 4, 1, 42, 2, 1, 1, 0};
  for (int round = 0; round < 20; ++round) {
    std::vector<OctetString *> strings;
    for (int32_t n = 0; n <= 400; n += 9) {
      std::vector<unsigned char> bytes(static_cast<size_t>(n), 'u');
      strings.push_back(api.make_string(bytes.data(), n));
    }
    for (OctetString *os : strings) api.free_string(os);
    api.free_oid(api.make_oid(sids, 11));
  }
}

// Gate lets one thread wait, bounded, for a step of another.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(Unload, WorkerEndsAfterDlclose) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    void *library = dlopen(VESK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    Api api{};
    lookup(library, "MakeOctetString", &api.make_string);
    lookup(library, "FreeOctetString", &api.free_string);
    lookup(library, "MakeOID", &api.make_oid);
    lookup(library, "FreeOID", &api.free_oid);
    if (HasFatalFailure()) return;

    Gate used, closed;
    bool closed_in_time = false;
    std::thread worker([&] {
      Use(api);
      used.open();
      closed_in_time = closed.wait();
      // The thread ends here, after the library was closed.
    });
    const bool used_in_time = used.wait();
    EXPECT_EQ(dlclose(library), 0) << dlerror();
    closed.open();
    worker.join();
    EXPECT_TRUE(used_in_time);
    EXPECT_TRUE(closed_in_time);
  }
}

// Several workers, each ending after the close, and the library loaded
// again for the next round.
TEST(Unload, ManyWorkersEndAfterDlclose) {
  void *library = dlopen(VESK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  Api api{};
  lookup(library, "MakeOctetString", &api.make_string);
  lookup(library, "FreeOctetString", &api.free_string);
  lookup(library, "MakeOID", &api.make_oid);
  lookup(library, "FreeOID", &api.free_oid);
  if (HasFatalFailure()) return;

  constexpr int kWorkers = 4;
  Gate used[kWorkers], closed;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      Use(api);
      used[i].open();
      closed.wait();
    });
  }
  for (Gate &g : used) EXPECT_TRUE(g.wait());
  EXPECT_EQ(dlclose(library), 0) << dlerror();
  closed.open();
  for (std::thread &t : workers) t.join();
}

}  // namespace
