/*
 * veskmon/session.h - the manager session to the platform agent: session
 * data, error codes, caller records and the session and request calls.
 */
#ifndef VESKMON_SESSION_H
#define VESKMON_SESSION_H

#include <netinet/in.h>
#include <stdint.h>

#include "vesk/export.h"
#include "vesk/value.h"

/* The anonymous members of SnmpPdu, standard in C11, are an extension of
 * C++ compilers; marked so that -Wpedantic accepts them there too. */
#if defined(__GNUC__)
#define VESKMON_ANONYMOUS __extension__
#else
#define VESKMON_ANONYMOUS
#endif

VESK_BEGIN_DECLS

/* --- Error reporting --- */

/* Codes of snmp_errno; snmp_errlist holds their texts. */
#define SNMP_ERR_NONE 0             /* "no error" */
#define SNMP_ERR_INIT 1             /* "initialization failed" */
#define SNMP_ERR_NO_SUCH_OBJECT 2   /* "no such object" */
#define SNMP_ERR_MEMORY 3           /* "memory allocation error" */
#define SNMP_ERR_MIB 4              /* "error accessing MIB" */
#define SNMP_ERR_IO 5               /* "IO error" */
#define SNMP_ERR_CLUSTER_NAME 6     /* "invalid cluster name" */
#define SNMP_ERR_PARTY 7            /* "srcParty, dstParty or context does not exist" */
#define SNMP_ERR_INTERNAL 8         /* "SNMP internal library error" */
#define SNMP_ERR_NOT_INITIALIZED 9  /* "library not initialized properly" */
#define SNMP_ERR_AUTH 10            /* "error auth" */
#define SNMP_ERR_SEND 11            /* "error sending IO" */
#define SNMP_ERR_NO_RESPONSE 12     /* "error no response" */
#define SNMP_ERR_PARSE 13           /* "error parsing" */
#define SNMP_ERR_PARSE_PDU 14       /* "error parsing PDU" */
#define SNMP_ERR_SYSCALL 15         /* "UNIX system call error" */
#define SNMP_ERR_TRAP_SINK 16       /* "error connecting to trap-sink daemon" */


/* Number of entries of snmp_errlist: the codes 0 to 16. */
#define SNMP_ERRLIST_SIZE 17

/* snmp_errno is one word for the whole process: every thread's failing
 * call stores its code there, so with threads it holds the code of the
 * last failure of any thread, which may not be the caller's. Snmp_Errno
 * gives the calling thread's own: the code its last failing call of the
 * library set (0 before any). */
VESK_API extern int32_t snmp_errno;
VESK_API int Snmp_Errno(void);
VESK_API extern const char *const snmp_errlist[SNMP_ERRLIST_SIZE];

/* snmp_strerror returns the text of code; for a code outside 0 to 16 it
 * formats "unknown snmp_errno <code>" followed by a newline into one static
 * buffer of 80 bytes, which the next such call overwrites. */
VESK_API const char *snmp_strerror(int32_t code);


/* --- The session --- */

/* Descriptor of the UDP socket to the agent, or -1 when no session is open.
 * (The session's other descriptor, the trap channel, is handed out by
 * Snmp_Open.) */
VESK_API extern int32_t fd;

/* libveskmon also exports a signed 32-bit datum basetime (initially 0, not
 * used by the library) in its own symbol version VESKMON_1, distinct from
 * libvesk's basetime of version VESK_1 that vesk/debug.h declares. It is
 * not declared here, since the two differ in type; reach it with
 * dlvsym(handle, "basetime", "VESKMON_1"). */

/* SnmpConfig: the parameters of Snmp_Open. A null string or a port of 0 or
 * less takes the default. */
typedef struct SnmpConfig {
  char *MIBfname;       /* MIB description file; default from ORVETC and the platform type */
  char *clusterName;    /* sent as the community of every request; required */
  char *host;           /* agent host, dotted IPv4 or a name; default the local host */
  char *trap_fifo_path; /* trap channel; default ORVETC "/snmp/draxl" */
  int32_t port;         /* agent UDP port; 0 or less: the platform configuration's */
  int32_t timeOut;      /* seconds to wait for a response; at least 60 is used */
} SnmpConfig;

/* Snmp_VarBind: one binding of a caller's list, or of a response or trap.
 * oid and value point into vb. */
typedef struct Snmp_VarBind {
  struct Snmp_VarBind *next;
  char *name;           /* owned: the object name (caller's) or the dotted identifier (received) */
  int32_t instance;     /* the instance asked for; 0 in a received binding */
  OID *oid;             /* vb->name, not owned */
  ObjectSyntax *value;  /* &vb->value, not owned */
  VarBind *vb;          /* owned, alone (its next is null) */
} Snmp_VarBind;

