// A synchronous Get against an agent that misbehaves: silent, late, too
// talkative, from the wrong port, with garbage, wrong identifiers, traps,
// oversized datagrams, a flood of unsolicited answers, and a restart in the
// middle of the retry schedule. Each case checks the result and code, the
// events, what the queue holds, and that the descriptors and memory end
// where they began.
//
// Waits run on the fake clock: a time-out of 60 seconds passes at its full
// logical length in a few real milliseconds.

#include <netdb.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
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
#include "veskmon/helpers.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

// A wait for input polls for real this long before the fake clock counts
// its whole time-out as passed: long enough for a loopback answer from the
// agent's thread, short enough for time-outs to be cheap.
constexpr int kRealPollMs = 20;

const Event kNoResponse{4, "snmpmgr", "libveskmon:Snmp_GetResponse:error no response"};
const Event kNotParsed{7, "snmpmgr", "libveskmon:snmp_Process_Data:error parsing"};
const Event kPduNotParsed{3, "snmpmgr", "libveskmon:snmp_Process_Data:error parsing PDU"};
const Event kResubmit{4, "snmpmgr", "Received bad response from snmpd. Resubmitting request..."};

// Relevant drops the events every exchange makes (the open's resolved
// configuration and each received packet's length) and the codec's trace
// of a refused message, keeping what the session said about the case.
Events Relevant(const Events &events) {
  Events out;
  for (const Event &e : events) {
    if (e.level == 7 && (e.text.rfind("Snmp_Open: ", 0) == 0 ||
                         e.text.rfind("snmp_Process_Data, ", 0) == 0))
      continue;
    if (e.module != "snmpmgr" && e.module != "orv_snmp") continue;
    out.push_back(e);
  }
  return out;
}

long Count(const Events &events, const std::string &text) {
  return std::count_if(events.begin(), events.end(),
                       [&](const Event &e) { return e.text == text; });
}

// What one waiting Get came back with.
struct Got {
  int rc;
  int32_t code;
  int32_t id;          // the identifier stored through the pointer
  int32_t value = 0;   // the first binding's integer, when answered
  std::int64_t logical_ms;
};

Got WaitingGet() {
  Snmp_VarBind *list = Session::List();
  SnmpPdu *response = nullptr;
  int32_t id = 0;
  snmp_errno = 0;
  const std::int64_t start = clock::now_ms();
  Got got{};
  got.rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response);
  got.logical_ms = clock::now_ms() - start;
  got.code = snmp_errno;
  got.id = id;
  if (response != nullptr) {
    EXPECT_EQ(response->request_id, id) << "a response to another request";
    if (response->vb_list != nullptr) got.value = response->vb_list->value->sl_value;
    Snmp_FreeSnmpPdu(response);
  }
  Snmp_FreeVarBindList(&list);
  return got;
}

// TakeEverything takes every response that has arrived or is waiting in
// the queue, without waiting, oldest first, and returns their identifiers;
// the last call, which finds nothing, logs kNoResponse.
std::vector<int32_t> TakeEverything() {
  std::vector<int32_t> ids;
  for (;;) {
    int32_t any = -1;
    SnmpPdu *response = nullptr;
    if (Snmp_GetResponse(0, &any, &response) != 0) return ids;
    ids.push_back(any);
    Snmp_FreeSnmpPdu(response);
  }
}

// Each test opens a session to its own agent and a quiet trap sink, on the
// fake clock, and checks at the end that the session's descriptors are gone
// and nothing it allocated is left.
class HostileAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenDescriptorCount();
    live_before_ = seam::live();
  }
  void TearDown() override {
    session_.reset();
    sink_.reset();
    agent_.reset();
    EXPECT_EQ(OpenDescriptorCount(), fds_before_) << "descriptors left open";
    EXPECT_EQ(seam::live(), live_before_) << "blocks left allocated";
  }

  void Start(HostileAgent::Script script) {
    agent_ = std::make_unique<HostileAgent>(std::move(script));
    sink_ = std::make_unique<HostileTrapSink>(Idle);
    session_ = std::make_unique<Session>(agent_->port(), sink_->path());
    clock::fake::enable(1'000'000, kRealPollMs);
    const long with_peers = OpenDescriptorCount();
    ASSERT_EQ(session_->Open(), 0);
    // The session's two, and the daemon's end of the trap channel.
    EXPECT_TRUE(sink_->WaitConnections(1, 5000));
    EXPECT_EQ(OpenDescriptorCount(), with_peers + 3);
    TakeEvents();
  }

  std::unique_ptr<HostileAgent> agent_;
  std::unique_ptr<HostileTrapSink> sink_;
  std::unique_ptr<Session> session_;
  long fds_before_ = 0;
  long live_before_ = 0;
};

