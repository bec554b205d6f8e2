// The request engine and the response queue (module snmpmgr): a caller's
// bindings become one request to the agent; whatever arrives is unwrapped,
// decoded and delivered, responses to the queue and traps to the trap
// handler; callers take responses by request identifier.

#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "internal/alloc.h"
#include "internal/clock.h"
#include "internal/lock.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "orv.h"
#include "vesk/codec.h"
#include "veskmon/session.h"

namespace vesk::mgr {

int32_t first_request_id() {
  // In unsigned arithmetic: a process identifier of 2^15 or more shifts
  // into the sign bit.
  return static_cast<int32_t>(static_cast<uint32_t>(getpid()) << 16);
}

int32_t next_request_id() {
  const int32_t id = nextReqId;
  nextReqId = static_cast<int32_t>(static_cast<uint32_t>(nextReqId) + 1u);
  return id;
}

namespace {

constexpr char kIO[] = "snmp_IO";
constexpr char kProcess[] = "snmp_Process_Data";

// build_request makes the encoded PDU of a request with copies of the
// caller's bindings, or null after setting the code and logging. A binding
// that cannot be copied fails the whole request: leaving it out would make
// the response's bindings disagree with the caller's list. Inlined, as
// send is.
__attribute__((always_inline)) inline Pdu *build_request(Snmp_VarBind *list, int32_t type,
                                                        int32_t request_id, int32_t error_status,
                                                        int32_t error_index) {
  Pdu *pdu = MakePdu(type, request_id, error_status, error_index, nullptr, nullptr, 0, 0, 0);
  if (pdu == nullptr) {
    MGR_FAIL(SNMP_ERR_MEMORY, kIO);
    return nullptr;
  }
  for (Snmp_VarBind *item = list; item != nullptr; item = item->next) {
    VarBind *copy = CloneVarBind(item->vb);
    if (copy == nullptr || LinkVarBind(pdu, copy) != 0) {
      FreeVarBind(copy);
      FreePdu(pdu);
      MGR_FAIL(SNMP_ERR_MEMORY, kIO);
      return nullptr;
    }
  }
  if (BuildPdu(pdu) != 0) {
    FreePdu(pdu);
    MGR_FAIL(SNMP_ERR_INTERNAL, kIO);
    return nullptr;
  }
  return pdu;
}

// send sends the message, again once a second for as long as the socket
// has no room; another failure is reported and the caller goes on as if it
// had been sent. Inlined: it is on every request's path (the loop's
// sendings take a copy).
inline int send_once(Authentication *auth);
__attribute__((always_inline)) inline void send(Authentication *auth) {
  int sent = send_once(auth);
  int error = errno;
  while (sent != 1 && error == EAGAIN) {
    {
      Unlocked waiting;
      clock::sleep_ms(1000);
    }
    sent = send_once(auth);
    error = errno;
  }
  if (sent != 1) {
    VESK_LOG(3, "SendRequest failed. errno %s. Resubmitting request...", std::strerror(error));
    MGR_FAIL(SNMP_ERR_SEND, kIO);
  }
}

bool is_request_or_response(int type) {
  return type == GET_REQUEST_TYPE || type == GET_NEXT_REQUEST_TYPE ||
         type == GET_RESPONSE_TYPE || type == SET_REQUEST_TYPE;
}

void release_entry(SnmpAdminPdu *entry) {
  Snmp_FreeSnmpPdu(entry->pdu);
  release(entry);
}

// The queue's index: where its last entry hangs, how many entries carry
// each request identifier and the link that points to the first of them,
// so that a response is appended and taken without a walk however many
// stale responses wait before it (a synchronous request's is the last
// entry when one thread waits, anywhere near the end when several do).
// The index describes the queue whose head and length it last saw; when
// they differ (the queue was changed past these functions) it is built
// afresh by one walk. A queue longer than the cap (only an outside change
// makes one) is not indexed.

// The identifiers: an open-addressing table with linear probing, at most
// half full; a count of 0 marks a free slot.
constexpr std::uint32_t kIdSlots = 2 * kQueueCap;
static_assert((kIdSlots & (kIdSlots - 1)) == 0, "a power of two");
struct IdSlot {
  int32_t id;
  std::uint16_t count;
  SnmpAdminPdu **first;  // the queue index's: the link to the first entry with id
};

// IdCounts counts identifiers, at most kQueueCap of them at a time.
class IdCounts {
 public:
  std::uint16_t count_of(int32_t id) const { return ids_[slot_of(id)].count; }

  // count counts id once more; first is the link to its entry, recorded
  // when it is the first with id.
  void count(int32_t id, SnmpAdminPdu **first = nullptr) {
    IdSlot &slot = ids_[slot_of(id)];
    if (slot.count == 0) slot.first = first;
    slot.id = id;
    ++slot.count;
    ++held_;
  }

  // first_of is the link recorded for id, null when it has no count;
  // set_first records it.
  SnmpAdminPdu **first_of(int32_t id) const {
    const IdSlot &slot = ids_[slot_of(id)];
    return slot.count != 0 ? slot.first : nullptr;
  }
  void set_first(int32_t id, SnmpAdminPdu **first) {
    IdSlot &slot = ids_[slot_of(id)];
    if (slot.count != 0) slot.first = first;
  }

  // clear forgets every count; the slots are written only when some are
  // taken (the table is large, and empty at most resets).
  void clear() {
    if (held_ == 0) return;
    for (IdSlot &slot : ids_) slot.count = 0;
    held_ = 0;
  }

  // uncount forgets one count of id, which must have one, and returns the
  // count left; *was_first tells whether link was recorded as its first.
  // A slot that becomes free takes the next entries of its run that may
  // move back, so that no probe stops short.
  std::uint16_t uncount(int32_t id, SnmpAdminPdu **link = nullptr, bool *was_first = nullptr) {
    std::uint32_t hole = slot_of(id);
    --held_;
    if (was_first != nullptr) *was_first = ids_[hole].first == link;
    const std::uint16_t left = --ids_[hole].count;
    if (left != 0) return left;
    for (std::uint32_t j = (hole + 1) & (kIdSlots - 1); ids_[j].count != 0;
         j = (j + 1) & (kIdSlots - 1)) {
      const std::uint32_t home = home_of(ids_[j].id);
      // j may move to hole unless its home lies cyclically in (hole, j].
      const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      ids_[hole] = ids_[j];
      ids_[j].count = 0;
      hole = j;
    }
    return 0;
  }

 private:
  static std::uint32_t home_of(int32_t id) {
    return (static_cast<std::uint32_t>(id) * 2654435761u) >> 21;  // the top 11 bits
  }
  static_assert(kIdSlots == 1u << 11);

