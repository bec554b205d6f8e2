// The session library (module snmpmgr): error texts, the platform type,
// and the exported session calls: open and close, the requests, the trap
// handler, the working mode and the direct receive.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/alloc.h"
#include "internal/lock.h"
#include "internal/session.h"
#include "internal/sys.h"
#include "internal/wipe.h"
#include "orv.h"
#include "veskmon/session.h"

namespace vesk::mgr {
namespace {

// One configuration lookup: the array getter, its record layout and the
// names its messages carry.
struct ConfigLookup {
  void *(*get)(int *count);
  std::size_t record_size;
  std::size_t type_offset;
  const char *operation;
  const char *getter;
  int failure_level;     // of "...:<getter> failed"
  bool report_no_match;  // "did not find platform"
};

// type_from logs like the lookup it serves and returns a malloc() copy of
// the platform type of the record named TARQ_HOSTNAME, or null.
char *type_from(const ConfigLookup &lookup) {
  const char *host = std::getenv("TARQ_HOSTNAME");
  int count = 0;
  auto *records = static_cast<unsigned char *>(lookup.get(&count));
  if (records == nullptr) {
    VESK_LOG(lookup.failure_level, "%s:%s:%s failed", kLibName, lookup.operation, lookup.getter);
    return nullptr;
  }
  char *copy = nullptr;
  bool found = false;
  for (int i = 0; host != nullptr && i < count && !found; ++i) {
    const auto *record = reinterpret_cast<const char *>(records + i * lookup.record_size);
    // Both strings are read only within their fields of the record.
    if (strnlen(record, lookup.type_offset) == lookup.type_offset || std::strcmp(record, host) != 0)
      continue;
    found = true;
    const char *type = record + lookup.type_offset;
    const std::size_t length = strnlen(type, lookup.record_size - lookup.type_offset);
    copy = static_cast<char *>(allocate_c(length + 1));
    if (copy == nullptr) {
      MGR_NOMEM(lookup.operation, "strdup", length);
      break;
    }
    std::memcpy(copy, type, length);
    copy[length] = '\0';
  }
  release_c(records);
  if (!found && lookup.report_no_match)
    VESK_LOG(3, "%s:%s:did not find platform %s\n", kLibName, lookup.operation,
             host != nullptr ? host : "(null)");
  return copy;
}

constexpr ConfigLookup kDomainLookup = {get_domain_config,     ORV_DOMAIN_RECORD_SIZE,
                                        ORV_DOMAIN_TYPE_OFFSET, "snmp_GetPlatformTypeViaDomainConfig",
                                        "get_domain_config",   7,
                                        false};
constexpr ConfigLookup kCbLookup = {get_cb_config,      ORV_CB_RECORD_SIZE,
                                    ORV_CB_TYPE_OFFSET, "snmp_GetPlatformTypeViaCbConfig",
                                    "get_cb_config",    3,
                                    true};

}  // namespace

char *snmp_GetPlatformType() {
  char *type = type_from(kDomainLookup);
  return type != nullptr ? type : type_from(kCbLookup);
}

namespace {

constexpr char kOpen[] = "Snmp_Open";
// What the debug event of the community shows instead of it: the cluster
// name is the session's SNMPv1 community, that is its password.
constexpr char kMasked[] = "********";

// release_config_copies gives back the session's copies of the cluster name
// and the trap-channel path. The cluster name is the community: wiped first.
void release_config_copies() {
  if (char *name = snmpInt.config.clusterName) wipe(name, std::strlen(name));
  release_string(snmpInt.config.clusterName);
  snmpInt.config.clusterName = nullptr;
  release_string(snmpInt.config.trap_fifo_path);
  snmpInt.config.trap_fifo_path = nullptr;
}

// keep_copy copies a configuration string for Snmp_Open, logging a failure.
char *keep_copy(const char *text) {
  char *copy = copy_string(text);
  if (copy == nullptr) MGR_NOMEM(kOpen, "strdup", std::strlen(text));
  return copy;
}

// name_buffer allocates the buffer of a composed default name.
char *name_buffer(int size) {
  char *buffer = make_array<char>(static_cast<std::size_t>(size));
  if (buffer == nullptr) MGR_NOMEM(kOpen, "malloc", size);
  return buffer;
}

// compose writes a default path into its 1024-byte buffer; a path that
// does not fit is refused, never cut.
template <class... Args>
bool compose(char *buffer, const char *what, const char *format, Args... args) {
  const int length = std::snprintf(buffer, kPathBufferSize, format, args...);
  if (length >= 0 && length < kPathBufferSize) return true;
  VESK_LOG(3, "%s:%s:%s of %d characters is longer than %d\n", kLibName, kOpen, what, length,
           kPathBufferSize - 1);
  return false;
}

// Resolved names of one Snmp_Open, released when it ends.
struct Resolved {
  char *mib = nullptr;
  char *host = nullptr;
  char *trap_path = nullptr;
  ~Resolved() {
    release_string(mib);
    release_string(host);
    release_string(trap_path);
  }
};

bool resolve_mib(const SnmpConfig &config, Resolved &out) {
  if (config.MIBfname != nullptr) return (out.mib = keep_copy(config.MIBfname)) != nullptr;
  const char *etc = std::getenv("ORVETC");
  if (etc == nullptr) {
    VESK_LOG(3, "%s:%s: %s undefined\n", kLibName, kOpen, "ORVETC");
    return false;
  }
  if ((out.mib = name_buffer(kPathBufferSize)) == nullptr) return false;
  char *type = snmp_GetPlatformType();
  if (type == nullptr) return false;
  const bool fits = compose(out.mib, "MIB file name", "%s/snmp/%s.dat", etc, type);
  release_c(type);
  return fits;
}

bool resolve_host(const SnmpConfig &config, Resolved &out) {
  if (config.host != nullptr) return (out.host = keep_copy(config.host)) != nullptr;
  if ((out.host = name_buffer(kHostBufferSize)) == nullptr) return false;
  // A name that does not fit, with its NUL, is a failure too.
  if (sys.gethostname(out.host, kHostBufferSize) != 0 ||
      std::memchr(out.host, '\0', kHostBufferSize) == nullptr) {
    VESK_LOG(3, "%s:%s:gethostname failed\n", kLibName, kOpen);
    return false;
  }
  return true;
}

bool resolve_trap_path(const SnmpConfig &config, Resolved &out) {
  if (config.trap_fifo_path != nullptr)
    return (out.trap_path = keep_copy(config.trap_fifo_path)) != nullptr;
  const char *etc = std::getenv("ORVETC");
  if (etc == nullptr) {
    VESK_LOG(3, "%s%s:env var %s undefined\n", kLibName, kOpen, "ORVETC");
    return false;
  }
  if ((out.trap_path = name_buffer(kPathBufferSize)) == nullptr) return false;
  return compose(out.trap_path, "trap channel path", "%s/snmp/draxl", etc);
}

bool resolve_port(const SnmpConfig &config, const char *platform_host, int32_t &port) {
  if (config.port > 0) {
    port = config.port;
    return true;
  }
  port = get_platform_port(1, platform_host);
  if (port != -1) return true;
  VESK_LOG(3, "%s:%s:get_platform_port failed\n", kLibName, kOpen);
  return false;
}

// undo ends a first open that failed after the session was counted, with
// the failure's code and message.
int undo(int code) {
  Snmp_Close();
  MGR_FAIL(code, kOpen);
  return -1;
}

}  // namespace
}  // namespace vesk::mgr

