// The request engine against the fake agent: requests and their
// responses, identifiers, the response queue, resending, time-outs at their
// full logical length, waits cut short, and traps during a wait.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "internal/clock.h"
#include "internal/clock_control.h"
#include "internal/seam_control.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "orv.h"
#include "session_fixture.h"
#include "vesk.h"

namespace vesk::test {
namespace {

namespace mgr = vesk::mgr;
namespace fake = vesk::clock::fake;
using Agent = FakeAgent;

// Builds an expected event under the module name "snmpmgr". Comparing whole events this way checks
// level, module and text together.
Event E(int level, const std::string &text) { return {level, "snmpmgr", text}; }

constexpr char kSysName[] = "1.3.6.1.2.1.1.5.0";
constexpr char kSysLocation[] = "1.3.6.1.2.1.1.6.0";
const Event kNoResponse = E(4, "libveskmon:Snmp_GetResponse:error no response");

// The length is that of the received message in bytes, so a four-byte datagram gives a text ending
// in "packetLen=4".
Event DataEvent(std::size_t length) {
  return E(7, "snmp_Process_Data, data, packetLen=" + std::to_string(length));
}

// A caller's list, released at the end of its scope.
struct List {
  // Starts as null because the first binding is made through its address. An empty name list
  // leaves it null, which the Set test uses to add a binding with a value itself.
  Snmp_VarBind *head = nullptr;
  explicit List(std::initializer_list<const char *> names) {
    for (const char *name : names) EXPECT_EQ(Snmp_MakeVarBindWithNull(&head, name, 0), 0);
  }
  ~List() { Snmp_FreeVarBindList(&head); }
};

// Takes the length from the value instead of looking for a terminating zero, as an octet string
// need not have one. The value must hold an octet string, because the union member is read without
// a check of the type.
std::string Text(const ObjectSyntax *value) {
  return {reinterpret_cast<const char *>(value->os_value->octet_ptr),
          static_cast<std::size_t>(value->os_value->length)};
}

class EngineTest : public SessionTest {
 protected:
  // The session is opened before the agent gets its two values. The GetNext case depends on both:
  // sysLocation is the name that follows sysName.
  void SetUp() override {
    Open();
    agent_->SetString(kSysName, "fake");
    agent_->SetString(kSysLocation, "lab");
  }
  // The request identifiers the agent saw.
  std::vector<int32_t> SeenIds(std::size_t count, int timeout_ms = 3000) {
    // The list covers all requests since the agent began recording, not just the new ones. Callers
    // therefore pass a running total and look at the last entry, or skip the entries they know.
    std::vector<int32_t> ids;
    for (const auto &r : agent_->WaitRequests(count, timeout_ms)) ids.push_back(r.request_id);
    return ids;
  }
  // Logical milliseconds since fake::enable(), whose clock starts at 1,000,000. The result means
  // nothing in a test that runs on the real clock.
  std::int64_t Elapsed() const { return clock::now_ms() - 1'000'000; }
};

TEST_F(EngineTest, EachRequestGetsItsResponse) {
  const struct {
    const char *name;
    // Snmp_Get and Snmp_GetNext share this signature, so one loop body can drive both.
    int (*call)(Snmp_VarBind *, int, int32_t *, SnmpPdu **);
    int type;
    const char *answered_name;
    const char *answered_value;
  } cases[] = {
      {"Get", Snmp_Get, GET_REQUEST_TYPE, kSysName, "fake"},
      {"GetNext", Snmp_GetNext, GET_NEXT_REQUEST_TYPE, kSysLocation, "lab"},
  };
  // Counts the requests sent so far, since the agent's record grows across the cases: the loop
  // waits for one request, then for two.
  std::size_t seen = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    List list({"sysName"});
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    ASSERT_EQ(c.call(list.head, 1, &id, &response), 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type, GET_RESPONSE_TYPE);
    EXPECT_EQ(response->request_id, id);
    EXPECT_EQ(response->error_status, 0);
    EXPECT_EQ(response->vb_count, 1);
    ASSERT_NE(response->vb_list, nullptr);
    EXPECT_STREQ(response->vb_list->name, c.answered_name);
    EXPECT_EQ(response->vb_list->instance, 0);
    // Addresses are compared here, not contents: oid and value must point into the binding's own
    // vb and not at separate copies.
    EXPECT_EQ(response->vb_list->oid, response->vb_list->vb->name);
    EXPECT_EQ(response->vb_list->value, &response->vb_list->vb->value);
    EXPECT_EQ(Text(response->vb_list->value), c.answered_value);
    Snmp_FreeSnmpPdu(response);
    const auto requests = agent_->WaitRequests(++seen);
    ASSERT_EQ(requests.size(), seen);
    // Both cases ask for sysName, so the agent must have seen that name in its numeric form
    // whichever call was made. The identifier handed to the caller must be the one that was sent.
    EXPECT_EQ(requests.back(), (SeenRequest{c.type, id, kCommunity, {kSysName}}));
    EXPECT_STREQ(list.head->name, "sysName") << "the caller's list is left as it was";
  }
  // A Set, read back.
  List set({});
  OctetString *value = MakeOctetString(reinterpret_cast<const unsigned char *>("office"), 6);
  // The value travels in a binding made on an empty list. The Get further down shows that the
  // agent stored it, which the Set's own return code would not prove.
  ASSERT_EQ(Snmp_MakeVarBindWithValue(&set.head, "sysLocation", 0, OCTET_STRING_TYPE, value), 0);
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Set(set.head, 1, &id, &response), 0);
  // The third request is the Set, after the Get and the GetNext of the loop.
  EXPECT_EQ(agent_->WaitRequests(3).back().type, SET_REQUEST_TYPE);
  Snmp_FreeSnmpPdu(response);
  List get({"sysLocation"});
  ASSERT_EQ(Snmp_Get(get.head, 1, &id, &response), 0);
  EXPECT_EQ(Text(response->vb_list->value), "office");
  Snmp_FreeSnmpPdu(response);
  // An error status comes back as the agent gives it.
  List missing({"sysContact"});
  // The call returns 0 although the agent reports an error: a response did arrive, and its status
  // is for the caller to read. Index 1 points at the first and sole binding.
  ASSERT_EQ(Snmp_Get(missing.head, 1, &id, &response), 0);
  EXPECT_EQ(response->error_status, 2);
  EXPECT_EQ(response->error_index, 1);
  Snmp_FreeSnmpPdu(response);
}