TEST_F(HostileAgentTest, NeverAnswers) {
  Start(Never);
  const Got got = WaitingGet();
  EXPECT_EQ(got.rc, -1);
  EXPECT_EQ(got.code, SNMP_ERR_NO_RESPONSE);
  // A wait of a second, the session's 60 seconds, and the last look of a
  // second; not more.
  EXPECT_GE(got.logical_ms, 60'000);
  EXPECT_LE(got.logical_ms, 62'000);
  EXPECT_EQ(Relevant(TakeEvents()), Events{kNoResponse});
  EXPECT_EQ(agent_->requests(), 1);
  EXPECT_EQ(Session::QueueLength(), 0);
}

// A late answer is not taken for the next request; it waits in the queue
// for a caller who asks for it by its identifier.
TEST_F(HostileAgentTest, AnswersAfterTheTimeOut) {
  Start([](const Request &r, long nth) {
    return std::vector<Reply>{{Answer(r, static_cast<int32_t>(nth)), nth == 1 ? 100 : 0}};
  });
  const Got late = WaitingGet();
  EXPECT_EQ(late.rc, -1);
  EXPECT_EQ(late.code, SNMP_ERR_NO_RESPONSE);
  ASSERT_TRUE(agent_->WaitSent(1, 5000));
  const Got next = WaitingGet();
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.value, 2);
  EXPECT_EQ(Session::QueueLength(), 1);
  int32_t id = late.id;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_GetResponse(0, &id, &response), 0);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, late.id);
  EXPECT_EQ(response->vb_list->value->sl_value, 1);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(Relevant(TakeEvents()), Events{kNoResponse});
  EXPECT_EQ(Session::QueueLength(), 0);
}

// Every request answered two or three times: each Get takes its own
// answer; the copies wait in the queue, each under its own request.
TEST_F(HostileAgentTest, AnswersEveryRequestSeveralTimes) {
  for (const int copies : {2, 3}) {
    SCOPED_TRACE(testing::Message() << copies << " copies");
    Start([copies](const Request &r, long nth) {
      return std::vector<Reply>(static_cast<std::size_t>(copies),
                                Reply{Answer(r, static_cast<int32_t>(nth))});
    });
    constexpr int kGets = 20;
    std::map<int32_t, int> asked;
    for (int i = 1; i <= kGets; ++i) {
      const Got got = WaitingGet();
      ASSERT_EQ(got.rc, 0);
      EXPECT_EQ(got.value, i) << "the answer to another request";
      asked[got.id] = 0;
    }
    ASSERT_TRUE(agent_->WaitSent(kGets * copies, 5000));
    // The copies still in the socket are taken in one a call, each call
    // handing out the oldest queued response, until none is left.
    const std::vector<int32_t> taken = TakeEverything();
    for (const int32_t id : taken) ++asked[id];
    for (const auto &[id, extra] : asked) EXPECT_EQ(extra, copies - 1) << "request " << id;
    EXPECT_EQ(Relevant(TakeEvents()), Events{kNoResponse});
    session_.reset();
    sink_.reset();
    agent_.reset();
  }
}

// Replies from another port are dropped: alone they leave the Get to time
// out; before the agent's own answer they change nothing.
TEST_F(HostileAgentTest, AnswersFromAnotherPort) {
  Start([](const Request &r, long nth) {
    std::vector<Reply> replies{{Answer(r, 7), 0, /*other_port=*/true}};
    if (nth == 2) replies.push_back({Answer(r, 8)});
    return replies;
  });
  const Got alone = WaitingGet();
  EXPECT_EQ(alone.rc, -1);
  EXPECT_EQ(alone.code, SNMP_ERR_NO_RESPONSE);
  const Got before = WaitingGet();
  EXPECT_EQ(before.rc, 0);
  EXPECT_EQ(before.value, 8);
  EXPECT_EQ(Relevant(TakeEvents()), Events{kNoResponse});
  EXPECT_EQ(Session::QueueLength(), 0);
}

