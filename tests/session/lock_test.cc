// The session shared between threads. A thread that waits while another
// reads sleeps until the reader wakes it: when its answer is queued, and
// when the reader gives the reading up with the sleeper's answer still to
// come; no such sleep lasts out its bound. Once the reading has passed from
// one thread to another, a request is built and encoded without the lock:
// its failures are those of a request of one thread alone (the request
// fails with its code and event, nothing is sent and nothing is left
// allocated).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/seam_control.h"
#include "internal/session.h"
#include "session_fixture.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;

Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

constexpr char kSysName[] = "1.3.6.1.2.1.1.5.0";
constexpr char kSysLocation[] = "1.3.6.1.2.1.1.6.0";

class LockTest : public SessionTest {
 protected:
  void SetUp() override {
    Open();
    agent_->SetString(kSysName, "fake");
    agent_->SetString(kSysLocation, "lab");
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysName", 0), 0);
    ASSERT_EQ(Snmp_MakeVarBindWithNull(&list_, "sysLocation", 0), 0);
  }
  void TearDown() override {
    Snmp_FreeVarBindList(&list_);
    SessionTest::TearDown();
  }
  // Get makes a waiting Get of the list: its result, and whether the
  // response answers it.
  std::pair<int, bool> Get() {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    const int result = Snmp_Get(list_, SNMP_WAIT_FLAG, &id, &response);
    const bool answered = response != nullptr && response->request_id == id;
    Snmp_FreeSnmpPdu(response);
    return {result, answered};
  }

  Snmp_VarBind *list_ = nullptr;
};