/* SnmpPdu: a response or trap handed to a caller, released with
 * Snmp_FreeSnmpPdu. The request fields and the trap fields overlay each
 * other; type chooses which are in use. */
typedef struct SnmpPdu {
  int16_t type;         /* GET_REQUEST_TYPE ... TRAP_TYPE */
  int32_t vb_count;
  VESKMON_ANONYMOUS union {
    VESKMON_ANONYMOUS struct { /* GetRequest, GetNextRequest, GetResponse, SetRequest */
      int32_t request_id;
      int32_t error_status;
      int32_t error_index;
    };
    VESKMON_ANONYMOUS struct { /* Trap */
      int32_t generic_trap;
      int32_t specific_trap;
      int32_t trap_spare; /* always 0 */
    };
  };
  Snmp_VarBind *vb_list; /* owned */
} SnmpPdu;

/* SnmpObjectInfo: what Snmp_GetObjectInfo returns. The caller releases name
 * with free(), oid with FreeOID() and the record with free(). */
typedef struct SnmpObjectInfo {
  char *name;    /* copy of the name asked for */
  OID *oid;      /* the object's identifier */
  int16_t attrA; /* field at byte 10 of the object's mib_oid_table entry */
  int16_t attrB; /* field at byte 8 of the same entry */
} SnmpObjectInfo;

/* A trap handler owns the record it is given (Snmp_FreeSnmpPdu). */
typedef void (*SnmpTrapHandler)(SnmpPdu *pdu);

/* Commands of Snmp_Ioctl.
 *
 * The input signal is SIGIO (SIGPOLL), raised for the thread that switched
 * it on; the library's handler only counts it. A waiting request in
 * synchronous working waits in the agent socket's own read, whose time-out
 * is one second (SO_RCVTIMEO), and the trap channel's signal cuts that read
 * short. The agent socket's signal is held (its owner cleared) while the
 * library waits there, and stays held after the request while every
 * request sent was waited for or has had its answer: what still arrives is
 * an answer that no caller waits for. A request sent without waiting, and
 * switching the signal on, give it back. Snmp_Receive on fd still waits
 * for a datagram, across the socket's time-out. Every wait of the library
 * ends by its own deadline: a signal from outside the library resumes it
 * with the time left, and a read after a wait does not wait (the datagram
 * the wait saw may have been taken, by a trap handler's own request or by
 * another thread). */
#define SNMP_SET_SYNC 2   /* input signal on; waiting requests wait for their response */
#define SNMP_SET_ASYNC 3  /* input signal off; requests return once sent */
#define SNMP_CLOSE_TRAP 4 /* close the trap channel for the rest of the session */
/* A trap channel lost otherwise (its daemon ended or restarted) is connected
 * again at once, and when that fails, by the library's own calls (requests,
 * waits, Snmp_GetResponse, Snmp_Receive) a second later and then at pauses
 * that double up to 30 seconds; the new connection keeps the descriptor
 * number the channel had when that number is still free. */

/* Bit 0 of the flags of the request calls and of Snmp_GetResponse. */
#define SNMP_WAIT_FLAG 1

/* Threads. Every call may be made from any thread at any time; the session
 * stays one per process. The calls take one lock over the session's state
 * and never hold it while they wait: of the threads that wait for input,
 * one reads the session's descriptors at a time and hands each response to
 * the queue, where the thread that waits for it takes it; the others wait
 * for that (each up to its own time-out) or take the reading over. So
 * requests of several threads each get their own response, and one
 * thread's long wait delays no other's answer. The trap handler is called
 * by the reading thread, one trap at a time, without the lock (it may make
 * requests of its own); the traps that arrive while it runs wait for it to
 * return, and then come in order on that thread, never inside a call of
 * the handler (its own request reads only responses): the trap channel's
 * records wait in the channel, and traps on fd are kept, at most 1024 of
 * them (past that the oldest is dropped with a warning event). A last Snmp_Close while other threads wait ends their waits at
 * once with code 9 (SNMP_ERR_NOT_INITIALIZED); so it does Snmp_Receive's.
 * Snmp_Receive too waits in its read without the lock; a trap record is
 * read by one thread at a time, so another Snmp_Receive on the trap
 * channel waits for the record in progress (and the library's own waits
 * leave the channel alone meanwhile). */

/* Snmp_Open opens the process's session, or adds a user to the open one.
 * On success descriptors[0] is fd and descriptors[1] the trap channel (or
 * -1), and the result is 0; on failure -1, descriptors untouched. */
VESK_API int Snmp_Open(SnmpConfig *config, int32_t *descriptors);
/* Snmp_Close removes a user; the last one closes both descriptors. The
 * handler of the input signal that the first Snmp_Open installed stays
 * installed. When the library is unloaded (dlclose, or at exit) the SIGIO
 * disposition it replaced is put back, unless another handler was installed
 * since; while a session is still open a default disposition comes back as
 * SIG_IGN, since the session's descriptors may still raise the signal. */