TEST_F(EngineTest, IdentifiersAreConsecutiveAndWrap) {
  // The process id fills the upper half of the first identifier: process 1234 starts at
  // 80,871,424. The shift is done unsigned because a larger process id, such as 40000, passes
  // INT32_MAX and must come out as a negative identifier.
  const int32_t first = static_cast<int32_t>(static_cast<uint32_t>(getpid()) << 16);
  List list({"sysName"});
  std::vector<int32_t> ids;
  for (int i = 0; i < 2; ++i) {
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
    Snmp_FreeSnmpPdu(response);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{first, first + 1}));
  // They start again at the next first open.
  ResetSession();
  Open();
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  List again({"sysName"});
  // Without the wait flag the call returns after sending, so there is no response to free here.
  ASSERT_EQ(Snmp_Get(again.head, 0, &id, &response), 0);
  EXPECT_EQ(id, first);
  // From the largest value to the smallest.
  mgr::nextReqId = INT32_MAX;
  ASSERT_EQ(Snmp_Get(again.head, 0, &id, &response), 0);
  EXPECT_EQ(id, INT32_MAX);
  ASSERT_EQ(Snmp_Get(again.head, 0, &id, &response), 0);
  EXPECT_EQ(id, INT32_MIN);
  // The agent's record survives the session reset, so it holds five requests: two from the first
  // session and three from the second. The comparison skips the first two.
  const auto seen = SeenIds(5);
  EXPECT_EQ(std::vector<int32_t>(seen.begin() + 2, seen.end()),
            (std::vector<int32_t>{first, INT32_MAX, INT32_MIN}));
}

TEST_F(EngineTest, WithoutWaitingARequestReturnsOnceSent) {
  List list({"sysName"});
  for (int mode : {SNMP_SET_SYNC, SNMP_SET_ASYNC}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(Snmp_Ioctl(mode), 0);
    int32_t id = 0;
    // A non-null marker shows that the call itself clears the pointer. It is never followed.
    SnmpPdu *response = reinterpret_cast<SnmpPdu *>(1);
    // In asynchronous working the wait flag changes nothing.
    ASSERT_EQ(Snmp_Get(list.head, mode == SNMP_SET_SYNC ? 0 : 1, &id, &response), 0);
    EXPECT_EQ(response, nullptr);
    // The agent has seen one request in the first pass and two in the second.
    EXPECT_EQ(SeenIds(mode == SNMP_SET_SYNC ? 1 : 2).back(), id);
    // The answer waits in the queue for the caller.
    int32_t wanted = id;
    // The identifier goes in as the one wanted and comes out as the one taken. Here both must be
    // the same.
    ASSERT_EQ(Snmp_GetResponse(1, &wanted, &response), 0);
    EXPECT_EQ(wanted, id);
    EXPECT_EQ(response->request_id, id);
    Snmp_FreeSnmpPdu(response);
  }
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr").size(), 2u) << "the two packetLen events only";
}

TEST_F(EngineTest, UnclaimedResponsesStayQueuedInOrder) {
  // The unanswered request runs through its whole time-out, which the logical clock passes without
  // a real minute of waiting.
  fake::enable();
  List list({"sysName"});
  // The first request goes unanswered until after its time-out.
  agent_->Script({Agent::Never()});
  int32_t late = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list.head, 1, &late, &response), -1);
  EXPECT_EQ(snmp_errno, 12);
  EXPECT_EQ(TakeEvents(), Events{kNoResponse});
  // Sent after the request was given up, so nobody is waiting for this identifier any more.
  agent_->SendResponse(late);
  // The next one finds the late answer on its way, and leaves it queued.
  int32_t id = 0;
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  ASSERT_NE(mgr::pduQ.head, nullptr);
  EXPECT_EQ(mgr::pduQ.head->request_id, late);
  EXPECT_EQ(mgr::pduQ.length, 1);
  // An identifier of -1 asks for whichever response is at the head. The call replaces it with the
  // identifier it found.
  int32_t any = -1;
  ASSERT_EQ(Snmp_GetResponse(0, &any, &response), 0);
  EXPECT_EQ(any, late);
  EXPECT_EQ(response->request_id, late);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(mgr::pduQ.head, nullptr);
  // Equal counters mean that no response is counted as arrived yet absent from the queue. A lookup
  // relies on this to decide whether to go on receiving.
  EXPECT_EQ(mgr::pduQ.arrived, mgr::pduQ.queued);
}