  // slot_of is the slot that holds id, or the free one where it would go.
  std::uint32_t slot_of(int32_t id) const {
    std::uint32_t i = home_of(id);
    while (ids_[i].count != 0 && ids_[i].id != id) i = (i + 1) & (kIdSlots - 1);
    return i;
  }

  IdSlot ids_[kIdSlots];
  std::uint32_t held_;  // the sum of the counts
};

struct QueueIndex {
  SnmpAdminPdu *head_seen;
  int32_t length_seen;
  bool usable;
  // The last entry, or null; and the link that points to it, null when not
  // known (after the last entry was taken, until the next append).
  SnmpAdminPdu *tail;
  SnmpAdminPdu **tail_link;
  IdCounts ids;

  // reset makes the index describe nothing.
  void reset() {
    ids.clear();
    head_seen = nullptr;
    length_seen = 0;
    usable = false;
    tail = nullptr;
    tail_link = nullptr;
  }
};
QueueIndex g_index;

// The requests that went out without the library waiting for their
// answers, and whose answers have not come: while there is one, a caller
// may be waiting for the agent socket's signal, which is therefore not
// held between calls (see snmp_IO). Past kQueueCap of them they are no
// longer told apart: lost counts until the session is opened anew.
struct Unanswered {
  int32_t count;
  bool lost;
  IdCounts ids;

