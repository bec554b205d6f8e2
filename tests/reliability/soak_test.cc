// Long runs with counters: 100,000 synchronous Gets against an agent that
// answers 1 % of them twice and 1 % too late, 1,000 open and close cycles,
// and 1,000 reconnections of the trap channel. Every answered Get gets its
// own answer, and the descriptors, the blocks allocated and the resident
// memory end where they began. The counts can be lowered for a quick look
// with VESK_SOAK_SCALE (a divisor, default 1).

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "reliability/hostile_peers.h"
#include "reliability/session_env.h"
#include "support/log_capture.h"
#include "support/proc_stats.h"
#include "veskmon/session.h"

namespace vesk::test {
namespace {

long Scaled(long count) {
  const char *text = std::getenv("VESK_SOAK_SCALE");
  const long divisor = text != nullptr ? std::max(1L, std::atol(text)) : 1;
  return std::max(1L, count / divisor);
}

// The figures of one run, printed for the record.
struct Figures {
  long fds_before, fds_after;
  long rss_before, rss_after;
  long live_before, live_after;
  void Print(const char *what) const {
    // What the heap still holds of freed memory is shown apart: after
    // malloc_trim the resident size is what the process really uses.
    malloc_trim(0);
    std::printf("soak %s: descriptors %ld -> %ld; resident %ld -> %ld KiB (%ld KiB once the heap "
                "gave back its free memory); blocks %ld -> %ld\n",
                what, fds_before, fds_after, rss_before, rss_after, ResidentKb(), live_before,
                live_after);
  }
};

// A resident size counts as where it began within this much: the heap
// keeps some of what it once held, and the run is not allowed to grow.
constexpr long kRssSlackKb = 2048;

// Under AddressSanitizer the resident size mostly shows its quarantine of
// freed memory, which holds up to a quarter of a gigabyte by design: the
// blocks the allocation seam counts and the leak check stand for it there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

void ExpectFlat(const Figures &f) {
  EXPECT_EQ(f.fds_after, f.fds_before);
  EXPECT_EQ(f.live_after, f.live_before);
  if (kResidentSizeMeaningful) {
    EXPECT_LE(f.rss_after, f.rss_before + kRssSlackKb);
  }
}

long CountText(const Events &events, const std::string &part) {
  return std::count_if(events.begin(), events.end(), [&](const Event &e) {
    return e.text.find(part) != std::string::npos;
  });
}

bool IsLate(long n) { return n % 100 == 37; }
bool IsDuplicated(long n) { return n % 100 == 73; }

TEST(Soak, HundredThousandGets) {
  const long gets = Scaled(100'000);
  // Request n (from 1) is answered with n. A late answer is held back and
  // goes out just before the next request's, once its own Get has given
  // up; a duplicated one goes out twice.
  std::mutex held_lock;
  std::vector<Reply> held;
  HostileAgent agent([&](const Request &r, long n) {
    std::vector<Reply> out;
    {
      std::lock_guard<std::mutex> hold(held_lock);
      out.swap(held);
    }
    const Reply answer{Answer(r, static_cast<int32_t>(n))};
    if (IsLate(n)) {
      std::lock_guard<std::mutex> hold(held_lock);
      held.push_back(answer);
      return out;
    }
    out.push_back(answer);
    if (IsDuplicated(n)) out.push_back(answer);
    return out;
  });
  agent.record_ids(false);
  HostileTrapSink sink(Idle);
  {
    Session session(agent.port(), sink.path());
    ASSERT_EQ(session.Open(), 0);
    Snmp_VarBind *list = Session::List();
    TakeEvents();
    Figures f{};
    long answered = 0, late = 0, duplicated = 0, drops = 0, no_response = 0;
    std::set<int32_t> extra;  // identifiers whose second answer may be queued
    for (long n = 1; n <= gets; ++n) {
      if (n == 1000 || (gets < 1000 && n == 1)) {
        f.fds_before = OpenDescriptorCount();
        f.rss_before = ResidentKb();
      }
      if (n == 1) f.live_before = seam::live();
      // A late answer's Get runs on the fake clock, so that its time-out of
      // 60 seconds passes in a few milliseconds.
      if (IsLate(n)) clock::fake::enable(1'000'000, 1);
      int32_t id = 0;
      SnmpPdu *response = nullptr;
      const int rc = Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response);
      if (IsLate(n)) {
        clock::fake::disable();
        ASSERT_EQ(rc, -1) << "Get " << n << " took an answer that was not sent";
        ++late;
        extra.insert(id);
      } else {
        ASSERT_EQ(rc, 0) << "Get " << n << " lost its answer";
        ASSERT_NE(response, nullptr);
        ASSERT_EQ(response->request_id, id);
        ASSERT_EQ(response->vb_list->value->sl_value, n) << "the answer to another request";
        ++answered;
        if (IsDuplicated(n)) {
          ++duplicated;
          extra.insert(id);
        }
      }
      Snmp_FreeSnmpPdu(response);
      if (n % 1000 == 0) {
        const Events events = TakeEvents();
        drops += CountText(events, "response queue full");
        no_response += CountText(events, "Snmp_GetResponse:error no response");
      }
    }
    // The last late answer goes out with the next request; the agent is
    // asked once more so that it is sent, and what is in the socket is
    // taken in.
    {
      std::lock_guard<std::mutex> hold(held_lock);
      agent.Post(std::move(held));
    }
    clock::fake::enable(1'000'000, 20);
    for (int i = 0; i < 10; ++i) {
      int32_t none_id = 0x7FFFFFF0;
      SnmpPdu *none = nullptr;
      Snmp_GetResponse(0, &none_id, &none);
    }
    clock::fake::disable();
    const Events events = TakeEvents();
    drops += CountText(events, "response queue full");
    const std::vector<int32_t> queued = Session::Drain();
    for (const int32_t id : queued) EXPECT_TRUE(extra.count(id)) << "queued: " << id;
    EXPECT_EQ(static_cast<long>(queued.size()) + drops, late + duplicated)
        << "an extra answer was neither kept nor dropped with its warning";
    EXPECT_EQ(no_response, late);
    f.fds_after = OpenDescriptorCount();
    f.live_after = seam::live();
    f.rss_after = ResidentKb();
    Snmp_FreeVarBindList(&list);
    std::printf("soak gets: %ld Gets, %ld answered with their own answer, %ld late, %ld "
                "answered twice; %zu extra answers left queued, %ld dropped by the cap\n",
                gets, answered, late, duplicated, queued.size(), drops);
    f.Print("gets");
    ExpectFlat(f);
  }
}

TEST(Soak, ThousandOpenCloseCycles) {
  const long cycles = Scaled(1000);
  HostileAgent agent(Once);
  HostileTrapSink sink(Idle);
  Session session(agent.port(), sink.path());
  Figures f{};
  for (long i = 1; i <= cycles; ++i) {
    if (i == 2) {
      f.fds_before = OpenDescriptorCount();
      f.rss_before = ResidentKb();
      f.live_before = seam::live();
    }
    ASSERT_EQ(session.Open(), 0) << "cycle " << i;
    Snmp_VarBind *list = Session::List();
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    ASSERT_EQ(Snmp_Get(list, SNMP_WAIT_FLAG, &id, &response), 0) << "cycle " << i;
    ASSERT_EQ(response->request_id, id);
    Snmp_FreeSnmpPdu(response);
    Snmp_FreeVarBindList(&list);
    Snmp_Close();
    ASSERT_EQ(fd, -1);
    ASSERT_TRUE(sink.WaitConnections(i, 5000));
    TakeEvents();
  }
  f.fds_after = OpenDescriptorCount();
  f.rss_after = ResidentKb();
  f.live_after = seam::live();
  std::printf("soak open/close: %ld cycles\n", cycles);
  f.Print("open/close");
  if (cycles > 1) ExpectFlat(f);
}

TEST(Soak, ThousandTrapChannelReconnects) {
  const long reconnects = Scaled(1000);
  HostileAgent agent(Once);
  // Each connection carries one trap and then ends.
  HostileTrapSink sink([](int c, long n) {
    WriteAll(c, TrapRecord(TrapMessage(6, static_cast<int32_t>(n), {{{0x2B, 6, 1}, 1}})));
    return false;
  });
  Session session(agent.port(), sink.path());
  clock::fake::enable(1'000'000, 20);
  ASSERT_EQ(session.Open(), 0);
  Figures f{};
  long delivered = 0;
  for (long n = 1; n <= reconnects + 1; ++n) {
    if (n == 2) {
      f.fds_before = OpenDescriptorCount();
      f.rss_before = ResidentKb();
      f.live_before = seam::live();
    }
    SnmpPdu *trap = nullptr;
    ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), 0) << "connection " << n;
    ASSERT_EQ(trap->specific_trap, n) << "a trap twice, or one lost";
    ++delivered;
    Snmp_FreeSnmpPdu(trap);
    if (n == reconnects + 1) break;
    // The end of the stream: the channel is connected anew.
    ASSERT_EQ(Snmp_Receive(vesk::mgr::trap_fd, &trap), -1);
    ASSERT_NE(vesk::mgr::trap_fd, -1);
    ASSERT_TRUE(sink.WaitConnections(n + 1, 5000));
    TakeEvents();
  }
  f.fds_after = OpenDescriptorCount();
  f.rss_after = ResidentKb();
  f.live_after = seam::live();
  std::printf("soak trap channel: %ld reconnects, %ld traps delivered once each\n", reconnects,
              delivered);
  f.Print("reconnects");
  ExpectFlat(f);
}

}  // namespace
}  // namespace vesk::test
