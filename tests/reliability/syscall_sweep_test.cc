// Every system call of Snmp_Open, of a synchronous Get, of a trap read and
// of the retry wrapper's reconnection, failed in turn: each failure gives
// its events and code, a signal's EINTR (and a full socket's EAGAIN) is
// retried, and no descriptor is left open.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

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
#include "veskmon/helpers.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

using sysfault::Call;

constexpr int kRealPollMs = 20;

Event Mgr(int level, const std::string &text) { return {level, "snmpmgr", text}; }
std::string Err(int err) { return std::strerror(err); }

// Relevant keeps the events of the session and the helpers, without the
// open's resolved configuration and the packet lengths.
Events Relevant(const Events &events) {
  Events out;
  for (const Event &e : events) {
    if (e.module != "snmpmgr" && e.module != "orv_snmp") continue;
    if (e.level == 7 && (e.text.rfind("Snmp_Open: ", 0) == 0 ||
                         e.text.rfind("snmp_Process_Data, ", 0) == 0))
      continue;
    out.push_back(e);
  }
  return out;
}

class SweepTest : public PeersTest {
 protected:
  void Peers(HostileAgent::Script script = Once, HostileTrapSink::Script traps = Idle) {
    MakePeers(std::move(script), std::move(traps));
    clock::fake::enable(1'000'000, kRealPollMs);
  }
};

// --- Snmp_Open ---

// How the open is configured: a dotted agent address, an agent host name
// for the resolver, or no host at all (the local host name).
enum class Host { dotted, named, local };

struct OpenRow {
  Host host;
  Call call;
  int err;
};

// The calls of one open, in order: the trap channel (socket, connect,
// sigaction, three fcntl), the agent socket (socket, sigaction, three
// fcntl), and for a name the resolver, for no name the local host name
// first.
const OpenRow kOpenRows[] = {
    {Host::dotted, Call::socket, EMFILE},     {Host::dotted, Call::connect, ECONNREFUSED},
    {Host::dotted, Call::connect, EINTR},     {Host::dotted, Call::sigaction, EINVAL},
    {Host::dotted, Call::fcntl, EBADF},       {Host::named, Call::gethostbyname_r, ENOENT},
    {Host::named, Call::gethostbyname_r, EAGAIN}, {Host::local, Call::gethostname, EFAULT},
};

// Expected is what a failed open logs and which code it leaves, from the
// use that failed: the trap channel's uses come first.
struct Expected {
  Events events;
  int32_t code;
};

Expected OpenFailure(const OpenRow &row, long nth, const std::string &trap_path,
                     const std::string &host) {
  const std::string trap16 = "libveskmon:Snmp_Open:error connecting to trap-sink daemon";
  const std::string io5 = "libveskmon:Snmp_Open:IO error";
  const std::string e = Err(row.err);
  switch (row.call) {
    case Call::socket:
      if (nth == 1)
        return {{Mgr(3, "libveskmon:snmp_initTrapIO:socket:" + e), Mgr(3, trap16)}, 16};
      return {{Mgr(3, "libveskmon:snmp_initIO:socket:" + e), Mgr(3, io5)}, 5};
    case Call::connect:
      return {{Mgr(3, "libveskmon:snmp_initTrapIO:connect:" + trap_path + ":" + e),
               Mgr(3, "Is draxl running or does " + trap_path + " exist?"), Mgr(3, trap16)},
              16};
    case Call::sigaction:
      if (nth == 1)
        return {{Mgr(3, "libveskmon:snmp_initTrapIO:sigaction:" + e), Mgr(3, trap16)}, 16};
      return {{Mgr(3, "libveskmon:snmp_initIO:sigaction:" + e), Mgr(3, io5)}, 5};
    case Call::fcntl:
      if (nth <= 3)
        return {{Mgr(3, "libveskmon:snmp_initTrapIO:ioctl:" + e), Mgr(3, trap16)}, 16};
      return {{Mgr(3, "libveskmon:snmp_initIO:ioctl:" + e), Mgr(3, io5)}, 5};
    case Call::gethostbyname_r:
      return {{Mgr(2, "gethostname_r(" + host + ") failed; errno " + e + "."),
               Mgr(3, "libveskmon:snmp_initIO:gethostbyname_r:" + e), Mgr(3, io5)},
              5};
    case Call::gethostname:
      return {{Mgr(3, "libveskmon:Snmp_Open:gethostname failed\n")}, 0};
    default:
      return {};
  }
}