TEST_F(EngineTest, ADuplicateAnswerStaysQueued) {
  agent_->Script({Agent::Twice()});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  int32_t again = id;
  // Waits for the second copy, which may still be on its way when the first Get returns. Taking it
  // by the same identifier must leave the queue empty.
  ASSERT_EQ(Snmp_GetResponse(1, &again, &response), 0);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(mgr::pduQ.head, nullptr);
}

TEST_F(EngineTest, AnswersFromElsewhereOrForOthersTimeOut) {
  const struct {
    const char *name;
    Agent::Behaviour behaviour;
    int queued_id_delta;  // of the response left queued, or 0 for none
  } cases[] = {
      {"from another port", Agent::FromOtherPort(), 0},
      {"never", Agent::Never(), 0},
      {"with another identifier", Agent::WithOtherId(5), 5},
  };
  List list({"sysName"});
  std::size_t seen = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the logical clock anew for every case. Otherwise the second case would measure its
    // own wait on top of the first one's.
    fake::enable();
    agent_->Script({c.behaviour});
    int32_t id = 0;
    SnmpPdu *response = reinterpret_cast<SnmpPdu *>(1);
    EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), -1);
    EXPECT_EQ(snmp_errno, 12);
    // One wait of a second (cut short when the stray datagram arrives in
    // it), the time-out, and a last wait of a second.
    EXPECT_GE(Elapsed(), 61'000);
    EXPECT_LE(Elapsed(), 62'000);
    const Events own = EventsOf(TakeEvents(), "snmpmgr");
    ASSERT_FALSE(own.empty());
    // Just the last event is fixed, because a stray response that was read logs its packet length
    // before the time-out is reported.
    EXPECT_EQ(own.back(), kNoResponse);
    EXPECT_EQ(SeenIds(++seen).back(), id) << "sent once";
    EXPECT_EQ(agent_->Requests().size(), seen);
    if (c.queued_id_delta != 0) {
      int32_t any = -1;
      ASSERT_EQ(Snmp_GetResponse(0, &any, &response), 0);
      // The response did not match the request but was kept: with a request of identifier n, the
      // one left in the queue is n + 5.
      EXPECT_EQ(any, id + c.queued_id_delta);
      Snmp_FreeSnmpPdu(response);
    }
    EXPECT_EQ(mgr::pduQ.head, nullptr);
  }
}

TEST_F(EngineTest, TheTimeOutIsTheSessions) {
  ResetSession();
  SnmpConfig config = Config();
  // The time-out is part of the configuration given to the open, which is why the session is reset
  // and opened again.
  config.timeOut = 90;
  Open(config);
  fake::enable();
  agent_->Script({Agent::Never()});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), -1);
  // One second, the 90 of the session, and one more second.
  EXPECT_EQ(Elapsed(), 92'000);
}

TEST_F(EngineTest, AnUndecodableAnswerMakesTheRequestGoOutAgain) {
  fake::enable();
  const std::vector<std::uint8_t> garbage = {0x01, 0x02, 0x03, 0x04};
  // The script covers one request. The resent one gets the agent's normal answer, which ends the
  // Get with success.
  agent_->Script({Agent::Raw(garbage)});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  EXPECT_EQ(response->request_id, id);
  const Events own = EventsOf(TakeEvents(), "snmpmgr");
  ASSERT_EQ(own.size(), 5u) << testing::PrintToString(own);
  // The length is logged before decoding is tried, so even a message that cannot be parsed leaves
  // this event first.
  EXPECT_EQ(own[0], DataEvent(4));
  EXPECT_EQ(own[1], E(7, "libveskmon:snmp_Process_Data:error parsing"));
  EXPECT_EQ(own[2], kNoResponse);
  EXPECT_EQ(own[3], E(4, "Received bad response from snmpd. Resubmitting request..."));
  // The length of the real answer is not fixed: it contains the identifier, whose encoded size
  // varies with the process id it is derived from.
  EXPECT_EQ(own[4].text.rfind("snmp_Process_Data, data, packetLen=", 0), 0u);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(SeenIds(2), (std::vector<int32_t>{id, id})) << "the same identifier again";
}

// Unlike in the test before, the proper answer follows the garbage. The lookup finds it, so the
// undecodable message does not lead to a second request.
TEST_F(EngineTest, GarbageBeforeTheAnswerIsPassedOver) {
  agent_->Script({Agent::GarbageFirst()});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(SeenIds(1).size(), 1u);
  EXPECT_EQ(agent_->Requests().size(), 1u) << "not sent again";
}