using namespace vesk;
using namespace vesk::mgr;

extern "C" {

const char *snmp_strerror(int32_t code) {
  // One buffer per thread: another thread's call does not overwrite it.
  static thread_local char unknown[80];
  if (code >= 0 && code < SNMP_ERRLIST_SIZE && snmp_errlist[code][0] != '\0')
    return snmp_errlist[code];
  std::snprintf(unknown, sizeof unknown, "unknown snmp_errno %d\n", code);
  return unknown;
}

int Snmp_Open(SnmpConfig *config, int32_t *descriptors) {
  SessionGuard guard;
  // A last close that is ending the waits of other threads finishes first.
  while (session_closing()) wait_changed(kPassMs);
  if (descriptors == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOpen);
    return -1;
  }
  if (session_open()) {
    ++init;
    descriptors[0] = fd;
    descriptors[1] = trap_fd;
    return 0;
  }
  const char *platform_host = std::getenv("TARQ_HOSTNAME");
  if (platform_host == nullptr) {
    VESK_LOG(3, "%s:%s: %s undefined\n", kLibName, kOpen, "TARQ_HOSTNAME");
    return -1;
  }
  if (config == nullptr || config->clusterName == nullptr) {
    VESK_LOG(3, "%s:%s:invalid cluster name\n", kLibName, kOpen);
    return -1;
  }

  ++opens;
  release_config_copies();
  snmpInt.config = *config;
  snmpInt.config.MIBfname = nullptr;
  snmpInt.config.host = nullptr;
  snmpInt.config.trap_fifo_path = nullptr;
  if (snmpInt.config.timeOut < kMinTimeOut) snmpInt.config.timeOut = kMinTimeOut;
  snmpInt.config.clusterName = keep_copy(config->clusterName);
  if (snmpInt.config.clusterName == nullptr) return -1;

  Resolved names;
  int32_t port = 0;
  if (!resolve_mib(*config, names) || !resolve_host(*config, names) ||
      !resolve_trap_path(*config, names) || !resolve_port(*config, platform_host, port)) {
    release_config_copies();
    return -1;
  }

  VESK_LOG(7, "Snmp_Open: MIBfname = %s\n", names.mib);
  VESK_LOG(7, "Snmp_Open: clusterName = %s\n", kMasked);
  VESK_LOG(7, "Snmp_Open: host = %s\n", names.host);
  VESK_LOG(7, "Snmp_Open: trap_fifo_path = %s\n", names.trap_path);
  VESK_LOG(7, "Snmp_Open: port = %d\n", port);
  VESK_LOG(7, "Snmp_Open: timeOut = %d\n", snmpInt.config.timeOut);

  // Counted from here on: a failure below undoes the session with
  // Snmp_Close. The session keeps the trap-channel path for reconnecting.
  init = 1;
  InitUtilFileNames();
  nextReqId = first_request_id();
  empty_queue();
  snmpInt.config.trap_fifo_path = names.trap_path;
  names.trap_path = nullptr;

  trap_fd = snmp_initTrapIO(snmpInt.config.trap_fifo_path);
  if (trap_fd == -1) return undo(SNMP_ERR_TRAP_SINK);
  fd = snmp_initIO(names.host, port);
  if (fd == -1) return undo(SNMP_ERR_IO);
  if (NewMIBFromFile(names.mib) != 0) return undo(SNMP_ERR_MIB);

  descriptors[0] = fd;
  descriptors[1] = trap_fd;
  return 0;
}

