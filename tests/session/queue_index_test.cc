// The response queue takes the response a lookup asks for in arrival order,
// whether the lookup goes through the queue's index (the last entry, alone
// with its identifier) or walks it, and however the queue was changed
// before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/alloc.h"
#include "internal/clock_control.h"
#include "internal/session.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"
#include "veskmon.h"

namespace vesk::test {
namespace {

using mgr::pduQ;

// A v1 GetResponse with request identifier id and no bindings; its error
// index tells apart two responses with the same identifier.
std::vector<unsigned char> Response(int32_t id, int32_t tag) {
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, id, 0, tag, nullptr, nullptr, 0, 0, 0);
  static const unsigned char kPublic[] = "public";
  Authentication *auth = MakeAuthentication(MakeOctetString(kPublic, 6));
  EXPECT_EQ(BuildPdu(pdu), 0);
  EXPECT_EQ(BuildAuthentication(auth, pdu), 0);
  std::vector<unsigned char> out(auth->packlet->octet_ptr,
                                 auth->packlet->octet_ptr + auth->packlet->length);
  FreePdu(pdu);
  FreeAuthentication(auth);
  return out;
}

void Arrive(int32_t id, int32_t tag = 0) {
  const auto message = Response(id, tag);
  mgr::snmp_Process_Data(mgr::kDispatch, message.data(), static_cast<int32_t>(message.size()));
}

// Take returns "id/tag" of the response taken for id, or "none".
std::string Take(int32_t id) {
  SnmpPdu *response = nullptr;
  if (mgr::snmp_GetResponse(&id, &response) != 0) return "none";
  const std::string out = std::to_string(id) + "/" + std::to_string(response->error_index);
  Snmp_FreeSnmpPdu(response);
  return out;
}

std::vector<int32_t> Queued() {
  std::vector<int32_t> ids;
  for (const mgr::SnmpAdminPdu *e = pduQ.head; e != nullptr; e = e->next)
    ids.push_back(e->request_id);
  EXPECT_EQ(pduQ.length, static_cast<int32_t>(ids.size()));
  return ids;
}

class QueueIndex : public ::testing::Test {
 protected:
  // No session: the waits for input watch nothing and end at once.
  void SetUp() override {
    clock::fake::enable(1'000'000, 0);
    mgr::empty_queue();
  }
  void TearDown() override {
    mgr::empty_queue();
    clock::fake::disable();
  }
};

TEST_F(QueueIndex, TakesTheFirstMatchInArrivalOrder) {
  for (int32_t id = 100; id < 105; ++id) Arrive(id);
  EXPECT_EQ(Take(104), "104/0");  // the last entry, alone with its identifier
  EXPECT_EQ(Take(102), "102/0");  // from the middle
  Arrive(105, 1);
  Arrive(105, 2);
  EXPECT_EQ(Take(105), "105/1");  // two with one identifier: the older first
  EXPECT_EQ(Take(103), "103/0");  // the last entry's predecessor
  EXPECT_EQ(Take(105), "105/2");
  Arrive(106);
  EXPECT_EQ(Take(-1), "100/0");  // any: the oldest
  EXPECT_EQ(Take(101), "101/0");
  EXPECT_EQ(Take(106), "106/0");
  EXPECT_EQ(Take(106), "none");
  EXPECT_EQ(Queued(), std::vector<int32_t>{});
  EXPECT_EQ(TakeEvents(), Events{});
}

// A long run of arrivals and lookups, the identifiers drawn from a small
// range so that many share one, against a plain list kept alongside: below
// the cap, and past it (every arrival to a full queue drops its oldest).
TEST_F(QueueIndex, AgreesWithAPlainListOverALongRun) {
  for (const bool past_the_cap : {false, true}) {
    SCOPED_TRACE(past_the_cap ? "past the cap" : "below the cap");
    mgr::empty_queue();
    std::vector<std::pair<int32_t, int32_t>> model;  // identifier, tag
    std::mt19937 random(12);
    int32_t tag = 0, last = 0;
    std::size_t drops = 0;
    for (int step = 0; step < 20000; ++step) {
      unsigned roll = random() % 100;
      // Past the cap, four arrivals in five, so that the queue fills.
      if (past_the_cap ? roll < 80 : roll < 55 && model.size() < 900) {
        last = static_cast<int32_t>(random() % 3000);
        Arrive(last, ++tag);
        if (model.size() == static_cast<std::size_t>(mgr::kQueueCap)) {
          model.erase(model.begin());
          ++drops;
        }
        model.emplace_back(last, tag);
        continue;
      }
      if (past_the_cap) roll = 55 + (roll - 80) * 9 / 4;
      int32_t id = -1;
      if (roll < 75)
        id = last;
      else if (roll < 95 && !model.empty())
        id = model[random() % model.size()].first;
      else if (roll < 97)
        id = static_cast<int32_t>(random() % 3000);
      auto it = std::find_if(model.begin(), model.end(),
                             [id](const auto &e) { return id == -1 || e.first == id; });
      std::string expected = "none";
      if (it != model.end()) {
        expected = std::to_string(it->first) + "/" + std::to_string(it->second);
        model.erase(it);
      }
      ASSERT_EQ(Take(id), expected) << "step " << step;
    }
    std::vector<int32_t> ids;
    for (const auto &e : model) ids.push_back(e.first);
    EXPECT_EQ(Queued(), ids);
    const Events events = TakeEvents();
    EXPECT_EQ(events.size(), drops);
    if (past_the_cap) {
      EXPECT_GT(drops, 0u);
    }
  }
}

TEST_F(QueueIndex, FollowsAQueueChangedPastIt) {
  Arrive(1);
  Arrive(2);
  // An entry appended by the list function, and the queue's length not
  // counted: the index sees the change and walks.
  mgr::SnmpAdminPdu *entry = nullptr;
  Pdu *pdu = MakePdu(GET_RESPONSE_TYPE, 3, 0, 9, nullptr, nullptr, 0, 0, 0);
  ASSERT_EQ(mgr::snmp_ConstructSnmpAdminPdu(&entry, pdu), 0);
  FreePdu(pdu);
  mgr::snmp_AppendSnmpAdminPdu(&pduQ.head, entry);
  ++pduQ.length;
  EXPECT_EQ(Take(3), "3/9");
  Arrive(4);
  EXPECT_EQ(Queued(), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(Take(4), "4/0");
  // The head taken past the index.
  mgr::SnmpAdminPdu *head = pduQ.head;
  pduQ.head = head->next;
  --pduQ.length;
  Snmp_FreeSnmpPdu(head->pdu);
  release(head);
  Arrive(5);
  EXPECT_EQ(Queued(), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(Take(5), "5/0");
  EXPECT_EQ(Take(2), "2/0");
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(QueueIndex, AFullQueueDropsItsOldest) {
  for (int32_t id = 0; id < mgr::kQueueCap; ++id) Arrive(id);
  Arrive(mgr::kQueueCap);
  const Events dropped{{4, "snmpmgr",
                        "libveskmon:snmp_Process_Data:response queue full (1024 entries); "
                        "dropped the response to request 0"}};
  EXPECT_EQ(TakeEvents(), dropped);
  EXPECT_EQ(pduQ.length, mgr::kQueueCap);
  EXPECT_EQ(Take(0), "none");
  EXPECT_EQ(Take(mgr::kQueueCap), "1024/0");
  EXPECT_EQ(Take(1), "1/0");
  EXPECT_EQ(pduQ.length, mgr::kQueueCap - 2);
}

}  // namespace
}  // namespace vesk::test