// Kept outside the function because the send hook is a plain function pointer and cannot carry
// state of its own. The test sets it before the Get.
int eagain_left = 0;
int SendAfterEagain(int descriptor, Authentication *auth) {
  if (eagain_left > 0) {
    --eagain_left;
    errno = EAGAIN;
    return -1;
  }
  // Once the refusals are used up, the real send takes over and the request reaches the agent.
  return SendRequest(descriptor, auth);
}

// Fails on every call with an error that, unlike EAGAIN, is not waited out.
int SendFails(int, Authentication *) {
  errno = EPERM;
  return -1;
}

TEST_F(EngineTest, ASocketWithoutRoomIsTriedOnceASecond) {
  fake::enable();
  eagain_left = 3;
  mgr::sys.send_request = SendAfterEagain;
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  // Three refusals give three sleeps of 1000 ms, and the fourth try goes out. The agent must
  // therefore see a single request.
  EXPECT_EQ(fake::counts().sleeps, 3);
  EXPECT_EQ(fake::counts().slept_ms, 3000);
  EXPECT_EQ(SeenIds(1).size(), 1u);
}

TEST_F(EngineTest, AFailedSendGoesOnAsIfSent) {
  fake::enable();
  mgr::sys.send_request = SendFails;
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = reinterpret_cast<SnmpPdu *>(1);
  // The caller gets 0 even though nothing left the socket. The failure shows in snmp_errno and the
  // events alone.
  ASSERT_EQ(Snmp_Get(list.head, 0, &id, &response), 0);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(snmp_errno, 11);
  const Events failed = {E(3, "SendRequest failed. errno Operation not permitted. Resubmitting request..."),
                         E(3, "libveskmon:snmp_IO:error sending IO")};
  EXPECT_EQ(TakeEvents(), failed);
  // Waiting, the whole time-out passes and the code is the time-out's.
  EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), -1);
  EXPECT_EQ(snmp_errno, 12);
  Events waited = failed;
  waited.push_back(kNoResponse);
  EXPECT_EQ(TakeEvents(), waited);
  // All of this time belongs to the second Get, since the first did not wait: 1 + 60 + 1 seconds.
  EXPECT_EQ(Elapsed(), 62'000);
}

TEST_F(EngineTest, ARequestThatCannotBeBuiltIsNotSent) {
  List list({"sysName", "sysLocation"});
  // The second binding cannot be copied.
  list.head->next->vb->value.type = 0x7F;
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  snmp_errno = 0;
  EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), -1);
  EXPECT_EQ(snmp_errno, 3);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            Events{E(3, "libveskmon:snmp_IO:memory allocation error")});
  // The proper type is put back before the list is released at the end of the scope.
  list.head->next->vb->value.type = NULL_TYPE;
  EXPECT_TRUE(agent_->WaitRequests(1, 200).empty()) << "nothing was sent";
}

TEST_F(EngineTest, ACommunityTheEnvelopeCannotHoldFailsTheRequest) {
  ResetSession();
  // One byte more than an octet string may hold. The community is taken from clusterName, so this
  // makes the envelope fail and not the bindings.
  std::string huge(OCTET_STRING_MAX_LENGTH + 1, 'c');
  SnmpConfig config = Config();
  config.clusterName = huge.data();
  Open(config);
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), -1);
  EXPECT_EQ(snmp_errno, 10);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"), Events{E(3, "libveskmon:snmp_IO:error auth")});
}

TEST_F(EngineTest, ArgumentsAndSession) {
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  // The session is open for these seven calls, so it is the null argument that is refused. The
  // expected events follow in the order of the calls and name the function that refused.
  EXPECT_EQ(Snmp_Get(list.head, 1, nullptr, &response), -1);
  EXPECT_EQ(Snmp_GetNext(list.head, 1, &id, nullptr), -1);
  EXPECT_EQ(Snmp_GetResponse(1, nullptr, &response), -1);
  EXPECT_EQ(mgr::snmp_GetResponse(&id, nullptr), -1);
  EXPECT_EQ(mgr::snmp_Process_Data(mgr::kDispatch, nullptr, 5), nullptr);
  EXPECT_EQ(mgr::snmp_ConstructSnmpAdminPdu(nullptr, nullptr), -1);
  mgr::snmp_AppendSnmpAdminPdu(nullptr, nullptr);
  EXPECT_EQ(snmp_errno, 8);
  EXPECT_EQ(TakeEvents(),
            (Events{E(3, "libveskmon:snmp_IO:SNMP internal library error"),
                    E(3, "libveskmon:snmp_IO:SNMP internal library error"),
                    E(3, "libveskmon:Snmp_GetResponse:SNMP internal library error"),
                    E(3, "libveskmon:snmp_GetResponse:SNMP internal library error"),
                    E(3, "libveskmon:snmp_Process_Data:SNMP internal library error"),
                    E(3, "libveskmon:snmp_ConstructSnmpAdminPdu:SNMP internal library error"),
                    E(3, "libveskmon:snmp_AppendSnmpAdminPdu:SNMP internal library error")}));
  Snmp_Close();
  // The arguments are valid now, so what is left to refuse is the closed session, with a code of
  // its own.
  EXPECT_EQ(Snmp_Set(list.head, 1, &id, &response), -1);
  EXPECT_EQ(Snmp_GetResponse(1, &id, &response), -1);
  EXPECT_EQ(snmp_errno, 9);
  EXPECT_EQ(TakeEvents(), (Events{E(3, "libveskmon:snmp_IO:library not initialized properly"),
                                  E(3, "libveskmon:Snmp_GetResponse:library not initialized properly")}));
}

