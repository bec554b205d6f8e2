// The trap channel written by a daemon that misbehaves: records in single
// bytes or several to a write, counts of 0, negative, at and past the
// buffer and up to 2^31-1, a header and then the end, resets in the middle
// of a record, the daemon gone at reconnection, garbage, a response
// disguised as a trap, and 10,000 traps during a waiting Get. Nothing is
// delivered twice or torn, the Get completes, and the descriptors and the
// memory end where they began.

#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "reliability/hostile_peers.h"
#include "reliability/session_env.h"
#include "support/log_capture.h"
#include "support/proc_stats.h"
#include "support/syscall_fault.h"
#include "support/trap_records.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

// A wait for input polls for real this long before the fake clock counts
// its whole time-out (the 1 second the reader gives the rest of a record)
// as passed: long enough for the daemon's thread to write the next piece.
constexpr int kRealPollMs = 50;
const Bytes kName = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00};

// Trap n carries n as its specific code and as its binding's value, so
// that a torn or misplaced record shows.
Bytes Trap(int n) { return TrapMessage(6, n, {{kName, n}}); }

// BigTrap is trap n padded (in its community) to exactly size bytes.
Bytes BigTrap(int n, std::size_t size) {
  std::string community(size - Trap(n).size() + 6, 'c');
  Bytes m = TrapMessage(6, n, {{kName, n}}, community);
  community.resize(community.size() - (m.size() - size));
  m = TrapMessage(6, n, {{kName, n}}, community);
  EXPECT_EQ(m.size(), size);
  return m;
}