VESK_API void Snmp_Close(void);

/* The requests: copies of list's bindings go out under a new request
 * identifier, stored through request_id. With the wait flag in synchronous
 * working the call waits for the response (*response, owned by the caller)
 * up to the session's time-out; otherwise *response is null. 0, or -1 with
 * snmp_errno. An answer longer than the 8192-byte receive buffer fails the
 * request at once with SNMP_ERR_PARSE, and the request is not sent again.
 * The caller's list is not changed. */
VESK_API int Snmp_Get(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response);
VESK_API int Snmp_GetNext(Snmp_VarBind *list, int flags, int32_t *request_id,
                          SnmpPdu **response);
VESK_API int Snmp_Set(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response);
/* Snmp_GetResponse takes the oldest queued response to *request_id (-1:
 * any), waiting up to 1 second for input, or with the wait flag up to the
 * session's time-out; it stores the response's identifier back.
 *
 * Responses that nobody has asked for yet (late, duplicate or unsolicited
 * ones) wait in the session's queue, at most SNMP_RESPONSE_QUEUE_CAP of
 * them: past that, the oldest is dropped with a warning event. */
#define SNMP_RESPONSE_QUEUE_CAP 1024
VESK_API int Snmp_GetResponse(int flags, int32_t *request_id, SnmpPdu **response);
/* Snmp_SetTrapHandler sets (or with null removes) the function that traps
 * arriving during a wait are handed to. Needs an open session. */
VESK_API int Snmp_SetTrapHandler(SnmpTrapHandler handler);
/* Snmp_Ioctl carries out SNMP_SET_SYNC, SNMP_SET_ASYNC or SNMP_CLOSE_TRAP. */
VESK_API int Snmp_Ioctl(int32_t command);
/* Snmp_Receive reads one datagram (descriptor fd) or trap record
 * (descriptor: the trap channel) and hands the decoded record to the
 * caller, past the response queue and the trap handler. */
VESK_API int Snmp_Receive(int32_t descriptor, SnmpPdu **response);

/* --- Driving the session from the caller's own event loop --- */

/* Instead of the input signal and the library's own waits, a caller may
 * watch the session's descriptors in its own loop (poll, epoll, libuv...):
 *
 *   Snmp_LoopInfo loop = {0};            (attempt_ms 0: one second)
 *   Snmp_LoopSetup(&loop);
 *   Snmp_SendAsync(GET_REQUEST_TYPE, list, on_answer, arg, &id);
 *   for (;;) {
 *     watch loop.agent_fd and loop.trap_fd (when not -1) for input, up to
 *     loop.timeout_ms (-1: no deadline);
 *     Snmp_LoopProcess(&loop);           (descriptors may have changed)
 *   }
 *
 * Snmp_LoopSetup switches the input signal of both descriptors off (as
 * SNMP_SET_ASYNC does; a trap channel connected again later stays without
 * it): from then on the library raises no SIGIO, and the library's own
 * waits (a request with the wait flag, Snmp_GetResponse) poll.
 *
 * Snmp_LoopProcess never waits for input: it reads every datagram the
 * agent socket holds (at most SNMP_LOOP_READ_MAX in one call), hands the
 * trap records waiting on the trap channel to the trap handler (up to 64
 * KiB of them in one call; traps that come on the agent socket too); when
 * input is left, timeout_ms is 0, to come back at once (so that a loop
 * woken on edges only misses nothing). It calls the callbacks of the
 * requests answered, sends again the requests whose attempt ran out, fails
 * those whose time is up, and connects a lost trap channel again when its
 * time has come. It may be called at any time, ready or not.
 *
 * Snmp_SendAsync sends a request (type GET_REQUEST_TYPE,
 * GET_NEXT_REQUEST_TYPE or SET_REQUEST_TYPE) of copies of list's bindings
 * without waiting. With a callback, the request is sent again when
 * attempt_ms pass without an answer, and fails when the session's time-out
 * (SnmpConfig.timeOut, counted from the first sending) passes; exactly one
 * call of callback comes for it, from Snmp_LoopProcess:
 *   callback(arg, request_id, response, 0)     the answer; the callback
 *                                              owns it (Snmp_FreeSnmpPdu)
 *   callback(arg, request_id, NULL, code)      no answer: code
 *       SNMP_ERR_NO_RESPONSE (time up), SNMP_ERR_PARSE (the answer was
 *       longer than the receive buffer) or SNMP_ERR_NOT_INITIALIZED (the
 *       session closed first: that call comes from Snmp_Close).
 * Further answers to the same request (duplicates, late ones) are dropped.
 * A callback may send requests and close the session. Callbacks run on
 * the thread of Snmp_LoopProcess (or Snmp_Close) with the session's lock
 * held: the other threads' calls of the library wait until the callback
 * returns, or until it waits itself (a request with the wait flag
 * releases the lock while it waits); a callback that takes long, or waits
 * for another thread's library call, holds those up. (The trap handler
 * runs without the lock. While a call of it is in progress, on any
 * thread, the trap channel is left unread: a loop that watches it finds
 * it ready, and Snmp_LoopProcess reads nothing there, until the call
 * returns.) With a null callback the request is sent once, and its answer
 * is queued for Snmp_GetResponse by identifier, as with the request calls
 * without the wait flag. An answer to a callback's request that a waiting call happens
 * to read is kept for the callback too. */