// Garbage before the right answer: the garbage is refused with its event
// and the Get still completes with its answer, without sending again.
TEST_F(HostileAgentTest, GarbageThenTheRightAnswer) {
  struct Row {
    const char *what;
    std::function<Bytes(const Request &)> garbage;
    Events events;
  };
  const Row rows[] = {
      {"bytes that are no message", [](const Request &) { return Bytes{'h', 'e', 'l', 'l', 'o'}; },
       {kNotParsed}},
      {"a message cut short",
       [](const Request &r) {
         Bytes b = Answer(r);
         b.resize(b.size() / 2);
         return b;
       },
       {kNotParsed}},
      {"an envelope around a PDU that does not decode",
       [](const Request &r) {
         Bytes b = Answer(r);
         b[b.size() - 3] = 0x7F;  // the last binding's value: an unknown tag
         return b;
       },
       {kPduNotParsed}},
      {"an empty datagram", [](const Request &) { return Bytes{}; }, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Start([&](const Request &r, long) {
      return std::vector<Reply>{{row.garbage(r)}, {Answer(r, 5), 2}};
    });
    const Got got = WaitingGet();
    EXPECT_EQ(got.rc, 0);
    EXPECT_EQ(got.value, 5);
    EXPECT_EQ(Relevant(TakeEvents()), row.events);
    EXPECT_EQ(agent_->requests(), 1);
    EXPECT_EQ(Session::QueueLength(), 0);
    session_.reset();
    sink_.reset();
    agent_.reset();
  }
}

// Garbage as the only answer makes the request go out again once its wait
// ends; the resending stops with the first real answer.
TEST_F(HostileAgentTest, GarbageAloneMakesTheRequestGoOutAgain) {
  Start([](const Request &r, long nth) {
    if (nth == 1) return std::vector<Reply>{{Bytes{0x30, 0x03, 0x02, 0x01}}};
    return std::vector<Reply>{{Answer(r, 9)}};
  });
  const Got got = WaitingGet();
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.value, 9);
  EXPECT_EQ(agent_->requests(), 2);
  const std::vector<int32_t> ids = agent_->ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]) << "a resent request takes no new identifier";
  EXPECT_EQ(Relevant(TakeEvents()), (Events{kNotParsed, kNoResponse, kResubmit}));
}

// An agent that answers nothing but garbage must not keep a waiting Get
// beyond its time-out (and the last look of a second). Today each
// undecodable answer makes the request go out again with a fresh wait of
// the whole time-out, without end: five rounds of garbage keep the Get for
// five minutes. Enable once snmp_IO bounds its resending by the time-out.
TEST_F(HostileAgentTest, DISABLED_GarbageForeverStaysWithinTheTimeOut) {
  Start([](const Request &r, long nth) {
    // The agent gives in after five rounds so that the test ends.
    if (nth <= 5) return std::vector<Reply>{{Bytes{0x30, 0x03, 0x02, 0x01}}};
    return std::vector<Reply>{{Answer(r, 9)}};
  });
  const Got got = WaitingGet();
  EXPECT_LE(got.logical_ms, 62'000) << "the Get waited " << got.logical_ms << " ms over "
                                    << agent_->requests() << " sendings";
  TakeEvents();
}

// Answers with an identifier nobody asked for are kept, not taken.
TEST_F(HostileAgentTest, AnswersWithTheWrongIdentifier) {
  for (const bool minus_one : {false, true}) {
    SCOPED_TRACE(minus_one ? "identifier -1" : "another identifier");
    std::atomic<int32_t> sent_id{0};
    Start([&](const Request &r, long) {
      Request wrong = r;
      wrong.id = minus_one ? -1 : r.id + 1000;
      sent_id = wrong.id;
      return std::vector<Reply>{{Answer(wrong)}};
    });
    const Got got = WaitingGet();
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.code, SNMP_ERR_NO_RESPONSE);
    EXPECT_EQ(Relevant(TakeEvents()), Events{kNoResponse});
    EXPECT_EQ(agent_->requests(), 1);
    EXPECT_EQ(Session::Drain(), std::vector<int32_t>{sent_id.load()});
    session_.reset();
    sink_.reset();
    agent_.reset();
  }
}

std::vector<int> g_traps;
void RecordTrap(SnmpPdu *pdu) {
  g_traps.push_back(pdu->generic_trap * 100 + pdu->specific_trap);
  Snmp_FreeSnmpPdu(pdu);
}