Bytes Rec(const Bytes &message) { return record("127.0.0.1", 162, message); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the trap handler received, checked whole.
struct Received {
  std::vector<int> traps;  // specific codes, in order
  long torn = 0;           // traps whose binding disagrees with their code
};
Received g_received;
// How many traps the handler has received, for another thread to watch.
std::atomic<std::size_t> g_trap_count{0};

void Handler(SnmpPdu *pdu) {
  const int n = pdu->specific_trap;
  if (pdu->vb_count != 1 || pdu->vb_list == nullptr || pdu->vb_list->value->sl_value != n)
    ++g_received.torn;
  g_received.traps.push_back(n);
  g_trap_count = g_received.traps.size();
  Snmp_FreeSnmpPdu(pdu);
}

// Relevant keeps the session's events about the case, with the trap
// channel's descriptor number (which differs from run to run) shown as N.
Events Relevant(const Events &events) {
  static const std::regex kDescriptor("^read trap_fd -?[0-9]+ ");
  Events out;
  for (const Event &e : events) {
    if (e.module != "snmpmgr") continue;
    if (e.level == 7 && (e.text.rfind("Snmp_Open: ", 0) == 0 ||
                         e.text.rfind("snmp_Process_Data, ", 0) == 0))
      continue;
    out.push_back({e.level, e.module, std::regex_replace(e.text, kDescriptor, "read trap_fd N ")});
  }
  return out;
}

Event Mgr(int level, const std::string &text) { return {level, "snmpmgr", text}; }
const Event kAddr = Mgr(3, "libveskmon:snmp_Receive_Trap:addr read failed");
const Event kData = Mgr(3, "libveskmon:snmp_Receive_Trap:data read failed");
const Event kNotParsed = Mgr(7, "libveskmon:snmp_Process_Data:error parsing");
const Event kEnd = Mgr(3, "read trap_fd N failed; returned 0; end of stream");
const Event kUnfinished = Mgr(3, "read trap_fd N failed; record unfinished after 1000 ms");
// The channel lost, to be tried again in_s seconds later; and back.
Event Lost(const std::string &path, int in_s) {
  return Mgr(3, "snmp_xread: trap channel lost; trying " + path + " again in " +
                    std::to_string(in_s) + " s, pauses doubling up to 30 s");
}
Event Back(const std::string &path) {
  return Mgr(6, "snmp_retryTrapIO: trap channel to " + path + " connected again");
}

class HostileTrapTest : public testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenDescriptorCount();
    live_before_ = seam::live();
    g_received = {};
  }
  void TearDown() override {
    session_.reset();
    channel_.reset();
    agent_.reset();
    EXPECT_EQ(OpenDescriptorCount(), fds_before_) << "descriptors left open";
    EXPECT_EQ(seam::live(), live_before_) << "blocks left allocated";
  }

  void Open(HostileAgent::Script script = Once) {
    agent_ = std::make_unique<HostileAgent>(std::move(script));
    channel_ = std::make_unique<TrapChannel>();
    ASSERT_TRUE(channel_->ok());
    session_ = std::make_unique<Session>(agent_->port(), channel_->path());
    clock::fake::enable(1'000'000, kRealPollMs);
    ASSERT_EQ(session_->Open(), 0);
    ASSERT_EQ(Snmp_SetTrapHandler(Handler), 0);
    TakeEvents();
  }

  // Play runs the daemon's steps while a waiting Get, and then waits for
  // input without the wait flag, take everything in; it returns once the
  // steps are done and nothing is left to read (or after a bounded time).
  void PlayDuringGet(std::vector<Step> steps) {
    channel_->Play(std::move(steps));
    std::atomic<bool> done{false};
    bool played = false;
    std::thread finisher([&] {
      played = channel_->Finish();
      done = true;
    });
    Snmp_VarBind *list = Session::List();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0) << "the waiting Get failed";
    if (response != nullptr) {
      EXPECT_EQ(response->request_id, id);
    }
    Snmp_FreeSnmpPdu(response);
    Snmp_FreeVarBindList(&list);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < give_up) {
      int32_t any = 0x7FFF0000;
      SnmpPdu *none = nullptr;
      int available = 0;
      if (vesk::mgr::trap_fd != -1) ioctl(vesk::mgr::trap_fd, FIONREAD, &available);
      Snmp_GetResponse(0, &any, &none);
      Snmp_FreeSnmpPdu(none);
      quiet = done && available == 0 ? quiet + 1 : 0;
    }
    finisher.join();
    EXPECT_TRUE(played) << channel_->error();
    events_ = Relevant(TakeEvents());
    // The idle look-ups for an unknown identifier are not the case's.
    std::erase(events_, Mgr(4, "libveskmon:Snmp_GetResponse:error no response"));
  }

  std::unique_ptr<HostileAgent> agent_;
  std::unique_ptr<TrapChannel> channel_;
  std::unique_ptr<Session> session_;
  Events events_;
  long fds_before_ = 0;
  long live_before_ = 0;
};

struct Row {
  const char *name;
  std::function<std::vector<Step>()> steps;
  std::vector<int> delivered;
  Events events;        // besides the reconnections' and the unfinished records'
  int connections = 1;  // the daemon's accepted connections in all
};

std::vector<Step> OneBytePerWrite() {
  std::vector<Step> steps{Step::Accept()};
  const Bytes r = Rec(Trap(1));
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i > 0) steps.push_back(Step::Drained());
    steps.push_back(Step::Write({r[i]}));
  }
  steps.push_back(Step::Write(Rec(Trap(2))));
  return steps;
}

const std::string kPath = "(path)";