  void reset() {
    ids.clear();
    count = 0;
    lost = false;
  }
};
Unanswered g_unanswered;

void note_unanswered(int32_t id) {
  if (g_unanswered.count >= kQueueCap) {
    g_unanswered.lost = true;
    return;
  }
  g_unanswered.ids.count(id);
  ++g_unanswered.count;
}

void note_answered(int32_t id) {
  if (g_unanswered.count == 0 || g_unanswered.ids.count_of(id) == 0) return;
  g_unanswered.ids.uncount(id);
  --g_unanswered.count;
}

bool answers_awaited() { return g_unanswered.count != 0 || g_unanswered.lost; }

SnmpAdminPdu *entry_of_link(SnmpAdminPdu **link) {
  return link == &pduQ.head ? nullptr
                            : reinterpret_cast<SnmpAdminPdu *>(reinterpret_cast<char *>(link) -
                                                               offsetof(SnmpAdminPdu, next));
}

void index_seen() {
  g_index.head_seen = pduQ.head;
  g_index.length_seen = pduQ.length;
}

// index_current makes the index describe pduQ.
void index_current() {
  if (g_index.usable && g_index.head_seen == pduQ.head && g_index.length_seen == pduQ.length &&
      (g_index.tail == nullptr ? pduQ.head == nullptr : g_index.tail->next == nullptr))
    return;
  g_index.reset();
  int32_t length = 0;
  for (SnmpAdminPdu **link = &pduQ.head; *link != nullptr; link = &(*link)->next) {
    if (++length <= kQueueCap) g_index.ids.count((*link)->request_id, link);
    g_index.tail = *link;
    g_index.tail_link = link;
  }
  g_index.usable = length <= kQueueCap;
  index_seen();
}

void index_append(SnmpAdminPdu *entry) {
  index_current();
  SnmpAdminPdu **link = g_index.tail != nullptr ? &g_index.tail->next : &pduQ.head;
  *link = entry;
  g_index.tail_link = link;
  g_index.tail = entry;
  ++pduQ.length;
  if (g_index.usable) g_index.ids.count(entry->request_id, link);
  g_index.usable = g_index.usable && pduQ.length <= kQueueCap;
  index_seen();
}

// index_unlink takes the entry that link points to out of the queue.
void index_unlink(SnmpAdminPdu **link) {
  index_current();
  SnmpAdminPdu *entry = *link;
  SnmpAdminPdu *after = entry->next;
  *link = after;
  if (g_index.usable) {
    const int32_t id = entry->request_id;
    bool was_first = false;
    const std::uint16_t left = g_index.ids.uncount(id, link, &was_first);
    // The entry after it hangs from link now.
    if (after != nullptr && g_index.ids.first_of(after->request_id) == &entry->next)
      g_index.ids.set_first(after->request_id, link);
    // Another entry with the identifier (a duplicate) is the first now.
    if (was_first && left != 0) {
      SnmpAdminPdu **next = link;
      while (*next != nullptr && (*next)->request_id != id) next = &(*next)->next;
      g_index.ids.set_first(id, *next != nullptr ? next : nullptr);
    }
  }
  if (entry == g_index.tail) {
    g_index.tail = entry_of_link(link);
    g_index.tail_link = nullptr;
  } else if (g_index.tail_link == &entry->next) {
    g_index.tail_link = link;
  }
  --pduQ.length;
  index_seen();
}

// find_response is the link to the first entry of kind 1 with the
// identifier (any for -1); it points to null when there is none. The last
// entry is the first with its identifier when it is the only one.
[[gnu::always_inline]] inline SnmpAdminPdu **find_response(int32_t request_id) {
  index_current();
  SnmpAdminPdu *last = g_index.tail;
  if (request_id != -1 && g_index.usable && last != nullptr && g_index.tail_link != nullptr &&
      last->kind == 1 && last->request_id == request_id &&
      g_index.ids.count_of(request_id) == 1)
    return g_index.tail_link;
  // An identifier the queue does not hold: no walk (the threads that wait
  // look often, while stale responses fill the queue).
  if (request_id != -1 && g_index.usable && g_index.ids.count_of(request_id) == 0)
    return last != nullptr ? &last->next : &pduQ.head;
  // One it holds: the first entry with it, unless that is not a response
  // (only an outside change makes such an entry; then the walk decides).
  if (request_id != -1 && g_index.usable) {
    SnmpAdminPdu **first = g_index.ids.first_of(request_id);
    if (first != nullptr && *first != nullptr && (*first)->request_id == request_id &&
        (*first)->kind == 1) {
      if (*first == last) g_index.tail_link = first;
      return first;
    }
  }
  SnmpAdminPdu **link = &pduQ.head;
  while (*link != nullptr &&
         !((*link)->kind == 1 && (request_id == -1 || (*link)->request_id == request_id)))
    link = &(*link)->next;
  if (*link != nullptr && *link == last) g_index.tail_link = link;
  return link;
}

// make_entry is snmp_ConstructSnmpAdminPdu; with owner (pdu itself, released
// right after) the entry's record takes the bindings over instead of
// copying them.
int make_entry(SnmpAdminPdu **entry, const Pdu *pdu, Pdu *owner) {
  constexpr char kOp[] = "snmp_ConstructSnmpAdminPdu";
  if (entry == nullptr || pdu == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  auto *made = make<SnmpAdminPdu>();
  if (made == nullptr) {
    MGR_NOMEM(kOp, "malloc", sizeof(SnmpAdminPdu));
    MGR_FAIL(SNMP_ERR_MEMORY, kOp);
    return -1;
  }
  const int converted =
      owner != nullptr ? snmp_TakeSnmpPdu(&made->pdu, owner) : snmp_ConstructSnmpPdu(&made->pdu, pdu);
  if (converted != 0) {
    release(made);
    return -1;
  }
  made->request_id = made->pdu->request_id;
  made->kind = 1;
  made->next = nullptr;
  *entry = made;
  return 0;
}

// The lookups in progress, innermost first (a trap handler may make a
// request of its own while one waits): the identifier each waits for, the
// real length of an answer to it that was too long for the buffer, and,
// for a thread that waits for the reader, the word it sleeps on: the
// reader wakes it alone when its answer is queued, and wakes one sleeper
// when it gives the reading up.
struct Waiter {
  int32_t request_id;
  std::int64_t too_long;
  Waiter *outer;
  std::atomic<std::uint32_t> wakes{0};
  bool sleeping = false;
};
Waiter *g_waiters = nullptr;
// Threads asleep in sleep_for_reader.
int g_sleepers = 0;

}  // namespace

long sleeps_out_of_time = 0;

namespace {

// wake wakes a sleeper once the lock is released (it needs the lock to go
// on).
void wake(Waiter *w) {
  if (!w->sleeping) return;
  w->sleeping = false;
  w->wakes.fetch_add(1, std::memory_order_release);
  wake_after_unlock(&w->wakes);
}

// wake_a_reader wakes one sleeper to take the reading over. (The tests of
// g_sleepers are inline: without sleepers, as with one thread, they are
// all that runs.)
[[gnu::noinline]] void wake_a_sleeper() {
  for (Waiter *w = g_waiters; w != nullptr; w = w->outer)
    if (w->sleeping) {
      wake(w);
      return;
    }
}

[[gnu::always_inline]] inline void wake_a_reader() {
  if (g_sleepers != 0) wake_a_sleeper();
}

[[gnu::noinline]] void wake_sleepers_of(int32_t request_id) {
  for (Waiter *w = g_waiters; w != nullptr; w = w->outer)
    if (w->request_id == request_id || w->request_id == -1) wake(w);
}
[[gnu::always_inline]] inline void wake_waiters_of(int32_t request_id) {
  if (g_sleepers != 0) wake_sleepers_of(request_id);
}

void wake_all_waiters() {
  for (Waiter *w = g_waiters; w != nullptr; w = w->outer) wake(w);
}

// sleep_for_reader sleeps, with the lock released, until the reader wakes
// the lookup or for at most ms (real time; a pass at most, so that a
// hand-over missed costs no more).
void sleep_for_reader(Waiter &w, std::int64_t ms) {
  ms = std::clamp<std::int64_t>(ms, 0, kPassMs);
  w.sleeping = true;
  ++g_sleepers;
  const std::uint32_t seen = w.wakes.load(std::memory_order_relaxed);
  bool out_of_time;
  {
    Unlocked sleeping;
    const timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    out_of_time = ::syscall(SYS_futex, &w.wakes, FUTEX_WAIT_PRIVATE, seen, &pause, nullptr, 0) ==
                      -1 &&
                  errno == ETIMEDOUT;
  }
  --g_sleepers;
  w.sleeping = false;
  if (out_of_time) ++sleeps_out_of_time;
}

// queue_response queues a decoded response, dropping the oldest entry when
// the queue is full.
void queue_response(Pdu *pdu) {
  // The answer to a request sent with a callback is the callback's.
  if (loop_take_answer(pdu)) return;
  ++pduQ.arrived;
  note_answered(pdu->request_id);
  SnmpAdminPdu *entry = nullptr;
  if (make_entry(&entry, pdu, pdu) != 0) {
    snmp_bad_response = 1;
    return;
  }
  if (pduQ.length >= kQueueCap && pduQ.head != nullptr) {
    SnmpAdminPdu *oldest = pduQ.head;
    VESK_LOG(4, "%s:%s:response queue full (%d entries); dropped the response to request %d",
             kLibName, kProcess, pduQ.length, oldest->request_id);
    index_unlink(&pduQ.head);
    release_entry(oldest);
  }
  index_append(entry);
  pduQ.queued = pduQ.arrived;
  wake_waiters_of(entry->request_id);
}

// Trap delivery: one call of the handler at a time, on one thread. While
// a call runs (on any thread), the trap channel is not read: its records
// wait there, and the thread whose call returns goes on delivering them,
// so that a handler whose own request waits is not handed the next trap
// inside that request (a flood with a request per trap would nest one call
// per trap). Traps that come on the agent socket meanwhile cannot be left
// there: they are kept, in order, at most kTrapsKept of them, and handed
// over by the same thread after the call returns.
constexpr int kTrapsKept = kQueueCap;
struct TrapDelivery {
  bool running;  // a call of the handler is in progress
  int32_t first;
  int32_t count;
  SnmpPdu *kept[kTrapsKept];
};
TrapDelivery g_traps = {};

void keep_trap(SnmpPdu *trap) {
  if (g_traps.count == kTrapsKept) {
    VESK_LOG(4, "%s:%s:trap queue full (%d traps); dropped the oldest", kLibName, kProcess,
             kTrapsKept);
    Snmp_FreeSnmpPdu(g_traps.kept[g_traps.first]);
    g_traps.first = (g_traps.first + 1) % kTrapsKept;
    --g_traps.count;
  }
  g_traps.kept[(g_traps.first + g_traps.count) % kTrapsKept] = trap;
  ++g_traps.count;
}

SnmpPdu *next_kept_trap() {
  if (g_traps.count == 0) return nullptr;
  SnmpPdu *trap = g_traps.kept[g_traps.first];
  g_traps.first = (g_traps.first + 1) % kTrapsKept;
  --g_traps.count;
  return trap;
}

void drop_kept_traps() {
  while (SnmpPdu *trap = next_kept_trap()) Snmp_FreeSnmpPdu(trap);
  g_traps.first = 0;
}

// traps_deferred tells whether a call of the handler is in progress, or
// another thread reads a trap record: the waits then leave the trap
// channel alone.
bool traps_deferred() { return g_traps.running || trap_channel_busy(); }

void dispatch_trap(Pdu *pdu) {
  if (snmpInt.trapHandler == nullptr) return;
  SnmpPdu *trap = nullptr;
  if (snmp_TakeSnmpPdu(&trap, pdu) != 0) return;
  if (g_traps.running) {
    keep_trap(trap);
    return;
  }
  // The handler runs without the lock (its own requests wait like any
  // other thread's), but as the reader: no one else reads before it
  // returns. A handler may remove itself, or close the session: the traps
  // kept are then released.
  g_traps.running = true;
  for (; trap != nullptr; trap = next_kept_trap()) {
    const SnmpTrapHandler handler = snmpInt.trapHandler;
    if (handler == nullptr || !session_open()) {
      Snmp_FreeSnmpPdu(trap);
      continue;
    }
    Unlocked handling;
    handler(trap);
  }
  g_traps.running = false;
  // Records may have come on the channel meanwhile, without a signal to
  // tell.
  look_before_blocking();
}

// --- The reader ---
//
// One thread at a time reads the session's descriptors: the reader. Any
// other thread that must wait for input sleeps instead until the reader
// wakes it (sleep_for_reader: its answer queued, or the reading given up),
// then looks at the queue for its answer or takes the role itself; so no
// thread waits holding the lock, and every
// wait keeps its own deadline. The role is the thread's on any depth: a
// trap handler's own request reads as the same reader, and while the
// handler runs no one else reads (the next trap waits for it).
struct Reader {
  std::uintptr_t thread;  // thread_id(); 0 before the first
  int depth;  // 0: no reader
  // Whether the role has passed from one thread to another: then a lookup
  // whose answer is already queued takes it without a pass of its own.
  bool shared;
  // Threads inside a wait for input on the session's descriptors, without
  // the lock; a close waits for them to come out before it closes them.
  int blocked;
  bool closing;
};
Reader g_reader = {};

[[gnu::always_inline]] inline bool take_reader() {
  const std::uintptr_t self = thread_id();
  if (g_reader.depth == 0) {
    if (g_reader.thread != self) {
      g_reader.shared = g_reader.shared || g_reader.thread != 0;
      g_reader.thread = self;
    }
    g_reader.depth = 1;
    return true;
  }
  if (g_reader.thread != self) return false;
  ++g_reader.depth;
  return true;
}

// Reading holds the reader role for its scope, when it is free or the
// thread's own already.
class Reading {
 public:
  Reading() : held_(take_reader()) {}
  ~Reading() {
    if (held_ && --g_reader.depth == 0 && (g_sleepers | session_lock.waiting) != 0) {
      notify_changed();
      wake_a_reader();
    }
  }
  Reading(const Reading &) = delete;
  Reading &operator=(const Reading &) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// Blocking releases the lock for a wait on the session's descriptors,
// counted for a close.
struct CountedWait {
  CountedWait() { ++g_reader.blocked; }
  ~CountedWait() {
    if (--g_reader.blocked == 0 && g_reader.closing) notify_changed();
  }
};
class Blocking : CountedWait {
  Unlocked unlocked_;
};

// WaitingFor makes a lookup known for its lifetime. The lookups of
// several threads end in any order: each takes its own entry out; one that
// ends while no one reads wakes a sleeper to read.
class WaitingFor {
 public:
  explicit WaitingFor(int32_t request_id) : self_{request_id, 0, g_waiters} { g_waiters = &self_; }
  ~WaitingFor() {
    Waiter **link = &g_waiters;
    while (*link != &self_) link = &(*link)->outer;
    *link = self_.outer;
    if (g_sleepers != 0 && g_reader.depth == 0) wake_a_sleeper();
  }
  WaitingFor(const WaitingFor &) = delete;
  WaitingFor &operator=(const WaitingFor &) = delete;
  bool answer_too_long() const { return self_.too_long != 0; }
  Waiter &self() { return self_; }