TEST_F(EngineTest, TakingAResponseWithoutWaitingWaitsOneSecond) {
  fake::enable();
  int32_t any = -1;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_GetResponse(0, &any, &response), -1);
  EXPECT_EQ(snmp_errno, 12);
  EXPECT_EQ(TakeEvents(), Events{kNoResponse});
  // Without the wait flag a lookup still receives for one second before it gives up. The second
  // call, with the flag, adds a full 62 seconds, giving 63,000 ms in all.
  EXPECT_EQ(Elapsed(), 1000);
  EXPECT_EQ(Snmp_GetResponse(1, &any, &response), -1);
  EXPECT_EQ(Elapsed(), 1000 + 62'000);
}

TEST_F(EngineTest, InAsynchronousWorkingTheWaitSleepsOutTheTime) {
  fake::enable();
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  int32_t any = -1;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_GetResponse(1, &any, &response), -1);
  // The long wait is a single sleep here. The one-second waits before and after it are polls and
  // do not count as sleeps, hence 60,000 ms slept out of 62,000 elapsed.
  EXPECT_EQ(fake::counts().sleeps, 1);
  EXPECT_EQ(fake::counts().slept_ms, 60'000);
  EXPECT_EQ(Elapsed(), 62'000);
}

TEST_F(EngineTest, InSynchronousWorkingAnArrivalEndsTheWait) {
  fake::enable();
  agent_->Script({Agent::Never()});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  ASSERT_EQ(Snmp_Get(list.head, 0, &id, &response), 0);
  // Makes sure the agent has the request before the hook below sends the response to it.
  ASSERT_EQ(SeenIds(1).size(), 1u);
  // The answer arrives just before the long wait starts: it ends the wait
  // at once, where a sleep would have passed the whole time-out.
  int polls = 0;
  fake::on_poll([&](int) {
    // The first poll is the one-second wait and finds nothing; the second is the long wait. The
    // hook then lets the poll go on, so that it finds the datagram itself.
    if (++polls == 2) agent_->SendResponse(id);
    return fake::kProceed;
  });
  int32_t wanted = id;
  ASSERT_EQ(Snmp_GetResponse(1, &wanted, &response), 0);
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  // Just the first wait used up logical time. The long one ended without using any of its 60
  // seconds.
  EXPECT_EQ(Elapsed(), 1000);
  EXPECT_EQ(fake::counts().sleeps, 0);
}

TEST_F(EngineTest, SignalsDoNotStretchTheWaits) {
  fake::enable();
  // A signal every 200 ms cuts every wait short.
  fake::on_poll([](int) {
    fake::advance(200);
    errno = EINTR;
    return -1;
  });
  mgr::snmp_Receive();
  EXPECT_EQ(Elapsed(), 1200) << "one second in all, not a fresh one after each signal";
  // The polls start at 0, 200, 400, 600, 800 and 1000 ms. The sixth begins with no time left and
  // its signal ends the wait at 1200 ms.
  EXPECT_EQ(fake::counts().polls, 6);
  int32_t any = -1;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_GetResponse(1, &any, &response), -1);
  EXPECT_EQ(snmp_errno, 12);
  // Each of the three waits may run over by one interruption of 200 ms, so the limit lies somewhat
  // above 62 seconds.
  EXPECT_LT(Elapsed(), 1200 + 64'000);
  EXPECT_EQ(TakeEvents(), Events{kNoResponse});
}

TEST_F(EngineTest, ADatagramEndsTheWaitInRealTime) {
  // The answer comes 1200 ms after the request, about 200 ms into the long wait. This test runs on
  // the real clock, to show that a real poll wakes up.
  agent_->Script({Agent::Late(1200)});
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response->request_id, id);
  Snmp_FreeSnmpPdu(response);
  // The first wait of a second passes; the long one ends on arrival.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  // Well under the 60-second time-out, so a wait that ran to its end would fail, yet loose enough
  // for a busy machine.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(EngineTest, AnAgentSocketAbove1023Works) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2048) GTEST_SKIP() << "the descriptor limit is below 2048";
  const rlimit saved = limit;
  limit.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // A descriptor this high does not fit the fixed set of 1024 that select() works with, whereas
  // poll() takes it. The copy refers to the same socket, so the session goes on unchanged once fd
  // names it.
  ASSERT_EQ(dup2(fd, 1500), 1500);
  close(fd);
  fd = 1500;
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  Snmp_FreeSnmpPdu(response);
  // The session is closed while the raised limit still holds, and the old limit is put back
  // afterwards for the tests that follow.
  ResetSession();
  setrlimit(RLIMIT_NOFILE, &saved);
}