std::vector<Row> Rows() {
  const Bytes r2 = Rec(Trap(2));
  return {
      {"split one byte per write", OneBytePerWrite, {1, 2}, {}},
      {"two records in one write",
       [] { return std::vector<Step>{Step::Accept(), Step::Write(Cat({Rec(Trap(1)), Rec(Trap(2))}))}; },
       {1, 2},
       {}},
      {"a record with half of the next",
       [r2] {
         const Bytes half(r2.begin(), r2.begin() + static_cast<long>(r2.size() / 2));
         const Bytes rest(r2.begin() + static_cast<long>(r2.size() / 2), r2.end());
         return std::vector<Step>{Step::Accept(), Step::Write(Cat({Rec(Trap(1)), half})),
                                  Step::Drained(), Step::Pause(5), Step::Write(rest)};
       },
       {1, 2},
       {}},
      {"N = 0",
       [] { return std::vector<Step>{Step::Accept(), Step::Write(Cat({header("127.0.0.1", 162, 0), Rec(Trap(3))}))}; },
       {3},
       {kData}},
      {"negative N",
       [] { return std::vector<Step>{Step::Accept(), Step::Write(Cat({header("127.0.0.1", 162, -5), Rec(Trap(3))}))}; },
       {3},
       {kData}},
      {"N = 8192",
       [] { return std::vector<Step>{Step::Accept(), Step::Write(Cat({Rec(BigTrap(4, 8192)), Rec(Trap(3))}))}; },
       {4, 3},
       {}},
      {"N = 8193",
       [] { return std::vector<Step>{Step::Accept(), Step::Write(Cat({Rec(BigTrap(4, 8193)), Rec(Trap(3))}))}; },
       {3},
       {kNotParsed}},
      {"a header followed by the end of the stream",
       [] {
         return std::vector<Step>{Step::Accept(), Step::Write(header("127.0.0.1", 162, 40)),
                                  Step::Close(), Step::Accept(), Step::Write(Rec(Trap(3)))};
       },
       {3},
       {kEnd, kData},
       2},
      {"garbage messages",
       [] {
         return std::vector<Step>{Step::Accept(),
                                  Step::Write(Cat({Rec({'j', 'u', 'n', 'k'}), Rec(Bytes(300, 0xFF)),
                                                   Rec(Trap(3))}))};
       },
       {3},
       {kNotParsed, kNotParsed}},
  };
}

class TrapRows : public HostileTrapTest, public testing::WithParamInterface<Row> {};

TEST_P(TrapRows, NothingTwiceNothingTorn) {
  const Row &row = GetParam();
  Open();
  PlayDuringGet(row.steps());
  EXPECT_EQ(g_received.traps, row.delivered);
  EXPECT_EQ(g_received.torn, 0);
  EXPECT_EQ(events_, row.events);
  EXPECT_EQ(channel_->accepted(), row.connections);
}