 private:
  Waiter self_;
};

// send_once sends the message once. Once the session is shared between
// threads it sends without the lock (counted, as a close waits for it),
// so that the other threads' requests and answers go on meanwhile.
[[gnu::noinline]] int send_unlocked(Authentication *auth) {
  const int descriptor = fd;
  int sent;
  int error;
  {
    Blocking sending;
    sent = sys.send_request(descriptor, auth);
    error = errno;
  }
  errno = error;
  return sent;
}
[[gnu::always_inline]] inline int send_once(Authentication *auth) {
  return g_reader.shared ? send_unlocked(auth) : sys.send_request(fd, auth);
}

// watch lists the session's descriptors for poll: fd, and the trap channel
// when there is one and no call of the trap handler is in progress.
// Returns their number.
nfds_t watch(pollfd (&fds)[2]) {
  fds[0] = {fd, POLLIN, 0};
  if (trap_fd == -1 || traps_deferred()) return 1;
  fds[1] = {trap_fd, POLLIN, 0};
  return 2;
}

// wait_for_input waits up to ms for input on the session's descriptors,
// or until a signal arrives; it delivers nothing.
// While another thread reads, it waits for that thread's pass to end
// instead, unless the answer to request_id is already queued.
inline SnmpAdminPdu **find_response(int32_t request_id);
void wait_for_input(std::int64_t ms, Waiter &waiter) {
  Reading reading;
  if (*find_response(waiter.request_id) != nullptr) return;
  if (!reading) {
    sleep_for_reader(waiter, ms);
    return;
  }
  pollfd fds[2];
  const nfds_t count = watch(fds);
  // A failing wait sleeps, so as not to spin, but no longer than one pass:
  // an answer that arrived meanwhile is taken a second later, not at the
  // end of the time-out.
  Blocking waiting;
  if (clock::poll_ms(fds, count, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX))) == -1 &&
      errno != EINTR)
    clock::sleep_ms(std::min<std::int64_t>(ms, 1000));
}

// A waiting request's time: its deadline, fixed by the first wait and kept
// across its resendings, so that the session's time-out bounds the whole
// request; and the moment from which something undecodable may make it go
// out again.
constexpr std::int64_t kNoDeadline = INT64_MIN;
constexpr std::int64_t kNever = INT64_MAX;
struct RequestTime {
  std::int64_t deadline = kNoDeadline;
  std::int64_t resend_at = kNever;
};
// After something undecodable, a request goes out again once it has had
// this long since its last sending to be answered: no sooner, so that an
// agent answering only garbage is not answered by a flood.
constexpr std::int64_t kResendAfterMs = 1000;
// await_response's result when the request is to go out again.
constexpr int kResend = 1;

// await_response is Snmp_GetResponse within the request's time: 0, -1
// with its event, or kResend once something undecodable arrived, the
// request had its second and time is left. (Below, with the call.)
int await_response(int flags, int32_t *request_id, SnmpPdu **response, RequestTime &timing);

// wrap_request puts the encoded PDU into the session's message; null after
// setting the code and logging. Inlined, as send is.
__attribute__((always_inline)) inline Authentication *wrap_request(Pdu *pdu) {
  Authentication *auth = MakeV1Message(snmpInt.config.clusterName);
  if (auth == nullptr || BuildAuthentication(auth, pdu) != 0) {
    FreeAuthentication(auth);
    MGR_FAIL(SNMP_ERR_AUTH, kIO);
    return nullptr;
  }
  return auth;
}

// build_unlocked makes the request's PDU and message as build_request and
// wrap_request do, once the session is shared between threads: the
// message with the session's community is made under the lock, the rest
// (the copies of the caller's bindings and both encodings, which touch
// nothing of the session) without it, so that the other threads go on
// meanwhile. No message after setting the code and logging; a close by
// another thread meanwhile fails the request with code 9, also when the
// session was opened again (the message carries the old one's community).
struct Built {
  Pdu *pdu;
  Authentication *auth;  // null when the request failed
};
[[gnu::noinline]] Built build_unlocked(Snmp_VarBind *list, int32_t type, int32_t request_id,
                                       int32_t error_status, int32_t error_index) {
  Authentication *auth = MakeV1Message(snmpInt.config.clusterName);
  if (auth == nullptr) {
    MGR_FAIL(SNMP_ERR_AUTH, kIO);
    return {nullptr, nullptr};
  }
  const uint32_t session = opens;
  int32_t failure = 0;
  Pdu *pdu;
  {
    Unlocked building;
    pdu = MakePdu(type, request_id, error_status, error_index, nullptr, nullptr, 0, 0, 0);
    if (pdu == nullptr) failure = SNMP_ERR_MEMORY;
    for (Snmp_VarBind *item = list; failure == 0 && item != nullptr; item = item->next) {
      VarBind *copy = CloneVarBind(item->vb);
      if (copy == nullptr || LinkVarBind(pdu, copy) != 0) {
        FreeVarBind(copy);
        failure = SNMP_ERR_MEMORY;
      }
    }
    if (failure == 0 && BuildPdu(pdu) != 0) failure = SNMP_ERR_INTERNAL;
    if (failure == 0 && BuildAuthentication(auth, pdu) != 0) failure = SNMP_ERR_AUTH;
    if (failure != 0) {
      FreePdu(pdu);
      FreeAuthentication(auth);
    }
  }
  if (failure == 0 && (!session_open() || opens != session)) {
    FreePdu(pdu);
    FreeAuthentication(auth);
    failure = SNMP_ERR_NOT_INITIALIZED;
  }
  if (failure != 0) {
    MGR_FAIL(failure, kIO);
    return {nullptr, nullptr};
  }
  return {pdu, auth};
}

}  // namespace

Authentication *snmp_BuildMessage(Snmp_VarBind *list, int32_t type, int32_t request_id) {
  Pdu *pdu = build_request(list, type, request_id, 0, 0);
  if (pdu == nullptr) return nullptr;
  Authentication *auth = wrap_request(pdu);
  FreePdu(pdu);
  return auth;
}

void snmp_SendMessage(Authentication *auth) { send(auth); }

int snmp_IO(Snmp_VarBind *list, int flags, int32_t error_status, int32_t error_index,
            int32_t type, int32_t *request_id, SnmpPdu **response) {
  SessionGuard guard;
  if (request_id == nullptr || response == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kIO);
    return -1;
  }
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kIO);
    return -1;
  }
  retry_trap_channel();
  *request_id = next_request_id();
  Pdu *pdu;
  Authentication *auth;
  if (__builtin_expect(g_reader.shared, false)) {
    const Built built = build_unlocked(list, type, *request_id, error_status, error_index);
    if (built.auth == nullptr) return -1;
    pdu = built.pdu;
    auth = built.auth;
  } else {
    pdu = build_request(list, type, *request_id, error_status, error_index);
    if (pdu == nullptr) return -1;
    auth = wrap_request(pdu);
    if (auth == nullptr) {
      FreePdu(pdu);
      return -1;
    }
  }

  snmp_bad_response = 0;
  // While the call waits for its response on the agent socket itself, the
  // socket's input signal has nothing to cut short: held, its delivery
  // (after the round trip, the dearest part of a request) is spared. It
  // stays held after the call while every request sent is answered or
  // waited for, since then what arrives on the socket is an answer that no
  // one waits for; a request sent without waiting lets it go again, for
  // its caller may sleep until the answer comes. The trap channel's signal
  // is held only while the wait itself reads the channel, and never after
  // the call (see WaitingCall).
  const bool waits = (flags & SNMP_WAIT_FLAG) != 0 && snmp_mode == SNMP_SET_SYNC;
  if (waits) hold_agent_signal();
  RequestTime timing;
  int result = 0;
  for (;;) {
    if (snmp_bad_response != 0) {
      VESK_LOG(4, "Received bad response from snmpd. Resubmitting request...");
      snmp_bad_response = 0;
    }
    send(auth);
    // The message is out and the PDU has served: a resend sends the
    // envelope's encoding. Released now, while the answer is on its way,
    // it is not left for after the answer.
    FreePdu(pdu);
    pdu = nullptr;
    if (!waits) {
      note_unanswered(*request_id);
      release_agent_signal();
      *response = nullptr;
      result = 0;
      break;
    }
    timing.resend_at = clock::now_ms() + kResendAfterMs;
    result = await_response(flags, request_id, response, timing);
    if (result != kResend) break;
  }
  if (answers_awaited()) release_agent_signal();
  FreeAuthentication(auth);
  return result;
}

