// Signals and descriptors: an alarm every 200 ms does not stretch a
// waiting Get's time-out, the caller's SIGPIPE disposition survives trap
// reads, and a session whose descriptors lie above 1,024 works.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "reliability/hostile_peers.h"
#include "reliability/peers_fixture.h"
#include "reliability/session_env.h"
#include "support/log_capture.h"
#include "support/proc_stats.h"
#include "support/syscall_fault.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

const Event kNoResponse{4, "snmpmgr", "libveskmon:Snmp_GetResponse:error no response"};

class SignalsTest : public PeersTest {
 protected:
  void TearDown() override {
    clock::fake::on_poll(nullptr);
    PeersTest::TearDown();
  }
  void Open(HostileAgent::Script script, HostileTrapSink::Script traps = Idle) {
    MakePeers(std::move(script), std::move(traps));
    ASSERT_EQ(session_->Open(), 0);
    ASSERT_TRUE(sink_->WaitConnections(1, 5000));
    TakeEvents();
  }
};

// On the fake clock every wait for input is cut short by a signal 200 ms
// (logical) after it begins, for the whole of a Get the agent never
// answers: the Get still ends after its time-out, not later than a second
// beyond the time it takes without signals, and without a busy loop.
TEST_F(SignalsTest, AlarmEvery200MsDuringAWaitingGet) {
  Open(Never);
  Snmp_VarBind *list = Session::List();
  struct Run {
    std::int64_t logical_ms;
    long polls;
  };
  auto get = [&](bool alarms) {
    clock::fake::enable(1'000'000, 5);
    long interrupted = 0;
    clock::fake::on_poll([&](int timeout_ms) {
      if (!alarms || timeout_ms <= 200) return clock::fake::kProceed;
      ++interrupted;
      clock::fake::advance(200);
      errno = EINTR;
      return -1;
    });
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    const std::int64_t start = clock::now_ms();
    EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), -1);
    EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
    EXPECT_EQ(TakeEvents(), Events{kNoResponse});
    const Run run{clock::now_ms() - start, clock::fake::counts().polls};
    if (alarms) {
      EXPECT_GT(interrupted, 100) << "the alarms did not reach the waits";
    }
    clock::fake::on_poll(nullptr);
    clock::fake::disable();
    return run;
  };
  const Run quiet = get(false);
  const Run stormy = get(true);
  EXPECT_LE(stormy.logical_ms, quiet.logical_ms + 1000)
      << "without signals " << quiet.logical_ms << " ms, with " << stormy.logical_ms << " ms";
  EXPECT_GE(stormy.logical_ms, 60'000) << "the signals cut the time-out short";
  // One wait per 200 ms of the time-out, give or take the last pieces.
  EXPECT_LE(stormy.polls, stormy.logical_ms / 200 + 20);
  Snmp_FreeVarBindList(&list);
}

// The same with real alarms on the real clock, for the one-second wait of a
// Get that does not wait for its answer: SIGALRM every 200 ms, handled
// without the restart flag, ends it within its second (with room for a
// loaded machine), never restarting the wait afresh.
volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }

TEST_F(SignalsTest, RealAlarmsDuringTheOneSecondWait) {
  Open(Never);
  struct sigaction action {}, previous {};
  action.sa_handler = OnAlarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  g_alarms = 0;
  itimerval every{{0, 200'000}, {0, 200'000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  int32_t id = -1;
  SnmpPdu *response = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int rc = Snmp_GetResponse(0, &id, &response);
  const auto took = std::chrono::steady_clock::now() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
  EXPECT_GE(g_alarms, 3);
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the wait began afresh after each alarm";
  EXPECT_EQ(TakeEvents(), Events{kNoResponse});
}

// SameDisposition compares handler, flags and mask (signal by signal: the
// bytes of a sigset_t beyond the system's signals are not the system's).
bool SameDisposition(const struct sigaction &a, const struct sigaction &b) {
  if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&a.sa_mask, signo) != sigismember(&b.sa_mask, signo)) return false;
  return true;
}

void CallerPipeHandler(int) {}

