// The session used from several threads at once: synchronous Gets of many
// threads against an agent that answers some requests twice and some late,
// while traps arrive and the trap handler makes requests of its own; every
// answer reaches the request it answers, none is lost. A close while other
// threads wait ends their waits at once with code 9.
//
// VESK_THREADS_GETS sets the Gets per thread (the long run: 100000, with
// 10,000 traps).

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/session.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

constexpr int kThreads = 8;

int GetsPerThread() {
  const char *text = std::getenv("VESK_THREADS_GETS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 400;
}

// What the threads saw, checked at the end.
struct Tally {
  std::atomic<long> answered{0};
  std::atomic<long> wrong{0};   // an answer that was not to the request
  std::atomic<long> failed{0};  // a Get that failed
  std::atomic<long> traps{0};
  std::atomic<long> handler_requests{0};
  std::atomic<long> handler_answered{0};
  // Calls of the handler in progress, and whether one began while another
  // was (on the same thread inside its request, or on another).
  std::atomic<int> handler_depth{0};
  std::atomic<bool> handlers_overlapped{false};
};
Tally *g_tally = nullptr;
Snmp_VarBind *g_list = nullptr;

// OneGet makes a waiting Get and checks its answer: its own identifier and
// the agent's value of the one binding.
bool OneGet(std::atomic<long> &answered) {
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  if (Snmp_Get(g_list, SNMP_WAIT_FLAG, &id, &response) != 0) {
    ++g_tally->failed;
    return false;
  }
  const bool right = response != nullptr && response->request_id == id &&
                     response->vb_list != nullptr && response->vb_list->value != nullptr &&
                     response->vb_list->value->sl_value == 72;
  if (!right) ++g_tally->wrong;
  ++answered;
  Snmp_FreeSnmpPdu(response);
  return right;
}

// Expected counts the events of the stress run that are to be expected:
// each datagram's and trap record's debug event and the warnings of
// duplicates dropped from the full queue. (Taken as the run goes, so
// that the capture does not hold millions.)
struct EventCheck {
  long expected = 0;
  std::vector<Event> others;

  void Take() {
    static const std::string kData = "snmp_Process_Data, data, packetLen=";
    static const std::string kTrap = "snmp_Process_Data, trap, packetLen=";
    static const std::string kFull =
        "libveskmon:snmp_Process_Data:response queue full (1024 entries); dropped the response "
        "to request ";
    for (Event &e : TakeEvents()) {
      const bool known = e.module == "snmpmgr" &&
                         ((e.level == 7 && (e.text.rfind(kData, 0) == 0 ||
                                            e.text.rfind(kTrap, 0) == 0)) ||
                          (e.level == 4 && e.text.rfind(kFull, 0) == 0));
      if (known)
        ++expected;
      else if (others.size() < 10)
        others.push_back(std::move(e));
    }
  }
};

// The handler makes a request of its own for every trap; its calls never
// nest (a trap inside its own request) and never overlap (two threads').
void RequestingHandler(SnmpPdu *trap) {
  Snmp_FreeSnmpPdu(trap);
  if (g_tally->handler_depth.fetch_add(1) != 0) g_tally->handlers_overlapped = true;
  ++g_tally->traps;
  ++g_tally->handler_requests;
  OneGet(g_tally->handler_answered);
  g_tally->handler_depth.fetch_sub(1);
}

class ThreadsTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    agent_->SetInteger("1.3.6.1.2.1.1.7.0", 72);
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysServices", 0), 0);
    g_list = list_;
    g_tally = &tally_;
  }
  void TearDown() override {
    Snmp_FreeVarBindList(&list_);
    g_list = nullptr;
    g_tally = nullptr;
    SessionTest::TearDown();
  }

  Snmp_VarBind *list_ = nullptr;
  Tally tally_;
};