SnmpPdu *snmp_Process_Data(int mode, const unsigned char *buffer, int32_t length) {
  if (buffer == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kProcess);
    return nullptr;
  }
  int32_t error_code = 0;
  Authentication *auth = ParseAuthentication(buffer, length, &error_code);
  if (auth == nullptr) {
    set_errno(SNMP_ERR_PARSE);
    MGR_ERRMSG(7, kProcess);
    snmp_bad_response = 1;
    return nullptr;
  }
  Pdu *pdu = ParsePdu(auth);
  FreeAuthentication(auth);
  if (pdu == nullptr) {
    MGR_FAIL(SNMP_ERR_PARSE_PDU, kProcess);
    snmp_bad_response = 1;
    return nullptr;
  }
  if (mode == kDirect) {
    SnmpPdu *out = nullptr;
    if (snmp_TakeSnmpPdu(&out, pdu) != 0) snmp_bad_response = 1;
    FreePdu(pdu);
    return out;
  }
  if (is_request_or_response(pdu->type))
    queue_response(pdu);
  else if (pdu->type == TRAP_TYPE)
    dispatch_trap(pdu);
  FreePdu(pdu);
  return nullptr;
}

int snmp_ConstructSnmpAdminPdu(SnmpAdminPdu **entry, const Pdu *pdu) {
  return make_entry(entry, pdu, nullptr);
}

void snmp_AppendSnmpAdminPdu(SnmpAdminPdu **head, SnmpAdminPdu *entry) {
  if (head == nullptr || entry == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "snmp_AppendSnmpAdminPdu");
    return;
  }
  SnmpAdminPdu **link = head;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
}