void Snmp_Close(void) {
  SessionGuard guard;
  LoopRequest *in_flight = nullptr;
  if (init == 1) {
    end_waits();
    in_flight = loop_close();
    if (fd != -1) close(fd);
    fd = -1;
    timed_socket = -1;
    forget_agent_signal();
    close_trap_channel();
    // Nothing reaches the queued responses or the configuration copies
    // while no session is open, and the next first open would replace them:
    // they are released now rather than kept.
    empty_queue();
    release_config_copies();
  }
  --init;
  loop_fail(in_flight);
}

int Snmp_Get(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response) {
  return snmp_IO(list, flags, 0, 0, GET_REQUEST_TYPE, request_id, response);
}

int Snmp_GetNext(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response) {
  return snmp_IO(list, flags, 0, 0, GET_NEXT_REQUEST_TYPE, request_id, response);
}

int Snmp_Set(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response) {
  return snmp_IO(list, flags, 0, 0, SET_REQUEST_TYPE, request_id, response);
}

int Snmp_SetTrapHandler(SnmpTrapHandler handler) {
  SessionGuard guard;
  if (!session_open()) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, "Snmp_SetTrapHandler");
    return -1;
  }
  snmpInt.trapHandler = handler;
  return 0;
}

int Snmp_Ioctl(int32_t command) {
  SessionGuard guard;
  switch (command) {
    case SNMP_SET_SYNC:
    case SNMP_SET_ASYNC: {
      const bool on = command == SNMP_SET_SYNC;
      if (set_input_signal(fd, on) == -1 || (trap_fd != -1 && set_input_signal(trap_fd, on) == -1)) {
        set_errno(SNMP_ERR_SYSCALL);
        MGR_SYSCALL("Snmp_Ioctl", "ioctl");
        return -1;
      }
      snmp_mode = command;
      loop_signals_back();
      return 0;
    }
    case SNMP_CLOSE_TRAP:
      close_trap_channel();
      return 0;
    default:
      return -1;
  }
}

int Snmp_Receive(int32_t descriptor, SnmpPdu **response) {
  constexpr char kOp[] = "Snmp_Receive";
  SessionGuard guard;
  if (response == nullptr) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  const bool was_open = session_open();
  if (was_open) retry_trap_channel();
  // Another thread's read of a trap record ends first (its waits release
  // the lock): two reads do not share one record.
  while (was_open && descriptor != fd && trap_channel_busy() && session_open())
    wait_changed(kPassMs);
  unsigned char buffer[kBufferSize];
  int32_t length = kBufferSize;
  if (descriptor == fd) {
    snmp_Receive_Data(buffer, &length);
  } else if (trap_fd == -1 || descriptor != trap_fd) {
    VESK_LOG(4, "Snmp_Receive: unknown snmp_fd=%d (fd=%d, trap_fd=%d)", descriptor, fd, trap_fd);
    set_errno(SNMP_ERR_INTERNAL);
    return -1;
  } else {
    snmp_Receive_Trap(buffer, &length);
  }
  // The reads wait without the lock: a close meanwhile ends them.
  if (was_open && (session_closing() || !session_open())) {
    MGR_FAIL(SNMP_ERR_NOT_INITIALIZED, kOp);
    return -1;
  }
  if (length < 0 || length > kBufferSize) {
    MGR_FAIL(SNMP_ERR_INTERNAL, kOp);
    return -1;
  }
  if (length == 0) {
    set_errno(SNMP_ERR_NO_RESPONSE);
    return -1;
  }
  *response = snmp_Process_Data(kDirect, buffer, length);
  if (*response == nullptr) {
    set_errno(SNMP_ERR_PARSE);
    return -1;
  }
  return 0;
}

}  // extern "C"