// Two threads' Gets: the first's answer comes after first_ms, the
// second's after second_ms; the second starts once the first reads. Both
// are answered, and neither's sleep lasted out its bound.
TEST_F(LockTest, ASleeperIsWokenForItsAnswerAndToTakeTheReadingOver) {
  const struct {
    const char *what;
    int first_ms, second_ms;
  } cases[] = {
      // The reader queues the sleeper's answer and wakes it.
      {"its answer queued", 400, 0},
      // The reader's own answer comes first: it leaves, and wakes the
      // sleeper to read its answer itself.
      {"the reading given up", 100, 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t sent_before = agent_->Requests().size();
    agent_->Script({c.first_ms == 0 ? FakeAgent::Answer() : FakeAgent::Late(c.first_ms),
                    c.second_ms == 0 ? FakeAgent::Answer() : FakeAgent::Late(c.second_ms)});
    const long out_of_time = mgr::sleeps_out_of_time;
    auto first = std::async(std::launch::async, [this] { return Get(); });
    ASSERT_EQ(agent_->WaitRequests(sent_before + 1).size(), sent_before + 1);
    // Let the first settle into its reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto second = std::async(std::launch::async, [this] { return Get(); });
    EXPECT_EQ(first.get(), std::make_pair(0, true));
    EXPECT_EQ(second.get(), std::make_pair(0, true));
    EXPECT_EQ(mgr::sleeps_out_of_time, out_of_time);
    TakeEvents();
  }
}

TEST_F(LockTest, OnceSharedEveryAllocationOfARequestFailsAsAlone) {
  // A Get of another thread, then one of this thread: the reading has
  // passed between them.
  std::pair<int, bool> other;
  std::thread([&] { other = Get(); }).join();
  ASSERT_EQ(other, std::make_pair(0, true));
  ASSERT_EQ(Get(), std::make_pair(0, true));
  agent_->Requests();
  TakeEvents();

  // Each allocation of the request's side fails in turn (those after the
  // sending, the response's, are the engine tests').
  int failed = 0;
  for (long n = 0; n < 200; ++n) {
    SCOPED_TRACE(n);
    const std::size_t sent_before = agent_->Requests().size();
    const long live_before = seam::live();
    seam::fail_nth_from_now(n);
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    snmp_errno = 0;
    const int result = Snmp_Get(list_, 0, &id, &response);
    const bool fired = seam::fired();
    seam::disarm();
    const Events own = EventsOf(TakeEvents(), "snmpmgr");
    if (!fired || result == 0) {
      // Sent: the request side is over.
      EXPECT_EQ(result, 0);
      EXPECT_EQ(agent_->WaitRequests(sent_before + 1).size(), sent_before + 1);
      mgr::empty_queue();
      break;
    }
    ++failed;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(seam::live(), live_before);
    const std::string op = "libveskmon:snmp_IO:";
    const Event expected = snmp_errno == SNMP_ERR_MEMORY     ? E(3, op + "memory allocation error")
                           : snmp_errno == SNMP_ERR_INTERNAL ? E(3, op + "SNMP internal library error")
                                                             : E(3, op + "error auth");
    EXPECT_TRUE(snmp_errno == SNMP_ERR_MEMORY || snmp_errno == SNMP_ERR_INTERNAL ||
                snmp_errno == SNMP_ERR_AUTH)
        << snmp_errno;
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(own.back(), expected);
    EXPECT_EQ(agent_->WaitRequests(sent_before + 1, 20).size(), sent_before) << "not sent";
  }
  EXPECT_GT(failed, 5);
  // The session goes on as before.
  EXPECT_EQ(Get(), std::make_pair(0, true));
}

// A request built without the lock while another thread closes the session
// and opens it again with another community goes out with the community of
// the session it is sent on, or not at all: after each reopening's own
// request (its marker), every request the agent receives carries that
// reopening's community until the next marker.
TEST_F(LockTest, ARequestBuiltWhileTheSessionIsReopenedCarriesTheNewCommunity) {
  ASSERT_EQ(Get(), std::make_pair(0, true));
  std::thread([&] { ASSERT_EQ(Get(), std::make_pair(0, true)); }).join();  // shared now
  const std::string communities[] = {"reopened-a", "reopened-b"};
  std::atomic<bool> done{false};
  std::thread getter([&] {
    while (!done.load()) {
      Get();  // refused while the session is closed, ended by a close
    }
  });
  constexpr int kReopenings = 300;
  for (int i = 0; i < kReopenings; ++i) {
    Snmp_Close();
    SnmpConfig config = Config();
    config.clusterName = const_cast<char *>(communities[i % 2].c_str());
    ASSERT_EQ(Snmp_Open(&config, descriptors_), 0);
    const int channel = listener_->Accept();
    ASSERT_GE(channel, 0);
    close(channel);
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    ASSERT_EQ(Snmp_Get(list_, 0, &id, &response), 0);  // the marker
    agent_->RequestCount();  // its reports read, so that it never waits on them
  }
  done = true;
  getter.join();
  // The agent has received everything once it reports the last request, a
  // Get with a community of its own.
  SnmpConfig config = Config();
  config.clusterName = const_cast<char *>("reopened-last");
  Snmp_Close();
  ASSERT_EQ(Snmp_Open(&config, descriptors_), 0);
  const int channel = listener_->Accept();
  ASSERT_GE(channel, 0);
  close(channel);
  ASSERT_EQ(Get(), std::make_pair(0, true));
  mgr::empty_queue();
  TakeEvents();
  std::vector<SeenRequest> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    seen = agent_->Requests();
  } while ((seen.empty() || seen.back().community != "reopened-last") &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().community, "reopened-last");
  seen.pop_back();
  const std::string *current = nullptr;
  long markers = 0, others = 0;
  std::size_t wrong = 0;
  for (const SeenRequest &r : seen) {
    if (r.community == communities[0] || r.community == communities[1]) {
      // A reopening's marker is the first request with its community after
      // the other's.
      if (current == nullptr || *current != r.community) {
        current = &r.community;
        ++markers;
        continue;
      }
      ++others;
    } else if (current != nullptr) {
      ++wrong;  // the first session's community after a reopening
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(markers, kReopenings);
  RecordProperty("others", static_cast<int>(others));
}

}  // namespace
}  // namespace vesk::test