void empty_queue() {
  while (SnmpAdminPdu *entry = pduQ.head) {
    pduQ.head = entry->next;
    release_entry(entry);
  }
  pduQ = {};
  g_index.reset();
  g_unanswered.reset();
  drop_kept_traps();
}

namespace {

// The calls in a wait for a response (get_response, await_response), of
// every thread and depth. Once a wait of theirs has delivered a trap
// record, the trap channel's signal is held until the last of them ends:
// their passes poll the channel anyway (none waits in the agent socket's
// read while it is held), so a record arriving while the reader keeps up
// would raise a signal with nothing to cut short. Given back, the signal
// is raised at once for a record that came meanwhile.
int g_waiting_calls = 0;
class WaitingCall {
 public:
  WaitingCall() { ++g_waiting_calls; }
  ~WaitingCall() {
    if (--g_waiting_calls == 0 && trap_signal_held()) release_trap_signal();
  }
  WaitingCall(const WaitingCall &) = delete;
  WaitingCall &operator=(const WaitingCall &) = delete;
};

// kTooLong is get_response's result when the answer could not be held;
// kClosed when the session was closed (by another thread, or a trap
// handler) during the lookup.
constexpr int kTooLong = -2;
constexpr int kClosed = -3;

// receive_pass is one pass of snmp_Receive for a lookup of request_id; as
// the reader, or, while another thread reads, waiting for its pass to end
// (that pass may bring the answer). Once the role has passed between
// threads, an answer already queued is taken without a pass.
void receive_pass(Waiter &waiter) {
  Reading reading;
  if (g_reader.shared && *find_response(waiter.request_id) != nullptr) return;
  if (reading)
    snmp_Receive();
  else
    sleep_for_reader(waiter, kPassMs);
}

// get_response is snmp_GetResponse, with kTooLong (code 13) when the
// answer came cut: no later pass can bring it whole.
int get_response(int32_t *request_id, SnmpPdu **response) {
  WaitingCall call;
  WaitingFor waiting(*request_id);
  const bool was_open = session_open();
  for (int pass = 0; pass < 6; ++pass) {
    receive_pass(waiting.self());
    if (was_open && (!session_open() || g_reader.closing)) return kClosed;
    if (waiting.answer_too_long()) {
      set_errno(SNMP_ERR_PARSE);
      return kTooLong;
    }
    SnmpAdminPdu **link = find_response(*request_id);
    // A response counted but not queued: keep receiving.
    if (pduQ.arrived != pduQ.queued) continue;
    if (*link == nullptr) {
      set_errno(SNMP_ERR_NO_RESPONSE);
      return -1;
    }
    SnmpAdminPdu *entry = *link;
    *response = entry->pdu;
    *request_id = entry->request_id;
    index_unlink(link);
    release(entry);
    if (pduQ.arrived > 0) --pduQ.arrived;
    if (pduQ.queued > 0) --pduQ.queued;
    return 0;
  }
  return -1;
}

}  // namespace

int snmp_GetResponse(int32_t *request_id, SnmpPdu **response) {
  if (request_id == nullptr || response == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, "snmp_GetResponse");
    return -1;
  }
  return get_response(request_id, response) == 0 ? 0 : -1;
}

namespace {

// The last look at the trap channel: the count of input signals then, and
// when; and whether input may have come since without a signal.
int g_signals_seen = 0;
std::int64_t g_looked_at_ms = 0;
bool g_look_first = true;

void looked_at_traps(int signals) {
  g_signals_seen = signals;
  g_looked_at_ms = clock::now_ms();
  g_look_first = false;
}

// deliver_trap reads what the trap channel holds, in one read, and hands
// every record in it to the trap handler, in order; while a call of the
// handler is in progress it reads nothing (the thread of that call goes
// on with the records once it returns). While a burst is delivered, the
// channel's signal is held: the records arriving meanwhile would each
// raise one, with nothing to cut short. Inside a call's wait for its
// response it stays held from the first record on until that wait is over
// (see WaitingCall): the passes after it poll the channel themselves. More
// may wait behind them, with no signal to tell: the next wait looks.
void deliver_trap() {
  if (traps_deferred()) return;
  g_look_first = true;
  const int channel = trap_fd;
  const unsigned char *message = nullptr;
  bool held = false;
  for (bool first = true;; first = false) {
    const int32_t length = snmp_Receive_Traps(&message, first);
    if (length < 0) break;
    if (first && g_waiting_calls != 0)
      hold_trap_signal();
    else if (first && trap_records_waiting())
      held = hold_trap_signal();
    if (length > 0) {
      VESK_LOG(7, "snmp_Process_Data, trap, packetLen=%d", length);
      snmp_Process_Data(kDispatch, message, length);
    }
    // A trap handler may have closed the channel or the session.
    if (trap_fd != channel || !session_open()) break;
  }
  if (held) release_trap_signal();
  g_look_first = true;
}

// A datagram read from the agent socket and not yet delivered: the bytes
// held (at most the buffer) and its real length, longer when it was cut.
struct Datagram {
  int32_t length = 0;
  std::int64_t size = 0;
};

// datagram_of is what a read of the agent socket gave: only the agent's
// datagrams count, anything else is dropped.
Datagram datagram_of(ssize_t got, const sockaddr_in &sender, socklen_t sender_size) {
  if (got <= 0 || !from_agent(sender, sender_size)) return {};
  return {static_cast<int32_t>(std::min<ssize_t>(got, kBufferSize)), got};
}

// read_now reads one datagram of the agent socket without waiting: the
// readiness a wait saw may be gone (another caller, on this thread or
// another, read the datagram meanwhile), and then nothing is read.
Datagram read_now(int reader, unsigned char (&buffer)[kBufferSize]) {
  sockaddr_in sender = {};
  socklen_t sender_size = sizeof sender;
  const ssize_t got = sys.recvfrom(reader, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&sender), &sender_size);
  return datagram_of(got, sender, sender_size);
}

// A reader of the BER element headers at the start of a cut message.
struct Prefix {
  const unsigned char *at;
  const unsigned char *end;

  // header reads the tag and length of an element of type tag; its length
  // in *length. A length that does not fit 24 bits is refused.
  bool header(unsigned char tag, std::uint32_t *length) {
    if (end - at < 2 || at[0] != tag) return false;
    const unsigned char first = at[1];
    at += 2;
    if (first < 0x80) {
      *length = first;
      return true;
    }
    const int octets = first & 0x7F;
    if (octets == 0 || octets > 3 || end - at < octets) return false;
    std::uint32_t value = 0;
    for (int i = 0; i < octets; ++i) value = value << 8 | *at++;
    *length = value;
    return true;
  }
  bool skip(std::uint32_t count) {
    if (static_cast<std::uint32_t>(end - at) < count) return false;
    at += count;
    return true;
  }
};