// A Trap PDU from the agent's address on the agent socket goes to the trap
// handler like any trap; the Get goes on to its answer.
TEST_F(HostileAgentTest, SendsATrapToTheAgentSocket) {
  Start([](const Request &r, long) {
    return std::vector<Reply>{{TrapMessage(6, 17, {{r.names[0], 1}})}, {Answer(r, 3), 2}};
  });
  g_traps.clear();
  ASSERT_EQ(Snmp_SetTrapHandler(RecordTrap), 0);
  const Got got = WaitingGet();
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.value, 3);
  EXPECT_EQ(g_traps, std::vector<int>{617});
  EXPECT_EQ(Relevant(TakeEvents()), Events{});
}

// A datagram larger than the receive buffer is cut to its 8192 bytes,
// refused as undecodable, and the Get goes on to its answer.
TEST_F(HostileAgentTest, SendsA9000ByteDatagram) {
  Start([](const Request &r, long) {
    Request big = r;
    big.community.assign(8950, 'x');
    big.community.append(9000 - Answer(big).size(), 'x');
    const Bytes huge = Answer(big);
    EXPECT_EQ(huge.size(), 9000u);
    return std::vector<Reply>{{huge}, {Answer(r, 4), 2}};
  });
  const Got got = WaitingGet();
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.value, 4);
  const Events events = TakeEvents();
  EXPECT_EQ(Relevant(events), Events{kNotParsed});
  EXPECT_EQ(Count(events, "snmp_Process_Data, data, packetLen=8192"), 1);
}

// UdpReceiveBufferErrors is the system's count of UDP datagrams dropped
// because a socket's receive buffer was full.
long UdpReceiveBufferErrors() {
  std::FILE *f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return -1;
  char names[1024], values[1024];
  long result = -1;
  while (std::fgets(names, sizeof names, f) != nullptr &&
         std::fgets(values, sizeof values, f) != nullptr) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    char *n_save = nullptr, *v_save = nullptr;
    for (char *n = strtok_r(names, " \n", &n_save), *v = strtok_r(values, " \n", &v_save);
         n != nullptr && v != nullptr;
         n = strtok_r(nullptr, " \n", &n_save), v = strtok_r(nullptr, " \n", &v_save))
      if (std::strcmp(n, "RcvbufErrors") == 0) result = std::atol(v);
  }
  std::fclose(f);
  return result;
}

// CountDrops adds up the queue's drop warnings, over the calls of a test.
long CountDrops(const Events &events) {
  static long total = 0;
  for (const Event &e : events)
    if (e.level == 4 && e.module == "snmpmgr" &&
        e.text.find(":response queue full (1024 entries); dropped the response to request ") !=
            std::string::npos)
      ++total;
  return total;
}

// 10,000 responses nobody asked for, 1,000 a second, while Gets go on:
// every Get takes its own answer, and the queue holds at most its cap,
// dropping the oldest with a warning (a Get's own answer arriving at a full
// queue pushes one out too); emptied, it holds nothing.
TEST_F(HostileAgentTest, TenThousandUnsolicitedResponses) {
  constexpr int kFlood = 10'000;
  Start(Once);
  clock::fake::disable();  // nothing here times out: real waits
  // A first Get tells the agent where the client is.
  ASSERT_EQ(WaitingGet().rc, 0);
  std::vector<Reply> flood;
  for (int i = 0; i < kFlood; ++i)
    flood.push_back({Message(0xA2, 0x7E000000 + i, 0, 0, {{{0x2B, 6, 1}, i}}), i});
  agent_->Post(std::move(flood));
  const long overflows_before = UdpReceiveBufferErrors();
  long gets = 1;
  long peak_queue = 0;
  long peak_live = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (agent_->sent() < kFlood + gets) {
    const Got got = WaitingGet();
    ASSERT_EQ(got.rc, 0) << "Get " << gets + 1 << " lost its answer; " << agent_->sent()
                         << " datagrams sent, " << UdpReceiveBufferErrors() - overflows_before
                         << " dropped by the system for want of buffer";
    ++gets;
    peak_queue = std::max<long>(peak_queue, Session::QueueLength());
    peak_live = std::max(peak_live, seam::live() - live_before_);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the flood did not end";
    // The events of the exchanges are counted as they come, not kept.
    if (gets % 1000 == 0) CountDrops(TakeEvents());
  }
  // What is still in the socket is taken in: a wait for an identifier
  // nobody has reads one datagram a call.
  for (;;) {
    int32_t id = 0x12345678;
    SnmpPdu *none = nullptr;
    int available = 0;
    ioctl(session_->fd(), FIONREAD, &available);
    if (available == 0) break;
    Snmp_GetResponse(0, &id, &none);
  }
  const Events events = TakeEvents();
  // Every unsolicited response was either dropped with its warning or is
  // still queued, the newest ones kept; no Get's own answer is among them.
  const long dropped = CountDrops(events);
  const std::vector<int32_t> kept = Session::Drain();
  EXPECT_EQ(dropped + static_cast<long>(kept.size()), kFlood);
  EXPECT_LE(kept.size(), static_cast<std::size_t>(vesk::mgr::kQueueCap));
  EXPECT_GE(kept.size(), static_cast<std::size_t>(vesk::mgr::kQueueCap - 1));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  ASSERT_FALSE(kept.empty());
  EXPECT_GE(kept.front(), 0x7E000000);
  EXPECT_EQ(kept.back(), 0x7E000000 + kFlood - 1);
  EXPECT_LE(peak_queue, vesk::mgr::kQueueCap);
  std::printf("flood: %ld Gets during %d unsolicited responses; queue peak %ld, "
              "blocks peak %ld, %ld dropped\n",
              gets, kFlood, peak_queue, peak_live, dropped);
}