class OpenSweep : public SweepTest, public testing::WithParamInterface<OpenRow> {};

TEST_P(OpenSweep, EveryFailureUndoesTheOpen) {
  const OpenRow &row = GetParam();
  Peers();
  std::string host = "127.0.0.1";
  if (row.host == Host::named) host = "localhost";
  char *const dotted = session_->config().host;
  if (row.host == Host::named) session_->config().host = host.data();
  if (row.host == Host::local) session_->config().host = nullptr;
  int rc = 0;
  const long uses = sysfault::ForEachSyscallFailure(
      row.call, row.err,
      [] {
        snmp_errno = 0;
        TakeEvents();
      },
      [&] { rc = session_->Open(); },
      [&](const sysfault::Step *step) {
        const Events events = Relevant(TakeEvents());
        if (step == nullptr) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(events, Events{});
          EXPECT_EQ(sysfault::open_descriptors(), 2) << "the session's two";
          return;
        }
        const Expected want = OpenFailure(row, step->nth, sink_->path(), host);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(events, want.events);
        EXPECT_EQ(snmp_errno, want.code);
        EXPECT_EQ(vesk::mgr::init, 0) << "the failed open still counts";
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(sysfault::open_descriptor_list(), std::vector<int>{}) << "left open";
      },
      [] { Session::CloseAll(); });
  session_->config().host = dotted;
  EXPECT_GE(uses, 1);
  RecordProperty("uses", static_cast<int>(uses));
}

std::string OpenRowName(const testing::TestParamInfo<OpenRow> &info) {
  static const char *const kHosts[] = {"dotted", "named", "local"};
  return std::string(kHosts[static_cast<int>(info.param.host)]) + "_" +
         sysfault::name(info.param.call) + "_" + std::to_string(info.param.err);
}

INSTANTIATE_TEST_SUITE_P(Calls, OpenSweep, testing::ValuesIn(kOpenRows), OpenRowName);

// A connect cut short by a signal is not retried (a UNIX-domain connect
// that reports EINTR may still be completing): the open fails like a
// refused connection. The row above checks exactly that.

// --- A synchronous Get ---

struct GetRow {
  Call call;
  int err;
  enum { kAnswered, kNotSent } outcome;
};

const GetRow kGetRows[] = {
    {Call::sendto, ENOBUFS, GetRow::kNotSent},  {Call::sendto, EPERM, GetRow::kNotSent},
    {Call::sendto, EAGAIN, GetRow::kAnswered},  {Call::sendto, EINTR, GetRow::kAnswered},
    {Call::poll, EINTR, GetRow::kAnswered},     {Call::poll, ENOMEM, GetRow::kAnswered},
    {Call::recvfrom, EINTR, GetRow::kAnswered}, {Call::recvfrom, ECONNREFUSED, GetRow::kAnswered},
    // The agent socket's input signal held for the wait.
    {Call::fcntl, EBADF, GetRow::kAnswered},
};

class GetSweep : public SweepTest, public testing::WithParamInterface<GetRow> {};