// answered_id reads, from the first bytes of a message of size bytes, the
// request identifier of the GetResponse it carries: the envelope must
// announce exactly size bytes and be of version 0, and every header up to
// the identifier must lie within the bytes held. False when it is not
// such a response.
bool answered_id(const unsigned char *bytes, int32_t held, std::int64_t size, int32_t *id) {
  Prefix r{bytes, bytes + held};
  std::uint32_t length = 0;
  if (!r.header(SEQUENCE_TYPE, &length) || (r.at - bytes) + std::int64_t{length} != size)
    return false;
  if (!r.header(INTEGER_TYPE, &length) || length != 1 || r.at == r.end || *r.at != 0)
    return false;
  r.skip(1);
  if (!r.header(OCTET_STRING_TYPE, &length) || !r.skip(length)) return false;
  if (!r.header(GET_RESPONSE_TYPE, &length)) return false;
  if (!r.header(INTEGER_TYPE, &length) || length < 1 || length > 4 ||
      static_cast<std::uint32_t>(r.end - r.at) < length)
    return false;
  // Two's complement, sign from the first octet.
  std::uint32_t value = (r.at[0] & 0x80) != 0 ? ~0u : 0u;
  for (std::uint32_t i = 0; i < length; ++i) value = value << 8 | r.at[i];
  *id = static_cast<int32_t>(value);
  return true;
}

// answer_too_long tells whether a cut datagram is the answer to a lookup
// in progress; that lookup then fails, for no pass can bring the answer
// whole, and the event names the size. Any other cut datagram is left to
// be refused as undecodable.
bool answer_too_long(const unsigned char *buffer, const Datagram &datagram) {
  int32_t id = 0;
  if (!answered_id(buffer, datagram.length, datagram.size, &id)) return false;
  for (Waiter *w = g_waiters; w != nullptr; w = w->outer) {
    if (w->request_id != -1 && w->request_id != id) continue;
    w->too_long = datagram.size;
    wake(w);
    VESK_LOG(3, "%s:%s:answer of %d bytes is longer than the %d-byte buffer", kLibName,
             "snmp_Receive", static_cast<int>(datagram.size), kBufferSize);
    return true;
  }
  if (loop_answer_too_long(id)) {
    VESK_LOG(3, "%s:%s:answer of %d bytes is longer than the %d-byte buffer", kLibName,
             "snmp_Receive", static_cast<int>(datagram.size), kBufferSize);
    return true;
  }
  return false;
}

void deliver_data(const unsigned char *buffer, const Datagram &datagram) {
  if (datagram.length <= 0) return;
  if (datagram.size > datagram.length && answer_too_long(buffer, datagram)) return;
  VESK_LOG(7, "snmp_Process_Data, data, packetLen=%d", datagram.length);
  snmp_Process_Data(kDispatch, buffer, datagram.length);
}

// While other threads wait for the reader's pass, the reader takes in
// every datagram already there (at most a queue's worth), not one a pass:
// their answers come in one hand-over instead of one pass each. Each read
// is made without the lock (counted, as a close waits for it), so that
// the threads woken for the answers delivered so far take them meanwhile.
constexpr int kMostTakenAtOnce = 64;
[[gnu::noinline]] void take_in_what_waits() {
  unsigned char buffer[kBufferSize];
  for (int i = 0; i < kMostTakenAtOnce && fd != -1; ++i) {
    const int reader = fd;
    sockaddr_in sender = {};
    socklen_t sender_size = sizeof sender;
    ssize_t got;
    {
      Blocking reading;
      got = sys.recvfrom(reader, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&sender), &sender_size);
    }
    if (got < 0 || g_reader.closing) return;
    deliver_data(buffer, datagram_of(got, sender, sender_size));
  }
}
[[gnu::always_inline]] inline void take_in_the_rest() {
  if (g_sleepers != 0) take_in_what_waits();
}

// The wait for input: on both descriptors with poll, or, when nothing can
// be waiting on the trap channel unseen, in a read of the agent socket
// itself, which the trap channel's signal cuts short. The second saves a
// system call and a wake-up per request. It is used when the agent
// socket's reads time out after one pass, the signals are on (synchronous
// working) and go to this thread, and no signal came since the trap
// channel was last looked at.
bool can_wait_in_read() {
  return fd != -1 && fd == timed_socket && snmp_mode == SNMP_SET_SYNC && !g_look_first &&
         !trap_signal_held() && !loop_without_signals() && signal_thread_is_caller();
}

// receive_in_read is snmp_Receive waiting in the agent socket's read, for
// the pass that ends at deadline. An input signal during the read, or one
// taken between the last look and the read (the read window makes the
// read return at once then), makes it look at the trap channel
// afterwards, and so does a second gone by since the last look (a caller
// may keep the signal blocked, and then only the look finds the record;
// the time seam may also have set the clock back); a trap record is
// delivered before the datagram, as snmp_Receive does when both are
// ready. True when the pass is over; false when the read ended early with
// nothing to deliver (another signal cut it short): the rest of the pass
// is the poll's.
bool receive_in_read(std::int64_t deadline) {
  const int reader = fd;
  if (!open_read_window(reader, g_signals_seen)) return false;
  unsigned char buffer[kBufferSize];
  sockaddr_in sender = {};
  socklen_t sender_size = sizeof sender;
  ssize_t got;
  {
    Blocking waiting;
    got = clock::receive(reader, buffer, sizeof buffer, MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&sender), &sender_size, kPassMs,
                         sys.recvfrom);
    close_read_window(reader);
  }
  if (g_reader.closing) return true;
  const Datagram datagram = datagram_of(got, sender, sender_size);
  const int signals = input_signals.load(std::memory_order_relaxed);
  const std::int64_t now = clock::now_ms();
  const std::int64_t since = now - g_looked_at_ms;
  bool delivered = false;
  if (signals != g_signals_seen || since >= kPassMs || since < 0) {
    looked_at_traps(signals);
    // A look, not a wait: it does not go through the time seam.
    pollfd watch = {trap_fd, POLLIN, 0};
    if (trap_fd != -1 && !traps_deferred() && ::poll(&watch, 1, 0) > 0) {
      deliver_trap();
      delivered = true;
    }
  }
  if (got >= 0) {
    // Read before the trap handler ran, the datagram is the agent's
    // whatever the handler did, unless it closed the session.
    if (fd != -1) deliver_data(buffer, datagram);
    take_in_the_rest();
    return true;
  }
  return delivered || now >= deadline;
}

}  // namespace

void look_before_blocking() { g_look_first = true; }

