// Driving the session from the caller's own event loop (module snmpmgr):
// the input signals switched off, the descriptors and the next deadline
// handed out, requests sent without waiting and completed through a
// callback of their own.
//
// Everything the loop keeps is in g_loop, so that one guard can cover it.

#include <algorithm>
#include <cstdint>

#include "internal/alloc.h"
#include "internal/clock.h"
#include "internal/lock.h"
#include "internal/session.h"
#include "vesk/codec.h"
#include "veskmon/session.h"

namespace vesk::mgr {

// A request sent with a callback, from its sending until its callback.
struct LoopRequest {
  int32_t id;
  int32_t code;            // with done: 0 for answer, else the failure
  Snmp_Callback callback;
  void *arg;
  Authentication *message;  // owned: the encoding sent again
  std::int64_t attempt_ends;
  std::int64_t deadline;
  SnmpPdu *answer;          // owned until the callback
  bool done;
  LoopRequest *next;
};

namespace {

constexpr char kProcessOp[] = "Snmp_LoopProcess";
constexpr std::int64_t kDefaultAttemptMs = 1000;
// The identifiers of the requests that had their callback, so that a
// duplicate or late answer to one of them is dropped, not queued for a
// caller that will never ask for it: a table indexed by the identifier's
// low bits, one look per answer. Identifiers come from one counter, so the
// last kFinishedKept of them have a slot each; an older one whose slot was
// taken is forgotten, and an answer to it is queued as any unknown answer.
constexpr int32_t kFinishedKept = kQueueCap;
static_assert((kFinishedKept & (kFinishedKept - 1)) == 0, "a power of two");
struct Finished {
  int32_t id;
  bool used;
};

struct Loop {
  bool quiet = false;  // the input signals switched off by Snmp_LoopSetup
  std::int64_t attempt_ms = kDefaultAttemptMs;
  LoopRequest *head = nullptr;  // oldest first
  LoopRequest **tail = &head;
  int32_t count = 0;
  int32_t answered = 0;  // of them done, waiting for their callback
  Finished finished[kFinishedKept] = {};
  bool any_finished = false;
  bool more_input = false;  // the last read stopped at its bound
};
Loop g_loop;

LoopRequest *find(int32_t id) {
  for (LoopRequest *r = g_loop.head; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

Finished &finished_slot(int32_t id) {
  return g_loop.finished[static_cast<std::uint32_t>(id) & (kFinishedKept - 1)];
}

bool finished(int32_t id) {
  const Finished &slot = finished_slot(id);
  return slot.used && slot.id == id;
}

void remember_finished(int32_t id) {
  finished_slot(id) = {id, true};
  g_loop.any_finished = true;
}

// take_out unlinks the requests that pick chooses and returns them, in
// order; the list may then change under their callbacks.
template <class Pick>
LoopRequest *take_out(Pick pick) {
  LoopRequest *taken = nullptr;
  LoopRequest **taken_tail = &taken;
  LoopRequest **link = &g_loop.head;
  while (*link != nullptr) {
    LoopRequest *r = *link;
    if (!pick(*r)) {
      link = &r->next;
      continue;
    }
    *link = r->next;
    r->next = nullptr;
    *taken_tail = r;
    taken_tail = &r->next;
    --g_loop.count;
    if (r->done) --g_loop.answered;
    remember_finished(r->id);
  }
  g_loop.tail = link;
  return taken;
}

// complete calls the callbacks of requests, releasing each.
void complete(LoopRequest *requests) {
  while (LoopRequest *r = requests) {
    requests = r->next;
    FreeAuthentication(r->message);
    const Snmp_Callback callback = r->callback;
    void *arg = r->arg;
    const int32_t id = r->id;
    SnmpPdu *answer = r->answer;
    const int32_t code = r->code;
    release(r);
    callback(arg, id, answer, code);
  }
}

void fill(Snmp_LoopInfo *info) {
  info->agent_fd = fd;
  info->trap_fd = trap_fd;
  std::int64_t next = trap_retry_in_ms();
  if (g_loop.more_input || g_loop.answered != 0) next = 0;
  const std::int64_t now = clock::now_ms();
  for (LoopRequest *r = g_loop.head; r != nullptr && next > 0; r = r->next)
    next = std::min(next, std::min(r->attempt_ends, r->deadline) - now);
  info->timeout_ms =
      next == INT64_MAX ? -1 : static_cast<int32_t>(std::clamp<std::int64_t>(next, 0, INT32_MAX));
}

bool request_type(int type) {
  return type == GET_REQUEST_TYPE || type == GET_NEXT_REQUEST_TYPE || type == SET_REQUEST_TYPE;
}

}  // namespace

bool loop_without_signals() { return g_loop.quiet; }
void loop_signals_back() { g_loop.quiet = false; }

bool loop_take_answer(Pdu *pdu) {
  if (g_loop.count == 0 && !g_loop.any_finished) return false;
  LoopRequest *r = find(pdu->request_id);
  if (r == nullptr && !finished(pdu->request_id)) return false;
  if (r == nullptr || r->done) {
    VESK_LOG(7, "%s:%s:answer to request %d dropped: it had its answer", kLibName, kProcessOp,
             pdu->request_id);
    return true;
  }
  r->done = true;
  ++g_loop.answered;
  if (snmp_TakeSnmpPdu(&r->answer, pdu) != 0) {
    r->answer = nullptr;
    r->code = SNMP_ERR_MEMORY;
  }
  return true;
}

bool loop_answer_too_long(int32_t id) {
  LoopRequest *r = g_loop.count == 0 ? nullptr : find(id);
  if (r == nullptr || r->done) return false;
  r->done = true;
  r->code = SNMP_ERR_PARSE;
  ++g_loop.answered;
  return true;
}

LoopRequest *loop_close() {
  LoopRequest *requests = g_loop.head;
  g_loop = {};
  g_loop.tail = &g_loop.head;
  return requests;
}

void loop_fail(LoopRequest *requests) {
  for (LoopRequest *r = requests; r != nullptr; r = r->next) {
    Snmp_FreeSnmpPdu(r->answer);
    r->answer = nullptr;
    r->code = SNMP_ERR_NOT_INITIALIZED;
  }
  complete(requests);
}

}  // namespace vesk::mgr

using namespace vesk;
using namespace vesk::mgr;

extern "C" {

int Snmp_LoopSetup(Snmp_LoopInfo *info) {
  constexpr char kOp[] = "Snmp_LoopSetup";
  SessionGuard guard;
  if (info == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  }
  if (set_input_signal(fd, false) == -1 || (trap_fd != -1 && set_input_signal(trap_fd, false) == -1)) {
    set_errno(SNMP_ERR_SYSCALL);
    MGR_SYSCALL(kOp, "ioctl");
    return -1;
  }
  g_loop.quiet = true;
  g_loop.attempt_ms = info->attempt_ms > 0 ? info->attempt_ms : kDefaultAttemptMs;
  fill(info);
  return 0;
}

// The callbacks run with the session lock held by this thread (a callback
// may make requests; a request that waits releases the lock while it
// waits), after the loop's own state is settled.
int Snmp_LoopProcess(Snmp_LoopInfo *info) {
  SessionGuard guard;
  if (info == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kProcessOp);
    return -1;
  }
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kProcessOp);
    return -1;
  }
  retry_trap_channel();
  g_loop.more_input = snmp_LoopReceive();
  // A trap handler or a callback may close the session; what was taken
  // out before is still completed.
  if (session_open() && g_loop.answered != 0)
    complete(take_out([](const LoopRequest &r) { return r.done; }));
  if (session_open() && g_loop.count != 0) {
    const std::int64_t now = clock::now_ms();
    LoopRequest *expired = take_out([now](const LoopRequest &r) { return now >= r.deadline; });
    for (LoopRequest *r = expired; r != nullptr; r = r->next) {
      r->code = SNMP_ERR_NO_RESPONSE;
      set_errno(SNMP_ERR_NO_RESPONSE);
      MGR_ERRMSG(4, kProcessOp);
    }
    for (LoopRequest *r = g_loop.head; r != nullptr; r = r->next) {
      if (now < r->attempt_ends) continue;
      snmp_SendMessage(r->message);
      r->attempt_ends = std::min(now + g_loop.attempt_ms, r->deadline);
    }
    complete(expired);
  }
  if (!session_open()) {
    info->agent_fd = -1;
    info->trap_fd = -1;
    info->timeout_ms = -1;
    return 0;
  }
  fill(info);
  return 0;
}

