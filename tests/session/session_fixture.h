// What the session tests share: a sandbox directory that stands for ORVETC
// (with platform.conf and the trap channel's path), a listening trap
// channel, a fake agent, and a fixture that opens the session against them
// and puts the library's state back after each test.

#ifndef VESK_TESTS_SESSION_FIXTURE_H
#define VESK_TESTS_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/seam_control.h"
#include "support/alloc_fault.h"
#include "support/fake_agent.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "veskmon/session.h"

namespace vesk::test {

// An environment variable set (or unset, for nullopt) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A listening UNIX-domain stream socket at a path: the trap-sink daemon's
// end of the trap channel.
class TrapListener {
 public:
  explicit TrapListener(std::string path);
  ~TrapListener();
  bool ok() const { return fd_ >= 0; }
  // Accept returns the daemon's end of the next connection, or -1 after
  // timeout_ms.
  int Accept(int timeout_ms = 2000);
  // Drain accepts and closes the connections waiting.
  void Drain();
  // Stop closes the listening socket and removes its path.
  void Stop();

 private:
  std::string path_;
  int fd_ = -1;
};

// A trap record as the daemon writes it: address, port, host-order length,
// message.
std::vector<std::uint8_t> TrapRecord(const std::vector<std::uint8_t> &message,
                                     std::int32_t announced);
inline std::vector<std::uint8_t> TrapRecord(const std::vector<std::uint8_t> &message) {
  return TrapRecord(message, static_cast<std::int32_t>(message.size()));
}

// The encoded SNMPv1 trap message with the given numbers and one INTEGER
// binding name = value (dotted name).
std::vector<std::uint8_t> TrapMessage(int generic, int specific, const std::string &name,
                                      std::int32_t value);
// An encoded GetResponse with request_id and no bindings.
std::vector<std::uint8_t> ResponseMessage(std::int32_t request_id);

// WriteAll writes every byte or fails the test.
void WriteAllBytes(int fd, const std::vector<std::uint8_t> &bytes);

// OpenDescriptorCount counts the process's open descriptors.
int OpenDescriptorCount();

// The MIB description file that the build generates.
std::string MibFile();

// Dotted text of an identifier.
std::string Dotted(const OID *oid);

// Events of one module only.
Events EventsOf(const Events &events, const std::string &module);

// SweepAllocations makes every allocation of call fail in turn, as
// ForEachAllocationFailure does, for calls whose allocations pass through
// the platform and codec libraries: at each step the result must be the
// failure and nothing may be left allocated; the events of module snmpmgr
// must be own[n] for the library's own steps, and later (the same for
// every later step) after them. Each step is also run with every later
// allocation failing. Ends when the call succeeds.
template <class Call, class Release>
void SweepAllocations(Call call, Release release, const std::vector<Events> &own,
                      const Events &later) {
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
    for (bool persistent : {false, true}) {
      const long live_before = seam::live();
      TakeEvents();
      seam::fail_nth_from_now(static_cast<long>(n), persistent);
      auto result = call();
      const bool fired = seam::fired();
      seam::disarm();
      const Events events = EventsOf(TakeEvents(), "snmpmgr");
      if (!fired) {
        EXPECT_GE(n, own.size());
        EXPECT_FALSE(IsFailureResult(result));
        release(result);
        EXPECT_EQ(seam::live(), live_before);
        return;
      }
      EXPECT_TRUE(IsFailureResult(result));
      if (!IsFailureResult(result)) release(result);
      EXPECT_EQ(seam::live(), live_before) << (persistent ? "persistent" : "single");
      if (!persistent) {
        EXPECT_EQ(events, n < own.size() ? own[n] : later);
      }
    }
    if (n > 200) {
      ADD_FAILURE() << "no end of allocations";
      return;
    }
  }
}

class SessionTest : public testing::Test {
 protected:
  static constexpr char kCommunity[] = "test-community";
  SessionTest();
  ~SessionTest() override;
  void TearDown() override;

  // Config is a complete configuration for the sandbox and the fake agent.
  SnmpConfig Config();
  // Open opens the session with Config() and accepts its trap channel.
  void Open();
  void Open(SnmpConfig config);
  // ResetSession puts every piece of the library's state back to its
  // initial value (the session closed).
  static void ResetSession();

  TempDir sandbox_;
  ScopedEnv orvetc_;
  ScopedEnv host_;
  std::string trap_path_;
  std::unique_ptr<TrapListener> listener_;
  std::unique_ptr<FakeAgent> agent_;
  int descriptors_[2] = {-1, -1};
  int trap_server_ = -1;  // the daemon's end of the session's trap channel
};

// Rescue ends a read of the agent socket that would wait on with nothing
// to come: unless stopped within after_ms, it sends a stray datagram to
// the socket, and fired() tells the test so.
class Rescue {
 public:
  explicit Rescue(int after_ms = 3000);
  ~Rescue();
  Rescue(const Rescue &) = delete;
  Rescue &operator=(const Rescue &) = delete;
  void Stop();
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_SESSION_FIXTURE_H