// The agent restarts in the middle of a retry wrapper's schedule: the
// attempts before the restart time out, the one after it succeeds.
TEST_F(HostileAgentTest, RestartsDuringTheRetrySchedule) {
  Start(Once);
  agent_->Stop();
  long sleeps = 0;
  clock::fake::on_sleep([&](std::int64_t ms) {
    EXPECT_EQ(ms, 30'000);
    if (++sleeps == 2) agent_->Start();
  });
  Snmp_VarBind *list = Session::List();
  SnmpPdu *response = nullptr;
  int32_t id = 0;
  EXPECT_EQ(Snmp_Get_Retry(list, SNMP_WAIT_FLAG, &id, &response), 0);
  clock::fake::on_sleep(nullptr);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  const Event retrying{4, "orv_snmp", "SNMP Get failed; retrying . . ."};
  EXPECT_EQ(Relevant(TakeEvents()), (Events{kNoResponse, retrying, kNoResponse, retrying}));
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(agent_->requests(), 1) << "only the third attempt reached the agent";
}

// The same across a reconnection: the agent is back only once the first
// cycle has failed and the session is being opened again (with the
// defaults), so the first attempt of the second cycle succeeds.
TEST_F(HostileAgentTest, RestartsAfterAFailedCycle) {
  if (!LocalNameIsLoopback()) GTEST_SKIP() << "the local host name does not lead to 127.0.0.1";
  agent_ = std::make_unique<HostileAgent>(Once);
  sink_ = std::make_unique<HostileTrapSink>(Idle, DefaultTrapPath());
  WritePlatformConf(agent_->port());
  session_ = std::make_unique<Session>(agent_->port(), sink_->path());
  clock::fake::enable(1'000'000, kRealPollMs);
  ASSERT_EQ(open_snmpd_connection(nullptr), 1);
  ASSERT_TRUE(sink_->WaitConnections(1, 5000));
  const long open_fds = OpenDescriptorCount();
  agent_->Stop();
  TakeEvents();

  long sleeps = 0;
  clock::fake::on_sleep([&](std::int64_t) { ++sleeps; });
  Snmp_VarBind *list = Session::List();
  SnmpPdu *response = nullptr;
  int32_t id = 0;
  {
    sysfault::Watch watch;
    // No attempt opens a socket: the first is the reconnection's.
    sysfault::before_nth(sysfault::Call::socket, 1, [&] { agent_->Start(); });
    EXPECT_EQ(Snmp_Get_Retry(list, SNMP_WAIT_FLAG, &id, &response), 0);
  }
  clock::fake::on_sleep(nullptr);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  const Event retrying{4, "orv_snmp", "SNMP Get failed; retrying . . ."};
  EXPECT_EQ(Relevant(TakeEvents()),
            (Events{kNoResponse, retrying, kNoResponse, retrying, kNoResponse,
                    {4, "orv_snmp", "SNMP Get failed"},
                    {4, "orv_snmp", "Re-opening SNMP connection after failures."}}));
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(agent_->requests(), 1);
  // The old session's descriptors went with it; the agent's restart
  // replaced its own socket.
  ASSERT_TRUE(sink_->WaitConnections(2, 5000));
  EXPECT_EQ(OpenDescriptorCount(), open_fds);
}

}  // namespace
}  // namespace vesk::test