TEST_P(GetSweep, EveryFailureEndsWithinTheTimeOut) {
  const GetRow &row = GetParam();
  Peers();
  ASSERT_EQ(session_->Open(), 0);
  Snmp_VarBind *list = Session::List();
  int rc = 0;
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  std::int64_t started = 0;
  long sent_before = 0;
  const long uses = sysfault::ForEachSyscallFailure(
      row.call, row.err,
      [&] {
        // Each run starts as the first Get after an open: the signals just
        // switched on, nothing held.
        ASSERT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
        snmp_errno = 0;
        TakeEvents();
        started = clock::now_ms();
        sent_before = agent_->requests();
      },
      [&] { rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response); },
      [&](const sysfault::Step *step) {
        const Events events = Relevant(TakeEvents());
        const std::int64_t took = clock::now_ms() - started;
        EXPECT_LE(took, 62'000) << "the Get outlasted its time-out";
        EXPECT_EQ(sysfault::open_descriptors(), 0);
        if (step == nullptr || row.outcome == GetRow::kAnswered) {
          EXPECT_EQ(rc, 0);
          ASSERT_NE(response, nullptr);
          EXPECT_EQ(response->request_id, id);
          Snmp_FreeSnmpPdu(response);
          response = nullptr;
          if (step != nullptr && row.call == Call::poll && row.err != EINTR) {
            // A failed wait either reports itself or is slept out.
            EXPECT_LE(events.size(), 1u);
            if (!events.empty()) {
              EXPECT_EQ(events[0], Mgr(3, "libveskmon:snmp_Receive:poll:" + Err(row.err)));
            }
          } else {
            EXPECT_EQ(events, Events{});
          }
          if (step != nullptr && row.err == EAGAIN) {
            EXPECT_EQ(clock::fake::counts().slept_ms, 1000) << "sent again a second later";
          }
          return;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
        EXPECT_EQ(agent_->requests(), sent_before) << "the failed send reached the agent";
        EXPECT_EQ(events,
                  (Events{Mgr(3, "SendRequest failed. errno " + Err(row.err) +
                                     ". Resubmitting request..."),
                          Mgr(3, "libveskmon:snmp_IO:error sending IO"),
                          Mgr(4, "libveskmon:Snmp_GetResponse:error no response")}));
      },
      [] { Session::Drain(); });
  Snmp_FreeVarBindList(&list);
  EXPECT_GE(uses, 1);
  RecordProperty("uses", static_cast<int>(uses));
}

INSTANTIATE_TEST_SUITE_P(Calls, GetSweep, testing::ValuesIn(kGetRows),
                         [](const testing::TestParamInfo<GetRow> &info) {
                           return std::string(sysfault::name(info.param.call)) + "_" +
                                  std::to_string(info.param.err);
                         });

// --- A trap read ---

struct TrapRow {
  Call call;
  int err;
  enum { kDelivered, kReconnected, kLost } outcome;
};

const TrapRow kTrapRows[] = {
    {Call::read, EINTR, TrapRow::kDelivered},
    {Call::read, EAGAIN, TrapRow::kDelivered},
    {Call::read, ECONNRESET, TrapRow::kReconnected},
    {Call::read, EPIPE, TrapRow::kReconnected},
    {Call::read, EIO, TrapRow::kLost},
    // The message's read, which takes what is there without waiting (and
    // waits for input only when nothing is: EAGAIN).
    {Call::recv, EINTR, TrapRow::kDelivered},
    {Call::recv, EAGAIN, TrapRow::kDelivered},
    {Call::recv, ECONNRESET, TrapRow::kReconnected},
    {Call::recv, EIO, TrapRow::kLost},
};

// WaitReadable waits (a bounded real time) until count bytes wait on fd.
bool WaitReadable(int fd, std::size_t count) {
  for (int i = 0; i < 5000; ++i) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) == 0 && static_cast<std::size_t>(available) >= count)
      return true;
    usleep(1000);
  }
  return false;
}

class TrapSweep : public SweepTest, public testing::WithParamInterface<TrapRow> {};

// The daemon writes one trap record on every connection, in one piece, so
// that the header takes exactly one read and the message one recv.
TEST_P(TrapSweep, EveryFailureLosesAtMostTheRecord) {
  const TrapRow &row = GetParam();
  const Bytes record = TrapRecord(TrapMessage(6, 3, {{{0x2B, 6, 1, 2}, 11}}));
  // The daemon outlives this body (the fixture stops it), so it keeps its
  // own copy of the record.
  Peers(Once, [record](int c, long) {
    WriteAll(c, record);
    return true;
  });
  int rc = 0;
  SnmpPdu *trap = nullptr;
  long connections = 0;
  const long uses = sysfault::ForEachSyscallFailure(
      row.call, row.err,
      [&] {
        Session::CloseAll();
        ASSERT_EQ(session_->Open(), 0);
        ASSERT_TRUE(WaitReadable(vesk::mgr::trap_fd, record.size()));
        connections = sink_->connections();
        snmp_errno = 0;
        TakeEvents();
      },
      [&] { rc = Snmp_Receive(vesk::mgr::trap_fd, &trap); },
      [&](const sysfault::Step *step) {
        const Events events = Relevant(TakeEvents());
        if (step == nullptr || row.outcome == TrapRow::kDelivered) {
          EXPECT_EQ(rc, 0);
          ASSERT_NE(trap, nullptr);
          EXPECT_EQ(trap->type, TRAP_TYPE);
          EXPECT_EQ(trap->specific_trap, 3);
          Snmp_FreeSnmpPdu(trap);
          trap = nullptr;
          EXPECT_EQ(events, Events{});
          EXPECT_EQ(sysfault::open_descriptors(), 0);
          return;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().text.rfind("read trap_fd ", 0), 0u) << events.front().text;
        EXPECT_NE(events.front().text.find("errno " + Err(row.err)), std::string::npos);
        EXPECT_EQ(events.back().text.substr(events.back().text.size() - 12), " read failed")
            << events.back().text;
        if (row.outcome == TrapRow::kReconnected) {
          // The channel was connected anew: one new descriptor, the old
          // one closed.
          EXPECT_EQ(sysfault::open_descriptors(), 1);
          EXPECT_NE(vesk::mgr::trap_fd, -1);
          EXPECT_TRUE(sink_->WaitConnections(connections + 1, 5000));
        } else {
          EXPECT_EQ(sysfault::open_descriptors(), 0);
        }
      },
      [&] { Session::CloseAll(); });
  EXPECT_GE(uses, 1);
  RecordProperty("uses", static_cast<int>(uses));
}