int traps_seen = 0;
SnmpPdu *last_trap = nullptr;
// The handler owns the trap it is given and keeps the latest one. It frees the one before, so a
// test that frees last_trap itself must set it to null, or the next trap would free it a second
// time.
void KeepTrap(SnmpPdu *pdu) {
  ++traps_seen;
  Snmp_FreeSnmpPdu(last_trap);
  last_trap = pdu;
}

TEST_F(EngineTest, TrapsGoToTheHandlerTrapFirst) {
  ASSERT_EQ(Snmp_SetTrapHandler(KeepTrap), 0);
  traps_seen = 0;
  List list({"sysName"});
  int32_t id = 0;
  SnmpPdu *response = nullptr;
  // Sent without waiting, so that the answer stays unread in the agent socket until the trap is
  // there as well.
  ASSERT_EQ(Snmp_Get(list.head, 0, &id, &response), 0);
  pollfd answer = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 3000), 1);
  const auto trap = TrapMessage(6, 17, "1.3.6.1.4.1.32473.1.0", 5);
  WriteAllBytes(trap_server_, TrapRecord(trap));
  pollfd record = {mgr::trap_fd, POLLIN, 0};
  ASSERT_EQ(poll(&record, 1, 3000), 1);
  TakeEvents();
  // Both are ready: one wait delivers the trap, then the datagram.
  mgr::snmp_Receive();
  const Events events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], E(7, "snmp_Process_Data, trap, packetLen=" + std::to_string(trap.size())));
  EXPECT_EQ(events[1].text.rfind("snmp_Process_Data, data, packetLen=", 0), 0u);
  EXPECT_EQ(traps_seen, 1);
  ASSERT_NE(last_trap, nullptr);
  EXPECT_EQ(last_trap->type, TRAP_TYPE);
  EXPECT_EQ(last_trap->generic_trap, 6);
  EXPECT_EQ(last_trap->specific_trap, 17);
  EXPECT_EQ(last_trap->trap_spare, 0);
  ASSERT_NE(last_trap->vb_list, nullptr);
  EXPECT_STREQ(last_trap->vb_list->name, "1.3.6.1.4.1.32473.1.0");
  EXPECT_EQ(last_trap->vb_list->value->sl_value, 5);
  Snmp_FreeSnmpPdu(last_trap);
  last_trap = nullptr;
  ASSERT_NE(mgr::pduQ.head, nullptr);
  // The answer was queued, not dropped, although no lookup was running when it was read.
  EXPECT_EQ(mgr::pduQ.head->request_id, id);

  // A trap during a waiting request reaches the handler too.
  WriteAllBytes(trap_server_, TrapRecord(TrapMessage(1, 0, "1.3.6.1.2.1.1.3.0", 9)));
  int32_t again = 0;
  // The earlier response is still in the queue at this point. The Get passes over it because it
  // looks for its own identifier.
  ASSERT_EQ(Snmp_Get(list.head, 1, &again, &response), 0);
  Snmp_FreeSnmpPdu(response);
  EXPECT_EQ(traps_seen, 2);
  EXPECT_EQ(last_trap->generic_trap, 1);
  Snmp_FreeSnmpPdu(last_trap);
  last_trap = nullptr;

  // Without a handler a trap is decoded and dropped.
  ASSERT_EQ(Snmp_SetTrapHandler(nullptr), 0);
  WriteAllBytes(trap_server_, TrapRecord(trap));
  ASSERT_EQ(poll(&record, 1, 3000), 1);
  TakeEvents();
  mgr::snmp_Receive();
  EXPECT_EQ(TakeEvents(),
            Events{E(7, "snmp_Process_Data, trap, packetLen=" + std::to_string(trap.size()))});
  // The trap was read and its length logged, but the count stays at two because no handler was
  // called.
  EXPECT_EQ(traps_seen, 2);
}

// Responses fed straight to the dispatcher.
void Dispatch(int32_t request_id) {
  const auto message = ResponseMessage(request_id);
  // A response yields null here: it goes into the queue, from which snmp_GetResponse takes it.
  EXPECT_EQ(mgr::snmp_Process_Data(mgr::kDispatch, message.data(),
                                   static_cast<int32_t>(message.size())),
            nullptr);
}

