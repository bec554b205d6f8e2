// The session library's internal state and functions (module snmpmgr).
//
// All of it is process-wide and guarded by the session lock (internal/
// lock.h), which every exported call holds while it reads or changes it.
// The names are those of the library's own design; tests reach them
// through the static build.

#ifndef VESKMON_INTERNAL_SESSION_H
#define VESKMON_INTERNAL_SESSION_H

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/diag.h"
#include "veskmon/session.h"

namespace vesk::mgr {

inline constexpr char kModule[] = "snmpmgr";
// lib_name: the first field of every "%s:%s:..." message.
inline constexpr char kLibName[] = "libveskmon";

// Every receive path reads into one buffer of this size.
inline constexpr int kBufferSize = 8192;
// The composed default paths are written into buffers of this size, the
// local host name into one of kHostBufferSize.
inline constexpr int kPathBufferSize = 1024;
inline constexpr int kHostBufferSize = 640;
// Shortest session time-out, in seconds.
inline constexpr int kMinTimeOut = 60;
// Most responses the queue keeps. Late, duplicate and unsolicited
// responses wait there for a caller who asks for them; past this many, the
// oldest is dropped (with a warning), so that an agent answering every
// request twice cannot grow a long-running process without bound.
inline constexpr int kQueueCap = SNMP_RESPONSE_QUEUE_CAP;
// The longest a trap-record read waits for the rest of a record (see
// snmp_Receive_Trap).
inline constexpr int kTrapReadWaitMs = 1000;

// snmpInt: the session's configuration and its trap handler. The session
// owns clusterName and trap_fifo_path; MIBfname and host stay null.
struct SnmpInternal {
  SnmpConfig config;
  SnmpTrapHandler trapHandler;
};

// One entry of the response queue, owned by the queue until taken.
struct SnmpAdminPdu {
  int16_t kind;  // 1: a queued response
  int32_t request_id;
  SnmpPdu *pdu;  // owned
  SnmpAdminPdu *next;
};

// pduQ: the responses received and not yet taken, oldest first. arrived
// counts responses taken in, queued those completely queued (both modulo
// 256); length is the number of entries, for the cap.
struct PduQueue {
  uint8_t arrived;
  uint8_t queued;
  SnmpAdminPdu *head;
  int32_t length;
};

extern int32_t init;        // users of the session; 0 (or less) when closed
extern uint32_t opens;      // first opens so far: tells one session from the next
extern int32_t trap_fd;     // the trap channel, or -1
extern int32_t snmp_mode;   // SNMP_SET_SYNC or SNMP_SET_ASYNC
extern SnmpInternal snmpInt;
extern int32_t nextReqId;
extern PduQueue pduQ;
extern int32_t snmp_bad_response;

// thread_errno is the calling thread's last code (Snmp_Errno); set_errno
// sets it and the process-wide snmp_errno, which is where every code of
// the library is set.
// Initial-exec: the word is reached like the process-wide one, without a
// call, even on a library loaded by dlopen (the C library keeps room for
// a few such words).
extern thread_local int32_t thread_errno __attribute__((tls_model("initial-exec")));
inline void set_errno(int32_t code) {
  snmp_errno = code;
  thread_errno = code;
}

// session_open tells whether a session is open. The count is not guarded
// against a Snmp_Close too many, so below 0 counts as closed.
inline bool session_open() { return init > 0; }

// The message conventions: errmsg_fmt ("%s:%s:%s" with lib_name, the
// operation and the text of snmp_errno) and syscall_errmsg_fmt ("%s:%s:%s:%s"
// with lib_name, the operation, the call and the system's error text). The
// system's text is taken before the logger runs, which may change errno.
#define MGR_ERRMSG(level, op) \
  VESK_LOG((level), "%s:%s:%s", kLibName, (op), snmp_strerror(thread_errno))
#define MGR_FAIL(code, op) (set_errno(code), MGR_ERRMSG(3, (op)))
// An allocation that failed: "%s:%s:%s(%d) failed; errno %s\n" with lib_name,
// the operation, the call the allocation stands for ("malloc" or "strdup"),
// the size and the system's text for errno.
#define MGR_NOMEM(op, call, size)                                        \
  VESK_LOG(3, "%s:%s:%s(%d) failed; errno %s\n", kLibName, (op), (call), \
           static_cast<int>(size), errtext())
#define MGR_SYSCALL(op, call)                                              \
  do {                                                                     \
    const char *mgr_errtext_ = std::strerror(errno);                       \
    VESK_LOG(3, "%s:%s:%s:%s", kLibName, (op), (call), mgr_errtext_);      \
  } while (0)

// --- platform type (snmpmgr.cc) ---
char *snmp_GetPlatformType();

// --- transport and trap channel (snmpmgr_transport.cc) ---
int snmp_initIO(const char *host, int32_t port);
int snmp_initTrapIO(const char *path);
// sigpoll_handler counts the input signals it takes in input_signals; the
// request engine looks at the count to learn whether the trap channel may
// have input it has not seen.
void sigpoll_handler(int signo);
extern std::atomic<int> input_signals;
// keep_host_disposition keeps the SIGIO disposition that the first
// installation of sigpoll_handler replaced; later calls change nothing.
// When the library is unloaded it is put back, if sigpoll_handler is still
// the one installed (snmpmgr_unload.cc).
void keep_host_disposition(const struct sigaction &replaced);
// One wait for input lasts at most this long.
inline constexpr int kPassMs = 1000;
// The read window of the request engine's wait in the agent socket's read
// (see snmp_Receive). open_read_window opens it for reader and tells
// whether the input signal count is still seen; when it is not, the window
// is closed again. An input signal taken while the window is open, before
// the read has begun or during it, makes the read return at once instead
// of waiting out its pass. close_read_window closes it after the read (the
// socket blocks again, as it did before). Both keep errno.
bool open_read_window(int reader, int seen);
void close_read_window(int reader);
// timed_socket is the agent socket whose reads time out after kPassMs
// (snmp_initIO sets the time-out), or -1.
extern int timed_socket;
// from_agent tells whether a datagram's sender is the agent.
bool from_agent(const struct sockaddr_in &sender, socklen_t sender_size);
// signal_thread_is_caller tells whether the input signals go to the
// calling thread.
bool signal_thread_is_caller();
// set_input_signal switches the input-arrival signal of descriptor on or
// off; 0, or -1 with errno.
int set_input_signal(int descriptor, bool on);
// hold_agent_signal holds the agent socket's signal (it has no one to go
// to, without being switched on or off) until release_agent_signal, or
// until it is switched on or off, or the socket closes
// (forget_agent_signal). A failed hold leaves the signal as it was.
void hold_agent_signal();
void release_agent_signal();
void forget_agent_signal();
// hold_trap_signal holds the trap channel's signal (in synchronous
// working) while the library itself reads the channel (a burst of records,
// the waits of a call that delivered one), so that the records still
// arriving meanwhile raise no signal each; true when it did.
// release_trap_signal gives it back and raises it at once when a record
// came meanwhile, after which the next wait must look at the channel
// first. trap_signal_held tells whether it is held.
bool hold_trap_signal();
void release_trap_signal();
bool trap_signal_held();
// trap_records_waiting tells whether the channel's buffer holds bytes of
// records not yet delivered.
bool trap_records_waiting();
// snmp_Receive_Data and snmp_Receive_Trap (Snmp_Receive's reads) wait
// without the lock (see unlocked_wait_begins). A close of the session
// meanwhile ends the wait: snmp_Receive_Data's *length is then -1, and
// snmp_Receive_Trap's 0, without an event (Snmp_Receive fails with code
// 9).
void snmp_Receive_Data(unsigned char *buffer, int32_t *length);
void snmp_Receive_Trap(unsigned char *buffer, int32_t *length);
// trap_channel_busy tells whether a thread is inside the read of a trap
// record (snmp_Receive_Trap, snmp_Receive_Traps), whose waits release the
// lock: no other thread reads the channel until it ends. A close of the
// channel meanwhile (close_trap_channel) shuts the channel down and waits
// for the read to end, quietly.
bool trap_channel_busy();
int snmp_xread_trap_fd(void *buffer, int32_t count);
// snmp_Receive_Traps takes the next trap record for the request engine's
// waits: with first, after one read of what the channel holds; otherwise
// from what that read left, -1 when it left nothing (or the channel
// changed). The message stays in the channel's buffer until the next
// read; the result is its length (0: the record failed, with its events).
int32_t snmp_Receive_Traps(const unsigned char **message, bool first);
// close_trap_channel closes trap_fd when it is open and sets it to -1, for
// the rest of the session: it is not tried again.
void close_trap_channel();
// trap_channel_lost tells whether the trap channel was lost (not closed on
// purpose); snmp_retryTrapIO then connects it again once its time has come
// (a second after the loss, doubling up to 30 s), with a level-6 event.
// The library's entry points call retry_trap_channel.
extern bool trap_channel_lost;
void snmp_retryTrapIO();
// trap_retry_in_ms is the time until the lost channel's next try (0 when
// due), or INT64_MAX when the channel is not lost.
std::int64_t trap_retry_in_ms();
inline void retry_trap_channel() {
  if (trap_channel_lost) snmp_retryTrapIO();
}

// --- request engine and response queue (snmpmgr_engine.cc) ---
int snmp_IO(Snmp_VarBind *list, int flags, int32_t error_status, int32_t error_index,
            int32_t type, int32_t *request_id, SnmpPdu **response);
SnmpPdu *snmp_Process_Data(int mode, const unsigned char *buffer, int32_t length);
int snmp_ConstructSnmpAdminPdu(SnmpAdminPdu **entry, const Pdu *pdu);
void snmp_AppendSnmpAdminPdu(SnmpAdminPdu **head, SnmpAdminPdu *entry);
int snmp_GetResponse(int32_t *request_id, SnmpPdu **response);
// snmp_Receive waits one pass (kPassMs, resumed with the time left after a
// signal from outside) for input and delivers at most one trap record and
// one datagram; the datagram is read, without waiting, before the trap
// handler runs. A datagram cut by the buffer that answers a lookup in
// progress is not delivered: snmp_GetResponse fails with code 13.
void snmp_Receive();
// empty_queue releases every queued response and resets the counters; it
// also forgets the requests whose answers were not waited for.
void empty_queue();
// look_before_blocking makes the next wait for input look at the trap
// channel before it waits on the agent socket alone: input may have come
// without a signal (it was off, or went to another thread).
void look_before_blocking();
// end_waits makes every wait of the session end (those of other threads,
// and the reader's wait on the descriptors) before the last close closes
// it; the lock is released meanwhile, and session_closing tells an open
// to wait until the close is over.
void end_waits();
bool session_closing();
// sleeps_out_of_time counts the sleeps of threads waiting for another
// thread's reading that ended by their bound (a pass) rather than by a
// wake-up: the reader wakes a sleeper when its answer is queued and when it
// gives the reading up, so that a sleep lasts a pass only when nothing
// came for it.
extern long sleeps_out_of_time;
// unlocked_wait_begins and unlocked_wait_ends count a wait on a session
// descriptor made without the lock outside the request engine (the
// direct reads, a trap record's rest), as the engine counts its own: a
// last close shuts the descriptors down and waits for it to end. Called
// with the lock held, before releasing it and after taking it back.
void unlocked_wait_begins();
void unlocked_wait_ends();
// next_request_id takes the counter's value and advances it, wrapping from
// the largest to the smallest 32-bit value.
int32_t next_request_id();
// first_request_id is the process identifier shifted left by 16 bits.
int32_t first_request_id();

// snmp_BuildMessage is the session's encoded message of a request of
// copies of list's bindings, or null after setting the code and logging;
// snmp_SendMessage sends it (as a request's sending does, failures
// reported).
Authentication *snmp_BuildMessage(Snmp_VarBind *list, int32_t type, int32_t request_id);
void snmp_SendMessage(Authentication *auth);
// snmp_LoopReceive delivers, without waiting, what the session's
// descriptors hold: every datagram of the agent socket (up to
// SNMP_LOOP_READ_MAX) and the trap records of one read of the channel;
// true when input is left (the bound was reached, or the channel has more).
bool snmp_LoopReceive();

// --- the caller's event loop (snmpmgr_loop.cc) ---
// loop_without_signals tells whether Snmp_LoopSetup switched the input
// signals off; the trap channel's reconnections then leave them off, and
// the waits poll. Snmp_Ioctl's commands end it.
bool loop_without_signals();
void loop_signals_back();
// loop_take_answer takes a decoded response that belongs to a request sent
// with a callback (its answer, or a later one to drop); false when it is
// anyone else's.
bool loop_take_answer(Pdu *pdu);
// loop_answer_too_long fails the callback's request id with code 13 (its
// answer was cut); false when id is no such request.
bool loop_answer_too_long(int32_t id);
// loop_close takes the requests in flight away from a session that closes;
// loop_fail fails each of them with code 9 (after the session is closed).
struct LoopRequest;
LoopRequest *loop_close();
void loop_fail(LoopRequest *requests);

inline constexpr int kDirect = 0;
inline constexpr int kDispatch = 1;

// --- caller records (snmpmgr_records.cc) ---
int snmp_MakeVarBind(Snmp_VarBind **list, const VarBind *vb);
int snmp_ConstructSnmpPdu(SnmpPdu **out, const Pdu *pdu);
// snmp_TakeSnmpPdu is snmp_ConstructSnmpPdu for a decoded PDU that is
// released right after: its bindings move into the records instead of
// being copied (the same records, without a copy and its release). The
// bindings not taken when a record fails stay in pdu.
int snmp_TakeSnmpPdu(SnmpPdu **out, Pdu *pdu);
// copy_string is strdup through the allocation seam (null on failure, with
// errno); release_string gives a copy back.
char *copy_string(const char *text);
void release_string(char *text);

}  // namespace vesk::mgr

#endif  // VESKMON_INTERNAL_SESSION_H