INSTANTIATE_TEST_SUITE_P(Records, TrapRows, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Counts at and past the buffer's size, 2^31-1 among them, with the writer idle
// after part of the message or closing, and a header followed by the end of
// the stream: the record is given up (the idle writer's after its wait for
// the rest, the closing writer's at the end of the stream) and the channel
// connected anew, where the next record is read whole.
TEST_F(HostileTrapTest, HugeCountsWithTheWriterIdleOrClosing) {
  struct Case {
    std::int32_t n;
    bool closing;
  };
  for (const Case c : {Case{8192, false}, Case{8192, true}, Case{8193, false},
                       Case{8193, true}, Case{9000, false}, Case{9000, true},
                       Case{INT32_MAX, false}, Case{INT32_MAX, true}}) {
    SCOPED_TRACE(testing::Message() << "N = " << c.n << (c.closing ? ", closing" : ", idle"));
    Open();
    std::vector<Step> steps{Step::Accept(),
                            Step::Write(Cat({header("127.0.0.1", 162, c.n), Bytes(100, 0x30)}))};
    if (c.closing) steps.push_back(Step::Close());
    steps.push_back(Step::Accept());
    steps.push_back(Step::Write(Rec(Trap(5))));
    PlayDuringGet(steps);
    EXPECT_EQ(g_received.traps, std::vector<int>{5});
    EXPECT_EQ(g_received.torn, 0);
    EXPECT_EQ(channel_->accepted(), 2);
    EXPECT_EQ(events_, (Events{c.closing ? kEnd : kUnfinished, kData}));
    session_.reset();
    channel_.reset();
    agent_.reset();
    g_received = {};
  }
}

// The daemon is gone when the channel is connected anew: the session goes
// on without traps (trying the channel again from time to time), and the
// Get still completes.
TEST_F(HostileTrapTest, DaemonGoneAtReconnection) {
  Open();
  const std::string path = channel_->path();
  PlayDuringGet({Step::Accept(), Step::Write(Rec(Trap(1))), Step::StopListening(), Step::Close()});
  EXPECT_EQ(g_received.traps, std::vector<int>{1});
  EXPECT_EQ(vesk::mgr::trap_fd, -1);
  const std::string refused = std::strerror(ENOENT);
  EXPECT_EQ(events_,
            (Events{kEnd, Mgr(3, "libveskmon:snmp_initTrapIO:connect:" + path + ":" + refused),
                    Mgr(3, "Is draxl running or does " + path + " exist?"), Lost(path, 1), kAddr}));
  Snmp_VarBind *list = Session::List();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
}

// A GetResponse framed as a trap record is taken for a response: it waits
// in the queue like any unasked-for response and reaches no trap handler.
TEST_F(HostileTrapTest, GetResponseAsATrapRecord) {
  Open();
  PlayDuringGet({Step::Accept(), Step::Write(Rec(Message(0xA2, 0x5555, 0, 0, {{kName, 1}})))});
  EXPECT_EQ(g_received.traps, std::vector<int>{});
  EXPECT_EQ(events_, Events{});
  EXPECT_EQ(Session::Drain(), std::vector<int32_t>{0x5555});
}

// A reset in the middle of a record, a thousand times: each costs that one
// record, the channel is connected anew each time, and the record before
// it, and each new connection's first record, arrive whole, once. (The
// reset is the interposer's ECONNRESET on the read of the message, after
// that of the header; a real one needs the reader to have written to the
// channel, which the library never does.)
TEST_F(HostileTrapTest, ResetInTheMiddleOfARecordAThousandTimes) {
  constexpr int kResets = 1000;
  agent_ = std::make_unique<HostileAgent>(Once);
  // Connection k carries trap 2k-1, read whole, and trap 2k, torn by the
  // reset.
  HostileTrapSink sink([&](int c, long k) {
    const int n = static_cast<int>(k);
    WriteAll(c, Cat({TrapRecord(Trap(2 * n - 1)), TrapRecord(Trap(2 * n))}));
    return true;
  });
  session_ = std::make_unique<Session>(agent_->port(), sink.path());
  clock::fake::enable(1'000'000, kRealPollMs);
  ASSERT_EQ(session_->Open(), 0);
  ASSERT_TRUE(sink.WaitConnections(1, 5000));
  const long fds_open = OpenDescriptorCount();
  const long live_open = seam::live();
  const long rss_open = ResidentKb();
  TakeEvents();
  long reset_events = 0;
  std::vector<int> delivered;
  for (int k = 1; k <= kResets; ++k) {
    SnmpPdu *trap = nullptr;
    ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), 0) << "connection " << k;
    ASSERT_NE(trap, nullptr);
    EXPECT_EQ(trap->vb_list->value->sl_value, trap->specific_trap) << "torn";
    delivered.push_back(trap->specific_trap);
    Snmp_FreeSnmpPdu(trap);
    {
      sysfault::Watch watch;
      // The header read, the message's read is reset.
      sysfault::fail_nth(sysfault::Call::recv, 1, ECONNRESET);
      ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), -1);
      ASSERT_TRUE(sysfault::fired());
    }
    ASSERT_NE(vesk::mgr::trap_fd, -1) << "not connected anew after reset " << k;
    ASSERT_TRUE(sink.WaitConnections(k + 1, 5000));
    const Events events = Relevant(TakeEvents());
    EXPECT_EQ(events,
              (Events{Mgr(3, "read trap_fd N failed; returned -1; errno " +
                                 std::string(std::strerror(ECONNRESET))),
                      Mgr(3, "libveskmon:snmp_Receive_Trap:data read failed")}));
    reset_events += static_cast<long>(events.size()) / 2;
  }
  std::vector<int> odd;
  for (int k = 1; k <= kResets; ++k) odd.push_back(2 * k - 1);
  EXPECT_EQ(delivered, odd);
  EXPECT_EQ(reset_events, kResets);
  EXPECT_EQ(OpenDescriptorCount(), fds_open);
  EXPECT_EQ(seam::live(), live_open);
  std::printf("resets: %d; descriptors %ld -> %ld; resident %ld -> %ld KiB\n", kResets, fds_open,
              OpenDescriptorCount(), rss_open, ResidentKb());
  TakeEvents();
  session_.reset();
}