// Whatever SIGPIPE disposition the caller has, trap reads leave it as it
// was: a whole record, a record cut by a reset and reconnected, and the end
// of the stream.
TEST_F(SignalsTest, SigpipeDispositionUnchangedAfterTrapReads) {
  const Bytes trap = TrapRecord(TrapMessage(6, 1, {{{0x2B, 6, 1}, 1}}));
  struct Disposition {
    const char *name;
    void (*handler)(int);
    int flags;
  };
  const Disposition dispositions[] = {{"default", SIG_DFL, 0},
                                      {"ignored", SIG_IGN, 0},
                                      {"the caller's handler", CallerPipeHandler, SA_RESTART}};
  struct sigaction original {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &original), 0);
  for (const Disposition &d : dispositions) {
    SCOPED_TRACE(d.name);
    Open(Once, [&](int c, long nth) {
      WriteAll(c, trap);
      WriteAll(c, trap);
      return nth == 1;  // the second connection ends after its records
    });
    struct sigaction mine {};
    mine.sa_handler = d.handler;
    mine.sa_flags = d.flags;
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGUSR2);
    ASSERT_EQ(sigaction(SIGPIPE, &mine, nullptr), 0);
    struct sigaction expected {};
    sigaction(SIGPIPE, nullptr, &expected);

    SnmpPdu *pdu = nullptr;
    EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), 0);
    Snmp_FreeSnmpPdu(pdu);
    {
      sysfault::Watch watch;
      sysfault::fail_nth(sysfault::Call::recv, 1, ECONNRESET);  // the message's read
      EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), -1);
    }
    ASSERT_TRUE(sink_->WaitConnections(2, 5000));
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), 0);
      Snmp_FreeSnmpPdu(pdu);
    }
    // The daemon closed its end: the end of the stream.
    EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), -1);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    EXPECT_TRUE(SameDisposition(after, expected))
        << "handler " << reinterpret_cast<void *>(after.sa_handler) << " (was "
        << reinterpret_cast<void *>(expected.sa_handler) << "), flags " << std::hex
        << after.sa_flags << " (was " << expected.sa_flags << ")";
    TakeEvents();
    session_.reset();
    sink_.reset();
    agent_.reset();
  }
  sigaction(SIGPIPE, &original, nullptr);
}

// With 1,100 descriptors already open, the session's descriptors lie above
// 1,024, beyond what select could watch: Gets, trap reads and a
// reconnection still work.
TEST_F(SignalsTest, SessionAbove1024Descriptors) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  if (limit.rlim_cur < 1300) {
    if (limit.rlim_max < 1300) GTEST_SKIP() << "the descriptor limit is below 1,300";
    limit.rlim_cur = 1300;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const Bytes trap = TrapRecord(TrapMessage(6, 9, {{{0x2B, 6, 1}, 9}}));
  agent_ = std::make_unique<HostileAgent>(Once);
  sink_ = std::make_unique<HostileTrapSink>([&](int c, long) {
    WriteAll(c, trap);
    return true;
  });
  std::vector<int> filler;
  const int null = open("/dev/null", O_RDONLY);
  while (OpenDescriptorCount() < 1100) filler.push_back(dup(null));
  session_ = std::make_unique<Session>(agent_->port(), sink_->path());
  ASSERT_EQ(session_->Open(), 0);
  EXPECT_GT(session_->fd(), 1024);
  EXPECT_GT(session_->trap_fd(), 1024);
  ASSERT_TRUE(sink_->WaitConnections(1, 5000));
  clock::fake::enable(1'000'000, 20);
  // A waiting Get; the trap waiting on the channel is read during it.
  int traps = 0;
  static int *counter;
  counter = &traps;
  ASSERT_EQ(Snmp_SetTrapHandler([](SnmpPdu *p) {
              ++*counter;
              Snmp_FreeSnmpPdu(p);
            }),
            0);
  for (int i = 0; i < 3; ++i) {
    Snmp_VarBind *list = Session::List();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->request_id, id);
    Snmp_FreeSnmpPdu(response);
    Snmp_FreeVarBindList(&list);
  }
  EXPECT_EQ(traps, 1);
  // A reconnection of the trap channel, from above 1,024 too.
  {
    sysfault::Watch watch;
    sysfault::fail_nth(sysfault::Call::poll, 1, EINTR);
    sysfault::fail_nth(sysfault::Call::read, 1, ECONNRESET);
    SnmpPdu *pdu = nullptr;
    EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), -1);
  }
  EXPECT_GT(vesk::mgr::trap_fd, 1024);
  ASSERT_TRUE(sink_->WaitConnections(2, 5000));
  SnmpPdu *pdu = nullptr;
  EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), 0);
  Snmp_FreeSnmpPdu(pdu);
  TakeEvents();
  session_.reset();
  for (int f : filler) close(f);
  close(null);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace vesk::test