TEST_F(ThreadsTest, EveryThreadGetsItsOwnAnswersWhileTrapsAndDuplicatesArrive) {
  const int gets = GetsPerThread();
  const long total = static_cast<long>(kThreads) * gets;
  // Every 7th request answered twice, every 11th 5 ms late, over and
  // over: the late and duplicate answers come while other threads wait
  // for theirs.
  std::vector<FakeAgent::Behaviour> cycle;
  for (int i = 0; i < 7 * 11; ++i)
    cycle.push_back(i % 7 == 3 ? FakeAgent::Twice()
                    : i % 11 == 5 ? FakeAgent::Late(5)
                                  : FakeAgent::Answer());
  agent_->Cycle(cycle);
  // The agent's reports are only counted: the long run makes millions.
  agent_->CountOnly();
  ASSERT_EQ(Snmp_SetTrapHandler(RequestingHandler), 0);

  // One trap for every 80 Gets (10,000 in the long run).
  const long traps = std::max<long>(total / 80, 10);
  const std::vector<std::uint8_t> record =
      TrapRecord(TrapMessage(6, 1, "1.3.6.1.2.1.1.3.0", 5));
  // Traps come from the daemon's end of the channel while the Gets go on.
  std::thread sender([&] {
    for (long i = 0; i < traps; ++i) {
      WriteAllBytes(trap_server_, record);
      if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  std::atomic<long> answered{0};
  std::atomic<int> running{kThreads};
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      // The first takes the input signals: its waits are in the agent
      // socket's read, the others' on both descriptors.
      if (t == 0) {
        EXPECT_EQ(Snmp_Ioctl(SNMP_SET_SYNC), 0);
      }
      for (int i = 0; i < gets; ++i) OneGet(answered);
      --running;
    });
  // The agent reports every request it takes; read, so that it never
  // waits for room to report.
  EventCheck events;
  while (running != 0) {
    agent_->RequestCount();
    events.Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread &w : workers) w.join();
  sender.join();
  // The traps still in the channel come with the next waits (bounded).
  for (int i = 0; i < 200 && tally_.traps < traps; ++i) {
    OneGet(answered);
    agent_->RequestCount();
  }

  events.Take();
  EXPECT_EQ(events.others, Events{});
  EXPECT_GE(events.expected, total);
  EXPECT_EQ(tally_.failed, 0);
  EXPECT_EQ(tally_.wrong, 0);
  EXPECT_GE(answered, total);
  EXPECT_EQ(tally_.traps, traps);
  EXPECT_EQ(tally_.handler_requests, traps);
  EXPECT_EQ(tally_.handler_answered, tally_.handler_requests);
  EXPECT_FALSE(tally_.handlers_overlapped);
  // Every request reached the agent once (the Gets and the handler's).
  const long requests = answered + tally_.handler_requests;
  EXPECT_EQ(static_cast<long>(agent_->WaitRequestCount(requests)), requests);
}

// What a handler that makes a request for every trap saw: the traps'
// specific numbers in the order they came, the deepest nesting of its
// calls, whether two threads' calls overlapped, and its requests.
struct Flood {
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> depth{0};
  std::atomic<int> deepest{0};
  std::atomic<bool> overlapped{false};
  std::atomic<long> requests{0};
  std::atomic<long> answered{0};
  std::atomic<int> in_handler{0};  // threads inside it
  // For the single-thread case: sent on the agent socket during the first
  // call, before that call's own answer.
  FakeAgent *agent = nullptr;
  std::vector<std::vector<std::uint8_t>> on_the_socket;
};
Flood *g_flood = nullptr;

void RequestPerTrap(SnmpPdu *trap) {
  const int depth = ++g_flood->depth;
  g_flood->deepest = std::max(g_flood->deepest.load(), depth);
  if (++g_flood->in_handler > 1) g_flood->overlapped = true;
  {
    std::lock_guard<std::mutex> hold(g_flood->lock);
    g_flood->order.push_back(trap->specific_trap);
  }
  Snmp_FreeSnmpPdu(trap);
  if (g_flood->agent != nullptr) {
    // The agent's reports read, so that it never waits for room to report.
    g_flood->agent->RequestCount();
    // One at a time, each read by a request of the handler's own (so that
    // none waits long in the socket's buffer).
    std::vector<std::vector<std::uint8_t>> messages;
    messages.swap(g_flood->on_the_socket);
    for (const auto &message : messages) {
      g_flood->agent->SendRaw(message);
      ++g_flood->requests;
      std::atomic<long> answered{0};
      if (OneGet(answered)) ++g_flood->answered;
    }
  }
  ++g_flood->requests;
  std::atomic<long> answered{0};
  if (OneGet(answered)) ++g_flood->answered;
  --g_flood->in_handler;
  --g_flood->depth;
}

// A flood of traps on the channel, the handler making a waiting request
// for each, while other threads make theirs: the traps come one call at a
// time (never a call inside another's request, never two at once), each
// once, in the order sent, and every handler's request has its answer.
TEST_F(ThreadsTest, AFloodWithARequestPerTrapNestsNoCall) {
  constexpr int kTraps = 2000;
  constexpr int kWorkers = 4;
  Flood flood;
  g_flood = &flood;
  agent_->CountOnly();
  ASSERT_EQ(Snmp_SetTrapHandler(RequestPerTrap), 0);
  std::thread sender([&] {
    for (int i = 0; i < kTraps; ++i)
      WriteAllBytes(trap_server_, TrapRecord(TrapMessage(6, i, "1.3.6.1.2.1.1.3.0", i)));
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  std::atomic<long> answered{0};
  for (int t = 0; t < kWorkers; ++t)
    workers.emplace_back([&] {
      while (!stop) OneGet(answered);
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    agent_->RequestCount();
    {
      std::lock_guard<std::mutex> hold(flood.lock);
      if (flood.order.size() >= static_cast<std::size_t>(kTraps)) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  while (std::any_of(workers.begin(), workers.end(), [](std::thread &w) { return w.joinable(); })) {
    agent_->RequestCount();
    for (std::thread &w : workers)
      if (w.joinable()) {
        w.join();
        break;
      }
  }
  sender.join();
  g_flood = nullptr;

  std::vector<int> sent(kTraps);
  for (int i = 0; i < kTraps; ++i) sent[i] = i;
  EXPECT_EQ(flood.order, sent);
  EXPECT_EQ(flood.deepest, 1);
  EXPECT_FALSE(flood.overlapped);
  EXPECT_EQ(flood.requests, kTraps);
  EXPECT_EQ(flood.answered, kTraps);
  EXPECT_EQ(tally_.failed, 0);
  EXPECT_EQ(tally_.wrong, 0);
}

// Traps on the agent socket that the handler's own requests read (they
// come before their answers) are kept and handed over after the call
// returns, in order, on the same thread; none inside the requests. Past
// 1024 kept, the oldest is dropped with a warning.
TEST_F(ThreadsTest, TrapsReadDuringTheHandlersRequestComeAfterIt) {
  const std::string kFull =
      "libveskmon:snmp_Process_Data:trap queue full (1024 traps); dropped the oldest";
  for (const int on_the_socket : {2, 1026}) {
    SCOPED_TRACE(on_the_socket);
    Flood flood;
    flood.agent = agent_.get();
    agent_->CountOnly();
    for (int n = 2; n < 2 + on_the_socket; ++n)
      flood.on_the_socket.push_back(TrapMessage(6, n, "1.3.6.1.2.1.1.3.0", n));
    g_flood = &flood;
    // The agent sends its datagrams to the sender of the last request it
    // took: this session's socket once it has taken one.
    std::atomic<long> answered{0};
    ASSERT_TRUE(OneGet(answered));
    ASSERT_EQ(Snmp_SetTrapHandler(RequestPerTrap), 0);
    TakeEvents();
    WriteAllBytes(trap_server_, TrapRecord(TrapMessage(6, 1, "1.3.6.1.2.1.1.3.0", 1)));
    pollfd record = {mgr::trap_fd, POLLIN, 0};
    ASSERT_EQ(poll(&record, 1, 3000), 1);
    EXPECT_TRUE(OneGet(answered));
    g_flood = nullptr;
    ASSERT_EQ(Snmp_SetTrapHandler(nullptr), 0);
    // The first, then the newest 1024 of those on the socket.
    const int dropped = std::max(on_the_socket - 1024, 0);
    std::vector<int> expected = {1};
    for (int n = 2 + dropped; n < 2 + on_the_socket; ++n) expected.push_back(n);
    EXPECT_EQ(flood.order, expected);
    EXPECT_EQ(flood.deepest, 1);
    EXPECT_EQ(flood.answered, flood.requests);
    EXPECT_EQ(flood.requests, on_the_socket + static_cast<long>(expected.size()));
    long full = 0;
    for (const Event &e : TakeEvents()) {
      if (e.level != 7) {
        EXPECT_EQ(e, (Event{4, "snmpmgr", kFull}));
        ++full;
      }
    }
    EXPECT_EQ(full, dropped);
  }
}

// The direct read waits without the lock, on either descriptor: while one
// thread waits in Snmp_Receive, another's calls go on (a Get, when the
// read is on the trap channel, whose records the Get leaves alone; a
// call that needs no input, when it is on the agent socket, where the
// Get's answer would be the read's). A record whose rest is late keeps
// the channel's read waiting for it, and the record comes whole. A close
// ends the read at once with code 9.
TEST_F(ThreadsTest, ADirectReadLeavesTheOtherThreadsTheSession) {
  const std::vector<std::uint8_t> record = TrapRecord(TrapMessage(6, 7, "1.3.6.1.2.1.1.3.0", 7));
  auto receive = [](int32_t descriptor) {
    SnmpPdu *pdu = nullptr;
    const int rc = Snmp_Receive(descriptor, &pdu);
    const int specific = pdu != nullptr ? pdu->specific_trap : -1;
    Snmp_FreeSnmpPdu(pdu);
    return std::make_pair(rc, rc == 0 ? specific : Snmp_Errno());
  };
  // ready_within tells whether another thread's call of f returns in time;
  // when it does not, unblock gives the read what it waits for (so that
  // the call can end).
  auto ready_within = [](auto f, auto unblock) {
    auto done = std::async(std::launch::async, f);
    const bool in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!in_time) unblock();
    return in_time;
  };
  auto write_record = [&] { WriteAllBytes(trap_server_, record); };
  auto send_datagram = [&] { agent_->SendResponse(1); };
  std::atomic<long> answered{0};

  // The trap channel: a Get meanwhile, then the record in two parts.
  {
    auto reading = std::async(std::launch::async, receive, mgr::trap_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ready_within(
        [] {
          std::atomic<long> got{0};
          return OneGet(got);
        },
        write_record));
    WriteAllBytes(trap_server_, std::vector<std::uint8_t>(record.begin(), record.begin() + 12));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ready_within([] { return Snmp_SetTrapHandler(nullptr); }, write_record));
    EXPECT_NE(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the read gave up the record's rest";
    WriteAllBytes(trap_server_, std::vector<std::uint8_t>(record.begin() + 12, record.end()));
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(reading.get(), std::make_pair(0, 7));
  }
  EXPECT_EQ(tally_.failed, 0);
  TakeEvents();

  // Either descriptor: a close ends the read.
  for (const bool on_the_channel : {false, true}) {
    SCOPED_TRACE(on_the_channel ? "trap channel" : "agent socket");
    if (on_the_channel) {
      close(trap_server_);
      Open();
    }
    auto reading =
        std::async(std::launch::async, receive, on_the_channel ? mgr::trap_fd : fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto unblock = on_the_channel ? std::function<void()>(write_record)
                                  : std::function<void()>(send_datagram);
    EXPECT_TRUE(ready_within([] { return Snmp_SetTrapHandler(nullptr); }, unblock));
    EXPECT_TRUE(ready_within([] { Snmp_Close(); }, unblock));
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(reading.get(), std::make_pair(-1, SNMP_ERR_NOT_INITIALIZED));
    EXPECT_EQ(TakeEvents(),
              (Events{{3, "snmpmgr", "libveskmon:Snmp_Receive:library not initialized properly"}}));
    EXPECT_EQ(mgr::init, 0);
  }
}

// A close while two other threads wait for answers that never come (one
// of them reads, the other waits for the reader): both waits fail at once
// with code 9, each thread's Snmp_Errno says so, and the events name the
// wait that ended.
TEST_F(ThreadsTest, ACloseEndsTheWaitsOfOtherThreadsAtOnce) {
  agent_->Script({FakeAgent::Never(), FakeAgent::Never()});
  auto waiter = [this] {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    const int rc = Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &response);
    Snmp_FreeSnmpPdu(response);
    return std::make_pair(rc, Snmp_Errno());
  };
  auto first = std::async(std::launch::async, waiter);
  auto second = std::async(std::launch::async, waiter);
  ASSERT_EQ(agent_->WaitRequests(2).size(), 2u);
  // Both are past their sending; let them settle into their waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TakeEvents();
  Snmp_Close();
  // The session's time-out is a minute: ten seconds is "at once" here.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), std::make_pair(-1, SNMP_ERR_NOT_INITIALIZED));
  EXPECT_EQ(second.get(), std::make_pair(-1, SNMP_ERR_NOT_INITIALIZED));
  const Event ended{3, "snmpmgr", "libveskmon:Snmp_GetResponse:library not initialized properly"};
  EXPECT_EQ(TakeEvents(), (Events{ended, ended}));
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(mgr::init, 0);
  EXPECT_EQ(Snmp_Errno(), 0) << "the closing thread failed nothing";
}

}  // namespace
}  // namespace vesk::test