// 10,000 traps back to back while a Get waits for its answer, which the
// agent gives only once they are all in: every trap reaches the handler
// once, in order, and the Get completes with its own answer.
TEST_F(HostileTrapTest, TenThousandTrapsDuringAWaitingGet) {
  constexpr int kTraps = 10'000;
  Open(Never);
  clock::fake::disable();  // real waits: nothing here times out
  Bytes all;
  for (int i = 1; i <= kTraps; ++i) {
    const Bytes r = Rec(Trap(i));
    all.insert(all.end(), r.begin(), r.end());
  }
  channel_->Play({Step::Accept(), Step::Write(all)});
  // The answer goes out once the handler has every trap (it runs on this
  // thread, inside the Get).
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      if (g_trap_count >= static_cast<std::size_t>(kTraps)) {
        if (auto r = agent_->last_request()) {
          agent_->Post({Reply{Answer(*r, 77)}});
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Snmp_VarBind *list = Session::List();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  const auto started = std::chrono::steady_clock::now();
  const int rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  answerer.join();
  EXPECT_TRUE(channel_->Finish()) << channel_->error();
  EXPECT_EQ(rc, 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, id);
  EXPECT_EQ(response->vb_list->value->sl_value, 77);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  ASSERT_EQ(g_received.traps.size(), static_cast<std::size_t>(kTraps));
  for (int i = 0; i < kTraps; ++i) ASSERT_EQ(g_received.traps[i], i + 1);
  EXPECT_EQ(g_received.torn, 0);
  EXPECT_EQ(Relevant(TakeEvents()), Events{});
  std::printf("10000 traps during one Get: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A daemon that accepts and at once closes every connection (one stuck in
// a restart loop), while a Get waits for an agent that never answers: the
// end of the first stream makes the session connect anew; the new
// connection ends at once too, with nothing read, and the session leaves
// the channel to its retries, a second later and then twice as long each
// time, rather than spin on reconnections for the whole time-out. The
// fake clock advances a millisecond per wait here, as real time would
// pass.
const Event kGivenUp = Mgr(3,
                           "snmp_xread: trap channel lost again within 1000 ms of reconnecting, "
                           "nothing read; closed");
const Event kNoResponse = Mgr(4, "libveskmon:Snmp_GetResponse:error no response");

TEST(HostileTrapLoop, DaemonThatClosesEveryConnectionAtOnce) {
  HostileAgent agent(Never);
  HostileTrapSink sink([](int, long) { return false; });
  const long fds_before = OpenDescriptorCount();
  const long live_before = seam::live();
  {
    Session session(agent.port(), sink.path());
    clock::fake::enable(1'000'000, kRealPollMs);
    ASSERT_EQ(session.Open(), 0);
    TakeEvents();
    long polls = 0;
    clock::fake::on_poll([&](int) {
      ++polls;
      clock::fake::advance(1);
      return clock::fake::kProceed;
    });
    Snmp_VarBind *list = Session::List();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), -1);
    EXPECT_EQ(snmp_errno, SNMP_ERR_NO_RESPONSE);
    clock::fake::on_poll(nullptr);
    Snmp_FreeVarBindList(&list);
    // Retries at 1, 3, 7, 15 and 31 s of the 60-second wait.
    Events expected{kEnd, kAddr, kEnd, kGivenUp, Lost(sink.path(), 1), kAddr};
    for (int pause : {2, 4, 8, 16, 30})
      expected.insert(expected.end(), {Back(sink.path()), kEnd, kGivenUp, Lost(sink.path(), pause), kAddr});
    expected.push_back(kNoResponse);
    EXPECT_EQ(Relevant(TakeEvents()), expected);
    EXPECT_EQ(vesk::mgr::trap_fd, -1);
    EXPECT_EQ(sink.connections(), 7) << "the session's, one reconnection and five retries";
    EXPECT_LT(polls, 20) << "a few waits for each of the five retries, no spin";
  }
  sink.Stop();
  EXPECT_EQ(OpenDescriptorCount(), fds_before - 3);  // the sink's own three are gone
  EXPECT_EQ(seam::live(), live_before);
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// The same on the real clock: the agent answers after 200 ms, and the
// daemon sees the session's connection and one more in that time.
TEST(HostileTrapLoop, ReconnectionsDuringA200MsRealWait) {
  HostileAgent agent([](const Request &r, long) { return std::vector<Reply>{{Answer(r), 200}}; });
  HostileTrapSink sink([](int, long) { return false; });
  Session session(agent.port(), sink.path());
  ASSERT_EQ(session.Open(), 0);
  TakeEvents();
  Snmp_VarBind *list = Session::List();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  EXPECT_EQ(Relevant(TakeEvents()), (Events{kEnd, kAddr, kEnd, kGivenUp, Lost(sink.path(), 1), kAddr}));
  EXPECT_EQ(sink.connections(), 2);
}

// A daemon that restarts is connected to anew, however soon after the
// last reconnection when a record came through it meanwhile, and a second
// or more after it when none did; only a connection lost within the second
// with nothing read is given up.
TEST(HostileTrapLoop, DaemonRestartsAreSurvived) {
  const struct Row {
    const char *name;
    std::int64_t later_ms;  // from the first restart to the second
    bool trap_between;
    bool reconnected;
  } rows[] = {
      {"a second later, nothing read between", 1000, false, true},
      {"at once, a trap read between", 0, true, true},
      {"within the second, nothing read between", 999, false, false},
  };
  HostileAgent agent(Once);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const long fds_before = OpenDescriptorCount();
    const long live_before = seam::live();
    HostileTrapSink first(Idle);
    {
      Session session(agent.port(), first.path());
      clock::fake::enable(1'000'000, kRealPollMs);
      ASSERT_EQ(session.Open(), 0);
      ASSERT_TRUE(first.WaitConnections(1, 5000));
      TakeEvents();
      SnmpPdu *trap = nullptr;
      // The first restart: the end of the stream, and the daemon is back.
      first.Stop();
      HostileTrapSink second(
          [&](int c, long) { return !row.trap_between || WriteAll(c, Rec(Trap(2))); },
          first.path());
      EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), -1);
      EXPECT_EQ(Relevant(TakeEvents()), (Events{kEnd, kAddr}));
      ASSERT_NE(vesk::mgr::trap_fd, -1) << "not connected anew after the first restart";
      ASSERT_TRUE(second.WaitConnections(1, 5000));
      if (row.trap_between) {
        ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), 0);
        EXPECT_EQ(trap->specific_trap, 2);
        Snmp_FreeSnmpPdu(trap);
      }
      // The second restart.
      clock::fake::advance(row.later_ms);
      second.Stop();
      HostileTrapSink third([](int c, long) { return WriteAll(c, Rec(Trap(3))); },
                            first.path());
      EXPECT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), -1);
      if (row.reconnected) {
        EXPECT_EQ(Relevant(TakeEvents()), (Events{kEnd, kAddr}));
        ASSERT_NE(vesk::mgr::trap_fd, -1) << "not connected anew after the second restart";
        ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), 0);
        EXPECT_EQ(trap->specific_trap, 3);
        Snmp_FreeSnmpPdu(trap);
        EXPECT_EQ(Relevant(TakeEvents()), Events{});
      } else {
        EXPECT_EQ(Relevant(TakeEvents()), (Events{kEnd, kGivenUp, Lost(first.path(), 1), kAddr}));
        EXPECT_EQ(vesk::mgr::trap_fd, -1);
        EXPECT_EQ(third.connections(), 0);
      }
    }
    first.Stop();
    EXPECT_EQ(OpenDescriptorCount(), fds_before);
    EXPECT_EQ(seam::live(), live_before);
  }
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A burst of traps costs few system calls: the wait takes what the channel
// holds in one read and delivers every record in it (a record cut at the
// end of the read is completed with reads that stop at its end), and
// Snmp_Receive reads a record in two reads, header and message (the
// second one takes what is there, and would wait only if nothing were).
// Neither
// touches a signal's disposition (a read cannot raise SIGPIPE).
TEST_F(HostileTrapTest, ABurstIsReadInFewCallsAndNoSignalDisposition) {
  constexpr int kTraps = 1000;
  Open(Never);
  Bytes all;
  for (int i = 1; i <= kTraps; ++i) {
    const Bytes r = Rec(Trap(i));
    all.insert(all.end(), r.begin(), r.end());
  }
  channel_->Play({Step::Accept(), Step::Write(all), Step::Drained(), Step::Write(all)});
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "Snmp_Receive" : "the wait");
    g_received = {};
    // Every byte written before the reads begin, so that the counts do not
    // depend on the writer's pace.
    int available = 0;
    for (int waited = 0; available < static_cast<int>(all.size()) && waited < 5000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ioctl(vesk::mgr::trap_fd, FIONREAD, &available);
    }
    ASSERT_EQ(available, static_cast<int>(all.size()));
    long calls = 0, reads = 0, sigactions = 0;
    {
      sysfault::Watch watch;
      for (int pass = 0; pass < 2 * kTraps && g_received.traps.size() < kTraps; ++pass) {
        SnmpPdu *pdu = nullptr;
        if (direct) {
          ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &pdu), 0);
          Handler(pdu);
        } else {
          int32_t any = 0x7FFF0000;
          Snmp_GetResponse(0, &any, &pdu);
        }
      }
      for (int c = 0; c < static_cast<int>(sysfault::Call::count_); ++c)
        calls += sysfault::calls(static_cast<sysfault::Call>(c));
      reads = sysfault::calls(sysfault::Call::read) + sysfault::calls(sysfault::Call::recv);
      sigactions = sysfault::calls(sysfault::Call::sigaction);
    }
    ASSERT_EQ(g_received.traps.size(), static_cast<std::size_t>(kTraps));
    for (int i = 0; i < kTraps; ++i) ASSERT_EQ(g_received.traps[i], i + 1);
    EXPECT_EQ(g_received.torn, 0);
    EXPECT_EQ(sigactions, 0);
    if (direct) {
      EXPECT_EQ(reads, 2 * kTraps);
      EXPECT_EQ(calls, 2 * kTraps) << "nothing but the reads";
    } else {
      // The records fill a read of the channel's buffer and a bit.
      EXPECT_LE(reads, 6);
      EXPECT_LE(calls, 20);
    }
    std::printf("%s: %d traps, %ld reads, %ld system calls\n", direct ? "Snmp_Receive" : "the wait",
                kTraps, reads, calls);
    Events events = Relevant(TakeEvents());
    std::erase(events, Mgr(4, "libveskmon:Snmp_GetResponse:error no response"));
    EXPECT_EQ(events, Events{});
  }
  EXPECT_TRUE(channel_->Finish()) << channel_->error();
}

}  // namespace
}  // namespace vesk::test