int Snmp_SendAsync(int type, Snmp_VarBind *list, Snmp_Callback callback, void *arg,
                   int32_t *request_id) {
  constexpr char kOp[] = "Snmp_SendAsync";
  SessionGuard guard;
  if (request_id == nullptr || !request_type(type)) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  }
  if (callback == nullptr) {
    SnmpPdu *none = nullptr;
    return snmp_IO(list, 0, 0, 0, type, request_id, &none);
  }
  retry_trap_channel();
  auto *r = make<LoopRequest>();
  if (r == nullptr) {
    MGR_NOMEM(kOp, "malloc", sizeof(LoopRequest));
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  const int32_t id = next_request_id();
  Authentication *message = snmp_BuildMessage(list, type, id);
  if (message == nullptr) {
    release(r);
    return -1;
  }
  snmp_SendMessage(message);
  const std::int64_t now = clock::now_ms();
  const std::int64_t deadline = now + static_cast<std::int64_t>(snmpInt.config.timeOut) * 1000;
  *r = {id, 0, callback, arg, message, std::min(now + g_loop.attempt_ms, deadline), deadline,
        nullptr, false, nullptr};
  *g_loop.tail = r;
  g_loop.tail = &r->next;
  ++g_loop.count;
  *request_id = id;
  return 0;
}

}  // extern "C"