INSTANTIATE_TEST_SUITE_P(Calls, TrapSweep, testing::ValuesIn(kTrapRows),
                         [](const testing::TestParamInfo<TrapRow> &info) {
                           return std::string(sysfault::name(info.param.call)) + "_" +
                                  std::to_string(info.param.err);
                         });

// --- The retry wrapper's reconnection ---

struct RetryRow {
  Call call;
  int err;
};

// The reconnection opens with the defaults: the local host name and the
// resolver come in too.
const RetryRow kRetryRows[] = {
    {Call::socket, EMFILE},      {Call::connect, ECONNREFUSED}, {Call::sigaction, EINVAL},
    {Call::fcntl, EBADF},        {Call::gethostname, EFAULT},   {Call::gethostbyname_r, ENOENT},
    {Call::sendto, ENOBUFS},
};

class RetrySweep : public SweepTest, public testing::WithParamInterface<RetryRow> {};

// The agent is down for the first cycle and back for the reconnection; a
// failure of the reconnection ends the wrapper with -1 and its warnings, a
// failure after it is retried; either way nothing is left open.
TEST_P(RetrySweep, EveryFailureOfTheReconnection) {
  const RetryRow &row = GetParam();
  if (!LocalNameIsLoopback()) GTEST_SKIP() << "the local host name does not lead to 127.0.0.1";
  MakeDefaultPeers();
  clock::fake::enable(1'000'000, kRealPollMs);
  int rc = 0;
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  Snmp_VarBind *list = nullptr;
  bool reconnecting = false;
  const long uses = sysfault::ForEachSyscallFailure(
      row.call, row.err,
      [&] {
        Session::CloseAll();
        agent_->Start();
        ASSERT_EQ(open_snmpd_connection(nullptr), 1);
        list = Session::List();
        agent_->Stop();
        TakeEvents();
      },
      [&] {
        reconnecting = false;
        // No attempt asks for the local host name: the first to do so is
        // the reconnection's open.
        sysfault::before_nth(Call::gethostname, 1, [&] {
          reconnecting = true;
          agent_->Start();
        });
        rc = Snmp_Get_Retry(list, SNMP_WAIT_FLAG, &id, &response);
      },
      [&](const sysfault::Step *) {
        const Events events = Relevant(TakeEvents());
        EXPECT_TRUE(reconnecting);
        const Event reopening{4, "orv_snmp", "Re-opening SNMP connection after failures."};
        EXPECT_EQ(std::count(events.begin(), events.end(), reopening), 1);
        if (rc == 0) {
          ASSERT_NE(response, nullptr);
          EXPECT_EQ(response->request_id, id);
          Snmp_FreeSnmpPdu(response);
          response = nullptr;
        } else {
          EXPECT_EQ(fd, -1);
          ASSERT_GE(events.size(), 2u);
          EXPECT_EQ(events.end()[-2],
                    (Event{3, "orv_snmp", "Could not open connection to the 'snmpd' agent"}));
          EXPECT_EQ(events.back(), (Event{4, "orv_snmp", "Failed to re-open SNMP connection."}));
        }
        // What the reconnection opened is the new session's, and nothing
        // else.
        EXPECT_EQ(sysfault::open_descriptors(), rc == 0 ? 1 : 0);
      },
      [&] {
        Snmp_FreeVarBindList(&list);
        Session::CloseAll();
      });
  EXPECT_GE(uses, 1);
  RecordProperty("uses", static_cast<int>(uses));
}

INSTANTIATE_TEST_SUITE_P(Calls, RetrySweep, testing::ValuesIn(kRetryRows),
                         [](const testing::TestParamInfo<RetryRow> &info) {
                           return std::string(sysfault::name(info.param.call)) + "_" +
                                  std::to_string(info.param.err);
                         });

}  // namespace
}  // namespace vesk::test