bool snmp_LoopReceive() {
  pollfd fds[2];
  const nfds_t count = watch(fds);
  // Looks, not waits: they do not go through the time seam.
  if (::poll(fds, count, 0) <= 0) return false;
  bool more = false;
  if (fds[0].revents != 0) {
    const int reader = fds[0].fd;
    unsigned char buffer[kBufferSize];
    int taken = 0;
    for (; taken < SNMP_LOOP_READ_MAX && fd == reader; ++taken) {
      sockaddr_in sender = {};
      socklen_t sender_size = sizeof sender;
      const ssize_t got = sys.recvfrom(reader, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&sender), &sender_size);
      if (got < 0 && errno != EINTR) break;
      deliver_data(buffer, datagram_of(got, sender, sender_size));
    }
    more = taken == SNMP_LOOP_READ_MAX;
  }
  if (count == 2 && fds[1].revents != 0 && trap_fd == fds[1].fd && session_open()) {
    deliver_trap();
    // One read takes what the channel's buffer holds; more may be there
    // behind it, which a loop waiting for a new edge would not see.
    pollfd rest = {trap_fd, POLLIN, 0};
    if (trap_fd != -1 && ::poll(&rest, 1, 0) > 0) more = true;
  }
  return more;
}

void unlocked_wait_begins() { ++g_reader.blocked; }
void unlocked_wait_ends() {
  if (--g_reader.blocked == 0 && g_reader.closing) notify_changed();
}

void end_waits() {
  notify_changed();
  wake_all_waiters();
  if (g_reader.blocked == 0) return;
  // The waits on the descriptors end at once when the agent socket is shut
  // down (every such wait watches it, but the read of a trap record, for
  // which the channel is shut down too); the descriptors are closed only
  // once no one waits on them, so that no wait goes on with a number that
  // a new descriptor may take.
  g_reader.closing = true;
  if (fd != -1) ::shutdown(fd, SHUT_RDWR);
  if (trap_fd != -1 && trap_channel_busy()) ::shutdown(trap_fd, SHUT_RDWR);
  while (g_reader.blocked != 0) wait_changed(kPassMs);
  g_reader.closing = false;
  notify_changed();
}

bool session_closing() { return g_reader.closing; }

void snmp_Receive() {
  retry_trap_channel();
  // One second in all: a signal does not start the wait afresh.
  const std::int64_t deadline = clock::now_ms() + kPassMs;
  if (can_wait_in_read() && receive_in_read(deadline)) return;
  pollfd fds[2];
  const nfds_t count = watch(fds);
  // What this wait sees of the trap channel covers every signal up to now.
  looked_at_traps(input_signals.load(std::memory_order_relaxed));
  int ready;
  int error = 0;
  // The datagram is read before the trap handler runs: afterwards nothing
  // this wait saw holds (the handler's own request may have read the
  // socket; it may have closed the session and opened it again, with the
  // same descriptor number). It is read still without the lock: the agent
  // socket stays the one watched while the wait is counted.
  unsigned char buffer[kBufferSize];
  Datagram datagram;
  {
    Blocking waiting;
    for (;;) {
      const std::int64_t left = std::max<std::int64_t>(deadline - clock::now_ms(), 0);
      ready = clock::poll_ms(fds, count, static_cast<int>(left));
      error = errno;
      if (ready != -1 || error != EINTR) break;
      if (left == 0) {
        ready = 0;
        break;
      }
    }
    if (ready > 0 && fds[0].revents != 0) datagram = read_now(fds[0].fd, buffer);
  }
  // A close of another thread ended the wait: nothing is delivered.
  if (g_reader.closing) return;
  if (ready == -1) {
    errno = error;
    set_errno(SNMP_ERR_SYSCALL);
    MGR_SYSCALL("snmp_Receive", "poll");
    return;
  }
  if (ready == 0) return;

  if (count == 2 && fds[1].revents != 0 && trap_fd == fds[1].fd) deliver_trap();
  // A trap handler may have closed the session meanwhile.
  if (fd != -1) deliver_data(buffer, datagram);
  take_in_the_rest();
}

}  // namespace vesk::mgr

using namespace vesk;
using namespace vesk::mgr;

namespace vesk::mgr {
namespace {

int await_response(int flags, int32_t *request_id, SnmpPdu **response, RequestTime &timing) {
  constexpr char kOp[] = "Snmp_GetResponse";
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  }
  // Checked here too, so that a waiting call does not go on failing for
  // the whole time-out.
  if (request_id == nullptr || response == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  WaitingCall call;
  // A close by another thread (or a trap handler) ends the wait at once;
  // one that opened the session again (a trap handler) leaves it waiting.
  auto closed = [&] {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  };
  int got = get_response(request_id, response);
  if (got == kClosed) return closed();
  if (got != -1) return got == 0 ? 0 : -1;
  if ((flags & SNMP_WAIT_FLAG) == 0) {
    set_errno(SNMP_ERR_NO_RESPONSE);
    MGR_ERRMSG(4, kOp);
    return -1;
  }
  if (timing.deadline == kNoDeadline)
    timing.deadline = clock::now_ms() + static_cast<std::int64_t>(snmpInt.config.timeOut) * 1000;
  WaitingFor waiting(*request_id);
  for (;;) {
    const std::int64_t now = clock::now_ms();
    const std::int64_t left = timing.deadline - now;
    if (left <= 0) {
      set_errno(SNMP_ERR_NO_RESPONSE);
      MGR_ERRMSG(4, kOp);
      return -1;
    }
    // Something undecodable arrived, perhaps the answer: the same request
    // goes out again once it has had its time.
    const bool bad = snmp_bad_response != 0;
    if (bad && now >= timing.resend_at) return kResend;
    // A lost trap channel is tried again when its time comes, mid-wait.
    const std::int64_t wait =
        std::min(bad ? std::min(left, timing.resend_at - now) : left, trap_retry_in_ms());
    // With the input signal on, a wait on the descriptors ends as soon as
    // something arrives (even between the last wait and this one, which a
    // sleep would miss); with it off, the time is slept out.
    // Shared between threads, the lookup's own pass (as the reader, or
    // asleep until the reader wakes it) is the wait: no wait beside it
    // that hands the reading over in between.
    if (snmp_mode == SNMP_SET_SYNC && g_reader.shared && wait >= kPassMs) {
    } else if (snmp_mode == SNMP_SET_SYNC) {
      wait_for_input(wait, waiting.self());
    } else {
      Unlocked sleeping;
      clock::sleep_ms(wait);
    }
    if (!session_open() || g_reader.closing) return closed();
    got = get_response(request_id, response);
    if (got == kClosed) return closed();
    if (got != -1) return got == 0 ? 0 : -1;
  }
}

}  // namespace
}  // namespace vesk::mgr

extern "C" int Snmp_GetResponse(int flags, int32_t *request_id, SnmpPdu **response) {
  // Called on its own, the wait has the whole time-out and nothing makes
  // it end early.
  SessionGuard guard;
  RequestTime timing;
  return await_response(flags, request_id, response, timing);
}