TEST_F(EngineTest, TheQueueKeepsOrderAndMatchesByIdentifier) {
  clock::fake::enable();
  for (int32_t id : {10, 20, 30}) Dispatch(id);
  EXPECT_EQ(mgr::pduQ.arrived, 3);
  EXPECT_EQ(mgr::pduQ.queued, 3);
  SnmpPdu *response = nullptr;
  const struct {
    int32_t asked, taken;
    std::vector<int32_t> left;
  } steps[] = {{20, 20, {10, 30}}, {10, 10, {30}}, {-1, 30, {}}};
  for (const auto &s : steps) {
    int32_t id = s.asked;
    ASSERT_EQ(mgr::snmp_GetResponse(&id, &response), 0);
    EXPECT_EQ(id, s.taken);
    EXPECT_EQ(response->request_id, s.taken);
    Snmp_FreeSnmpPdu(response);
    std::vector<int32_t> left;
    for (auto *e = mgr::pduQ.head; e != nullptr; e = e->next) left.push_back(e->request_id);
    EXPECT_EQ(left, s.left);
  }
  // Taking a response lowers the counter, so it tells how many are outstanding and not how many
  // ever came.
  EXPECT_EQ(mgr::pduQ.arrived, 0);
  int32_t id = 10;
  EXPECT_EQ(mgr::snmp_GetResponse(&id, &response), -1);
  EXPECT_EQ(snmp_errno, 12);
  // A request whose identifier is -1 takes any response.
  Dispatch(44);
  // The next request is sent with -1 as its identifier, the same value that asks a lookup for any
  // response. The agent stays silent, so the queued 44 is all the Get can return.
  mgr::nextReqId = -1;
  List list({"sysName"});
  agent_->Script({Agent::Never()});
  ASSERT_EQ(Snmp_Get(list.head, 1, &id, &response), 0);
  EXPECT_EQ(id, 44);
  Snmp_FreeSnmpPdu(response);
}

TEST_F(EngineTest, TheQueueDropsItsOldestPastTheCap) {
  // Fills the queue exactly with identifiers 0 to 1023. No event may appear yet, since nothing has
  // been dropped.
  for (int32_t id = 0; id < mgr::kQueueCap; ++id) Dispatch(id);
  EXPECT_EQ(mgr::pduQ.length, 1024);
  EXPECT_EQ(TakeEvents(), Events{});
  Dispatch(5000);
  Dispatch(5001);
  EXPECT_EQ(mgr::pduQ.length, 1024);
  EXPECT_EQ(TakeEvents(),
            (Events{E(4, "libveskmon:snmp_Process_Data:response queue full (1024 entries); dropped the response to request 0"),
                    E(4, "libveskmon:snmp_Process_Data:response queue full (1024 entries); dropped the response to request 1")}));
  // Responses 0 and 1 made room for 5000 and 5001, which leaves 2 as the oldest.
  EXPECT_EQ(mgr::pduQ.head->request_id, 2);
  EXPECT_EQ(mgr::pduQ.arrived, mgr::pduQ.queued);
}

TEST_F(EngineTest, AResponseNotQueuedKeepsTheLookupReceiving) {
  clock::fake::enable();
  // The entry for a response cannot be made: it is counted as arrived and
  // never queued, and the undecodable flag is set.
  const auto message = ResponseMessage(7);
  // The decoder's allocations come first; fail in turn until one of the
  // entry's fails.
  for (long n = 0; n < 100 && mgr::pduQ.arrived == 0; ++n) {
    seam::fail_nth_from_now(n);
    EXPECT_EQ(mgr::snmp_Process_Data(mgr::kDispatch, message.data(),
                                     static_cast<int32_t>(message.size())),
              nullptr);
    seam::disarm();
  }
  EXPECT_EQ(mgr::pduQ.arrived, 1);
  EXPECT_EQ(mgr::pduQ.queued, 0);
  EXPECT_EQ(mgr::snmp_bad_response, 1);
  TakeEvents();
  // A marker value: the lookup must give up without writing a code of its own.
  snmp_errno = 99;
  int32_t any = -1;
  SnmpPdu *response = nullptr;
  EXPECT_EQ(mgr::snmp_GetResponse(&any, &response), -1);
  EXPECT_EQ(snmp_errno, 99) << "six passes, the code left alone";
  // The counters differ, so the lookup keeps receiving instead of reporting a time-out at once. It
  // stops after six waits of a second.
  EXPECT_EQ(Elapsed(), 6000);
  // The next response queued ends it.
  Dispatch(8);
  // Queueing a response brings the two counters together again, so the lost one no longer holds up
  // later lookups.
  EXPECT_EQ(mgr::pduQ.arrived, mgr::pduQ.queued);
  ASSERT_EQ(mgr::snmp_GetResponse(&any, &response), 0);
  EXPECT_EQ(any, 8);
  Snmp_FreeSnmpPdu(response);
  // A trap that cannot be converted does not count as undecodable.
  ASSERT_EQ(Snmp_SetTrapHandler(KeepTrap), 0);
  mgr::snmp_bad_response = 0;
  const auto trap = TrapMessage(6, 1, "1.3.6.1.4.1.32473.1.0", 5);
  traps_seen = 0;
  // Each allocation fails in turn; those of the conversion (after the
  // decoder's) leave the flag alone.
  int conversions_failed = 0;
  for (long n = 0; traps_seen == 0 && n < 100; ++n) {
    TakeEvents();
    seam::fail_nth_from_now(n);
    mgr::snmp_Process_Data(mgr::kDispatch, trap.data(), static_cast<int32_t>(trap.size()));
    seam::disarm();
    bool in_conversion = false;
    // The events show which stage failed. A text that names one of these two functions means the
    // decoder had finished and the conversion was under way.
    for (const auto &e : TakeEvents())
      if (e.text.find("snmp_ConstructSnmpPdu") != std::string::npos ||
          e.text.find("snmp_MakeVarBind") != std::string::npos)
        in_conversion = true;
    if (in_conversion) {
      ++conversions_failed;
      EXPECT_EQ(mgr::snmp_bad_response, 0) << n;
    }
    // A failure in the decoder may have set the flag, which must not carry over into the check of
    // the next pass.
    mgr::snmp_bad_response = 0;
  }
  // Shows that the loop did reach the conversion; without this the check of the flag might never
  // have run.
  EXPECT_GT(conversions_failed, 0);
  EXPECT_EQ(traps_seen, 1);
  Snmp_FreeSnmpPdu(last_trap);
  last_trap = nullptr;
  TakeEvents();
}

