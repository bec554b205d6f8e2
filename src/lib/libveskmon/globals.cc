// The session library's data: what the platform support library reads
// (the agent's address, the file-name buffers and their defaults), the
// error codes' texts, and the session's own state.

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>

#include "internal/session.h"
#include "internal/sys.h"
#include "orv.h"
#include "veskmon/session.h"

extern "C" {

int32_t fd = -1;

int32_t snmp_errno = 0;

// Reads the calling thread's own code, so a failure in another thread, which overwrites the
// process-wide snmp_errno, does not show here. set_errno stores both.
int Snmp_Errno(void) { return vesk::mgr::thread_errno; }
// Indexed by error code, so the order is the meaning: code 9 gives "library not initialized
// properly" and code 13 "error parsing". A new text goes at the end, with SNMP_ERRLIST_SIZE raised
// to match.
const char *const snmp_errlist[SNMP_ERRLIST_SIZE] = {
    "no error",
    "initialization failed",
    "no such object",
    "memory allocation error",
    "error accessing MIB",
    "IO error",
    "invalid cluster name",
    "srcParty, dstParty or context does not exist",
    "SNMP internal library error",
    "library not initialized properly",
    "error auth",
    "error sending IO",
    "error no response",
    "error parsing",
    "error parsing PDU",
    "UNIX system call error",
    "error connecting to trap-sink daemon",
};

struct sockaddr_in Sin = {};
struct sockaddr_in from = {};
intptr_t hp = 0;
unsigned char packet[8192] = {};
int32_t packet_len = 0;
int32_t received_state = 0;
int32_t seconds = 10;
char imagename[128] = {};

char fn_party_file[VESKMON_FILE_NAME_SIZE] = {};
char fn_acl_file[VESKMON_FILE_NAME_SIZE] = {};
char fn_view_file[VESKMON_FILE_NAME_SIZE] = {};
char fn_context_file[VESKMON_FILE_NAME_SIZE] = {};
char fn_snmpinfo_dat[VESKMON_FILE_NAME_SIZE] = {};
char fn_cluster_file[VESKMON_FILE_NAME_SIZE] = {};
const char *_fn_party_file = "mgr.pty";
const char *_fn_acl_file = "acl.pty";
const char *_fn_view_file = "view.pty";
const char *_fn_context_file = "context.pty";
const char *_fn_snmpinfo_dat = "snmpinfo.dat";
const char *_fn_cluster_file = "mgr.cnf";

}  // extern "C"

namespace vesk::mgr {

// The TLS model matches the declaration in session.h, so that the word is reached without a call.
thread_local int32_t thread_errno __attribute__((tls_model("initial-exec"))) = 0;
int32_t init = 0;
uint32_t opens = 0;
// -1 marks the channel as not open, since 0 is a valid descriptor.
int32_t trap_fd = -1;
int32_t snmp_mode = SNMP_SET_SYNC;
SnmpInternal snmpInt = {};
int32_t nextReqId = 0;
PduQueue pduQ = {};
int32_t snmp_bad_response = 0;

namespace {
// fcntl is variadic, so its address does not fit a pointer to a function with fixed arguments;
// these two wrappers each fix the type of the third one.
int fcntl_int(int descriptor, int command, int argument) {
  return ::fcntl(descriptor, command, argument);
}
int fcntl_ptr(int descriptor, int command, void *argument) {
  return ::fcntl(descriptor, command, argument);
}
}  // namespace

// The entries are matched by position, so their order must follow the members of Sys.
const Sys kRealSys = {::socket,      ::connect,         fcntl_int,     fcntl_ptr, ::sigaction,
                      ::gethostname, ::gethostbyname_r, ::SendRequest, ::recvfrom};
// A changeable copy: entries can be replaced here while kRealSys keeps the real calls to restore.
Sys sys = kRealSys;

}  // namespace vesk::mgr