/* Most datagrams one Snmp_LoopProcess reads. */
#define SNMP_LOOP_READ_MAX 1024

typedef struct Snmp_LoopInfo {
  int32_t agent_fd;   /* out: the agent socket (fd) */
  int32_t trap_fd;    /* out: the trap channel, or -1 while there is none */
  int32_t timeout_ms; /* out: ms until the next deadline, or -1 for none */
  int32_t attempt_ms; /* in (Snmp_LoopSetup): how long one attempt of a
                         callback's request waits; 0 or less: 1000 */
} Snmp_LoopInfo;

typedef void (*Snmp_Callback)(void *arg, int32_t request_id, SnmpPdu *response, int32_t code);

/* Each returns 0, or -1 with snmp_errno (SNMP_ERR_NOT_INITIALIZED without
 * an open session, SNMP_ERR_INTERNAL for a null record or a wrong type). */
VESK_API int Snmp_LoopSetup(Snmp_LoopInfo *info);
VESK_API int Snmp_LoopProcess(Snmp_LoopInfo *info);
VESK_API int Snmp_SendAsync(int type, Snmp_VarBind *list, Snmp_Callback callback, void *arg,
                            int32_t *request_id);


/* --- Caller records --- */

/* Snmp_MakeVarBindWithValue appends to *list a binding of the object name
 * with instance ("name.instance" resolved through the MIB), of value type
 * type (-1: NULL). value is as for MakeVarBindWithValue: the integer types
 * copy the number it points to, the string and identifier types take the
 * OctetString or OID over. Needs an open session. 0, or -1. */
VESK_API int Snmp_MakeVarBindWithValue(Snmp_VarBind **list, const char *name, int32_t instance,
                                       int32_t type, void *value);
VESK_API int Snmp_MakeVarBindWithNull(Snmp_VarBind **list, const char *name, int32_t instance);
/* Snmp_FreeVarBindList releases the list and sets *list to null. */
VESK_API void Snmp_FreeVarBindList(Snmp_VarBind **list);
/* Snmp_FreeSnmpPdu releases a response or trap record; null is ignored. */
VESK_API void Snmp_FreeSnmpPdu(SnmpPdu *pdu);
/* Snmp_GetObjectInfo describes an object of the MIB (see SnmpObjectInfo),
 * or returns null. Needs an open session. It reads the entry from
 * mib_oid_table (orv.h) under the session's lock, which the session's own
 * load of the description (at a first Snmp_Open) also takes; a caller's
 * own NewMIBFromFile, made from another thread at the same time, is not
 * guarded against and may replace the table under it. */
VESK_API SnmpObjectInfo *Snmp_GetObjectInfo(const char *name);

/* --- Data read by the platform support library --- */

/* The agent's address, filled when the session opens; requests go there. */
VESK_API extern struct sockaddr_in Sin;
VESK_API extern struct sockaddr_in from;
VESK_API extern intptr_t hp;
VESK_API extern unsigned char packet[8192];
VESK_API extern int32_t packet_len;
VESK_API extern int32_t received_state;
VESK_API extern int32_t seconds;
VESK_API extern char imagename[128];

/* Size of each file-name buffer below. */
#define VESKMON_FILE_NAME_SIZE 256

/* File names of the platform's MIB support, filled by InitUtilFileNames
 * from the defaults _fn_... */
VESK_API extern char fn_party_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_acl_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_view_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_context_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_snmpinfo_dat[VESKMON_FILE_NAME_SIZE];
VESK_API extern char fn_cluster_file[VESKMON_FILE_NAME_SIZE];
VESK_API extern const char *_fn_party_file;
VESK_API extern const char *_fn_acl_file;
VESK_API extern const char *_fn_view_file;
VESK_API extern const char *_fn_context_file;
VESK_API extern const char *_fn_snmpinfo_dat;
VESK_API extern const char *_fn_cluster_file;

VESK_END_DECLS

#endif /* VESKMON_SESSION_H */