// Every allocation of a waiting Get fails in turn. On the request's side
// the request fails with its code and nothing is sent; on the response's
// side the answer is lost or undecodable, so the request times out or goes
// out again. Nothing is ever left allocated.
TEST_F(EngineTest, EveryAllocationOfARequestFailsInTurn) {
  List list({"sysName", "sysLocation"});
  int request_side = 0;
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    fake::enable();
    // Once the failure has happened, the waits pass at once: what is left
    // is the time-out, in logical time only.
    fake::on_poll([](int timeout_ms) {
      // Before the failure the polls are real, so the agent's answer can arrive. After it they
      // report nothing ready and move the logical clock by their whole time-out.
      if (!seam::fired()) return fake::kProceed;
      fake::advance(timeout_ms);
      return 0;
    });
    const std::size_t sent_before = agent_->Requests().size();
    // Taken after the caller's list exists, so the list counts on both sides and a difference can
    // come only from the Get.
    const long live_before = seam::live();
    TakeEvents();
    seam::fail_nth_from_now(n);
    int32_t id = 0;
    SnmpPdu *response = nullptr;
    snmp_errno = 0;
    const int result = Snmp_Get(list.head, 1, &id, &response);
    // Read before the seam is disarmed, while it still describes this run.
    const bool fired = seam::fired();
    seam::disarm();
    Snmp_FreeSnmpPdu(response);
    // Late duplicates of a resent request.
    mgr::empty_queue();
    EXPECT_EQ(seam::live(), live_before);
    // No failure took place, so n has passed the last allocation of the Get. That run must
    // succeed, and it ends the loop.
    if (!fired) {
      EXPECT_EQ(result, 0);
      break;
    }
    const Events own = EventsOf(TakeEvents(), "snmpmgr");
    // Code 12 is the time-out's and belongs to a lost answer. Another code with -1 means the
    // request could not be built.
    if (result == -1 && snmp_errno != 12) {
      ++request_side;
      ASSERT_FALSE(own.empty());
      const std::string op = "libveskmon:snmp_IO:";
      EXPECT_TRUE(own.back() == E(3, op + "memory allocation error") ||
                  own.back() == E(3, op + "SNMP internal library error") ||
                  own.back() == E(3, op + "error auth"))
          << testing::PrintToString(own);
      // Waits 20 ms for one request more than before, which must not come.
      EXPECT_EQ(agent_->WaitRequests(sent_before + 1, 20).size(), sent_before) << "not sent";
    }
    // Stops the test if the failures never run out, as the loop has no limit of its own.
    ASSERT_LT(n, 200);
  }
  // Guards against a sweep that passes without having tried the building of the request.
  EXPECT_GT(request_side, 5);
}

TEST_F(EngineTest, AMessageWhosePduCannotBeDecoded) {
  // A whole envelope around a GetResponse that ends after its identifier.
  const auto message = bytes("30 0D 02 01 00 04 03 61 62 63 A2 03 02 01 05");
  snmp_errno = 0;
  mgr::snmp_bad_response = 0;
  EXPECT_EQ(mgr::snmp_Process_Data(mgr::kDispatch, message.data(),
                                   static_cast<int32_t>(message.size())),
            nullptr);
  // The envelope was accepted, so the code and the event name the PDU and differ from those of a
  // message that is garbage throughout.
  EXPECT_EQ(snmp_errno, 14);
  EXPECT_EQ(mgr::snmp_bad_response, 1);
  EXPECT_EQ(EventsOf(TakeEvents(), "snmpmgr"),
            Events{E(3, "libveskmon:snmp_Process_Data:error parsing PDU")});
  // Decoding failed before the response was counted, so no later lookup waits for it.
  EXPECT_EQ(mgr::pduQ.arrived, 0);
}

TEST_F(EngineTest, AFailedWaitIsReported) {
  clock::fake::enable();
  fake::on_poll([](int) {
    // Unlike EINTR, this error does not restart the wait: it is reported once, with the system's
    // text at the end of the event.
    errno = EINVAL;
    return -1;
  });
  snmp_errno = 0;
  mgr::snmp_Receive();
  EXPECT_EQ(snmp_errno, 15);
  EXPECT_EQ(TakeEvents(), Events{E(3, "libveskmon:snmp_Receive:poll:Invalid argument")});
}

}  // namespace
}  // namespace vesk::test
