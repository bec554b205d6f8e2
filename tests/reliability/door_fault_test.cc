// fo_send_trap with each of its system calls failing in turn: every
// failure gives -1 and its one event, a signal's EINTR is retried, and no
// descriptor or mapping is left behind.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/syscall_fault.h"
#include "veskmon/helpers.h"

namespace vesk::test {
namespace {

using sysfault::Call;

// A door served at a private path: every call is answered with the status
// given, until the server stops.
class Door {
 public:
  explicit Door(std::int32_t status) : status_(status) {
    char dir[] = "/tmp/vesk_door_fault_XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/snmpd_door";
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    setenv("VESK_DOOR_PATH", path_.c_str(), 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Door() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    unsetenv("VESK_DOOR_PATH");
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  long calls() const { return calls_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      pollfd r{c, POLLIN, 0};
      std::int32_t request = 0;
      if (::poll(&r, 1, 5000) == 1 && ::recv(c, &request, sizeof request, 0) == 4) {
        ++calls_;
        const std::int32_t reply[2] = {0, status_};
        ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::int32_t status_;
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> calls_{0};
  std::thread thread_;
};

Event DoorEvent(const std::string &text) { return {3, "orv_snmp", text}; }

// Each call of fo_send_trap that can fail, the error it fails with, and
// what the caller then sees: a failure to reach the door, a failure of the
// call, or (for EINTR, which the door retries, and for close, whose
// failure changes nothing the caller asked for) success.
struct SweepRow {
  Call call;
  int err;
  enum Outcome { kOpenFails, kCallFails, kSucceeds } outcome;
};

const SweepRow kSweep[] = {
    {Call::socket, EMFILE, SweepRow::kOpenFails},
    {Call::socket, ENFILE, SweepRow::kOpenFails},
    {Call::connect, ECONNREFUSED, SweepRow::kOpenFails},
    {Call::connect, ENOENT, SweepRow::kOpenFails},
    {Call::connect, EINTR, SweepRow::kSucceeds},
    {Call::send, EPIPE, SweepRow::kCallFails},
    {Call::send, EINTR, SweepRow::kSucceeds},
    {Call::poll, ENOMEM, SweepRow::kCallFails},
    {Call::poll, EINTR, SweepRow::kSucceeds},
    {Call::recv, ECONNRESET, SweepRow::kCallFails},
    {Call::recv, EINTR, SweepRow::kSucceeds},
    {Call::mmap, ENOMEM, SweepRow::kCallFails},
    {Call::close, EIO, SweepRow::kSucceeds},
};

class DoorSweep : public testing::TestWithParam<SweepRow> {};

TEST_P(DoorSweep, EveryUseFailsCleanly) {
  const SweepRow &row = GetParam();
  Door door(0);
  int result = 0;
  const long uses = sysfault::ForEachSyscallFailure(
      row.call, row.err, [] { TakeEvents(); }, [&] { result = fo_send_trap(5); },
      [&](const sysfault::Step *step) {
        EXPECT_EQ(sysfault::open_descriptors(), 0);
        EXPECT_EQ(sysfault::live_mappings(), 0);
        const Events events = TakeEvents();
        if (step == nullptr || row.outcome == SweepRow::kSucceeds) {
          EXPECT_EQ(result, 0);
          EXPECT_EQ(events, Events{});
        } else if (row.outcome == SweepRow::kOpenFails) {
          EXPECT_EQ(result, -1);
          EXPECT_EQ(events,
                    Events{DoorEvent("fo_send_trap: Unable to open door " + std::to_string(row.err))});
          EXPECT_EQ(sysfault::calls(Call::send), 0) << "a door call without a door";
        } else {
          EXPECT_EQ(result, -1);
          EXPECT_EQ(events, Events{DoorEvent("fo_send_trap: " + std::to_string(row.err))});
        }
      },
      [] {});
  EXPECT_GE(uses, 1);
  RecordProperty("uses", static_cast<int>(uses));
}

INSTANTIATE_TEST_SUITE_P(Calls, DoorSweep, testing::ValuesIn(kSweep),
                         [](const testing::TestParamInfo<SweepRow> &info) {
                           return std::string(sysfault::name(info.param.call)) + "_" +
                                  std::to_string(info.param.err);
                         });

// The reply's memory is unmapped at its own address and size on every
// path that got one, the agent's error status included.
TEST(DoorFault, ReplyUnmappedAfterAnErrorStatus) {
  Door door(7);
  sysfault::Watch watch;
  EXPECT_EQ(fo_send_trap(1), 7);
  EXPECT_EQ(TakeEvents(), Events{DoorEvent("fo_send_trap: door returned error 7 ")});
  EXPECT_EQ(sysfault::calls(Call::mmap), 1);
  EXPECT_EQ(sysfault::calls(Call::munmap), 1);
  EXPECT_EQ(sysfault::live_mappings(), 0);
  EXPECT_EQ(sysfault::open_descriptors(), 0);
}

}  // namespace
}  // namespace vesk::test
