// The commands that talk to the platform's agent through libveskmon: reads
// and writes of objects by name, a walk, an object's description, the row
// lookups, the probe, the traps the trap sink forwards and the failover
// call. Names are the MIB description's ("sysDescr", "platformAmbientTemp")
// or dotted decimal identifiers.

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "orv.h"
#include "retry_notice.h"
#include "veskmon.h"

namespace vesk_tool {

const char *g_community = nullptr;

namespace {

// --- The object-name table, for printing identifiers by name ---

struct NamedObject {
  const char *name;
  const uint32_t *arcs;
  int32_t length;
};

#define VESKMON_OBJECT(n) {ST##n, ID##n, static_cast<int32_t>(sizeof ID##n / sizeof ID##n[0])},
const NamedObject kObjects[] = {
#include "object_names.inc"
};
#undef VESKMON_OBJECT

bool has_prefix(const OID *oid, const uint32_t *arcs, int32_t length) {
  if (oid->length < length) return false;
  for (int32_t i = 0; i < length; ++i) {
    if (oid->oid_ptr[i] != arcs[i]) return false;
  }
  return true;
}

// name_of renders an identifier as the table's longest object name that
// begins it followed by the rest of its arcs ("sysDescr.0"), or dotted.
std::string name_of(const OID *oid) {
  const NamedObject *best = nullptr;
  for (const NamedObject &o : kObjects) {
    if ((best == nullptr || o.length > best->length) && has_prefix(oid, o.arcs, o.length))
      best = &o;
  }
  if (best == nullptr) return dotted(oid);
  std::string out = best->name;
  for (int32_t i = best->length; i < oid->length; ++i) {
    out += '.';
    out += std::to_string(oid->oid_ptr[i]);
  }
  return out;
}

// --- Values, printed as snmpget prints them ---

// ticks_of: "(ticks) H:MM:SS.hh", with "D day(s), " before it from a day on.
std::string ticks_of(uint32_t ticks) {
  const uint32_t seconds = ticks / 100, days = seconds / 86400;
  char text[80];
  char *p = text;
  p += std::snprintf(p, sizeof text, "(%u) ", ticks);
  if (days != 0) p += std::snprintf(p, 24, "%u day%s, ", days, days == 1 ? "" : "s");
  std::snprintf(p, 24, "%u:%02u:%02u.%02u", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60,
                ticks % 100);
  return text;
}

std::string string_of(const OctetString *os) {
  if (!is_text(os)) return "Hex-STRING: " + hex_of(os);
  std::string out = "STRING: \"";
  out.append(reinterpret_cast<const char *>(os->octet_ptr), static_cast<size_t>(os->length));
  out += '"';
  return out;
}

std::string value_of(const ObjectSyntax *v) {
  switch (v->type) {
    case INTEGER_TYPE: return "INTEGER: " + std::to_string(v->sl_value);
    case OCTET_STRING_TYPE: return string_of(v->os_value);
    case NULL_TYPE: return "NULL";
    case OBJECT_ID_TYPE: return "OID: " + name_of(v->oid_value);
    case IP_ADDRESS_TYPE: return "IpAddress: " + address_of(v->os_value);
    case COUNTER_TYPE: return "Counter32: " + std::to_string(v->ul_value);
    case GAUGE_TYPE: return "Gauge32: " + std::to_string(v->ul_value);
    case TIME_TICKS_TYPE: return "Timeticks: " + ticks_of(v->ul_value);
    case OPAQUE_TYPE: return "Opaque: " + hex_of(v->os_value);
    default: return "(value of type " + std::to_string(v->type) + ")";
  }
}

const char *syntax_name(int type) {
  switch (type) {
    case INTEGER_TYPE: return "INTEGER";
    case OCTET_STRING_TYPE: return "OCTET STRING";
    case NULL_TYPE: return "NULL";
    case OBJECT_ID_TYPE: return "OBJECT IDENTIFIER";
    case IP_ADDRESS_TYPE: return "IpAddress";
    case COUNTER_TYPE: return "Counter";
    case GAUGE_TYPE: return "Gauge";
    case TIME_TICKS_TYPE: return "TimeTicks";
    case OPAQUE_TYPE: return "Opaque";
    default: return "?";
  }
}

const char *access_name(int access) {
  switch (access) {
    case ORV_ACCESS_NOT_ACCESSIBLE: return "not-accessible";
    case ORV_ACCESS_READ_ONLY: return "read-only";
    case ORV_ACCESS_READ_WRITE: return "read-write";
    case ORV_ACCESS_WRITE_ONLY: return "write-only";
    default: return "?";
  }
}

// The error statuses of an SNMPv1 response.
std::string status_name(int32_t status) {
  static const char *const kNames[] = {"noError", "tooBig", "noSuchName", "badValue", "readOnly",
                                       "genErr"};
  const char *name = status >= 0 && status <= 5 ? kNames[status] : "unknown";
  return std::string(name) + " (" + std::to_string(status) + ")";
}

const char *generic_name(int32_t generic) {
  static const char *const kNames[] = {"coldStart", "warmStart", "linkDown", "linkUp",
                                       "authenticationFailure", "egpNeighborLoss",
                                       "enterpriseSpecific"};
  return generic >= 0 && generic <= 6 ? kNames[generic] : "unknown";
}

// --- The session ---

// open_session opens the helpers' session (trap channel closed), or says
// why not and returns false.
bool open_session(const char *command, int *status) {
  for (const char *variable : {"ORVETC", "TARQ_HOSTNAME"}) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
      *status = failure(std::string(command) + ": " + variable +
                        " is not set (see vesk-platform, or the platform's set-up)");
      return false;
    }
  }
  if (open_snmpd_connection(g_community) == 1) return true;
  *status = failure(std::string(command) + ": cannot open the session to the agent" +
                    (snmp_errno != 0 ? std::string(": ") + snmp_strerror(snmp_errno) : ""));
  return false;
}

// check_name refuses, with the usage status, a name that the loaded MIB
// description does not resolve.
bool check_name(const char *command, const std::string &name, int *status) {
  errno = 0;
  OID *oid = MakeOIDFromDot(name.c_str());
  if (oid != nullptr) {
    FreeOID(oid);
    return true;
  }
  *status = usage_error(std::string(command) + ": " +
                        (errno == ENOENT ? "unknown object '" : "bad object name '") + name + "'");
  return false;
}

// Instance: an object name and the instance number that ends its text.
struct Instance {
  std::string name;
  int32_t instance = 0;
  std::string text;  // as given
};

// split_instance reads "NAME.INSTANCE", the instance a number of 0 to
// 2147483647.
bool split_instance(const char *command, const char *text, Instance *out, int *status) {
  const char *dot = std::strrchr(text, '.');
  int32_t instance = -1;
  if (dot == nullptr || dot == text || !parse_int32(dot + 1, &instance) || instance < 0 ||
      dot[1] < '0' || dot[1] > '9') {
    *status = usage_error(std::string(command) + ": '" + text +
                          "' is not NAME.INSTANCE (such as sysDescr.0)");
    return false;
  }
  out->name.assign(text, static_cast<size_t>(dot - text));
  out->instance = instance;
  out->text = text;
  return true;
}

// The retry wrappers' attempts at the request under way.
RetryCount g_attempts;

void reset_attempts() { g_attempts = RetryCount{}; }

// print_bindings prints each binding of a response, named as asked when
// the names were given (get, set) and by the table otherwise.
void print_bindings(const SnmpPdu *response, const std::vector<Instance> *asked) {
  size_t i = 0;
  for (const Snmp_VarBind *vb = response->vb_list; vb != nullptr; vb = vb->next, ++i) {
    const std::string name = asked != nullptr && i < asked->size() ? (*asked)[i].text
                                                                   : name_of(vb->oid);
    std::printf("%s = %s\n", name.c_str(), value_of(vb->value).c_str());
  }
}

// refused reports a response's error status, naming the binding it points at.
int refused(const char *command, const SnmpPdu *response, const std::vector<Instance> &asked) {
  std::string message = std::string(command) + ": the agent answered " +
                        status_name(response->error_status);
  const int32_t index = response->error_index;
  if (index >= 1 && static_cast<size_t>(index) <= asked.size())
    message += " for " + asked[static_cast<size_t>(index) - 1].text;
  // SNMPv1 has no error of its own for a write to what cannot be written.
  if (std::strcmp(command, "set") == 0 && response->error_status == 2)
    message += " (no such instance, or not writable)";
  return failure(message);
}

// --- get, set ---

int get(int argc, char **argv) {
  if (argc < 2) return usage_error("get: no NAME.INSTANCE given");
  std::vector<Instance> asked(static_cast<size_t>(argc - 1));
  int status = kOk;
  for (int i = 1; i < argc; ++i) {
    if (!split_instance("get", argv[i], &asked[static_cast<size_t>(i - 1)], &status)) return status;
  }
  if (!open_session("get", &status)) return status;
  Snmp_VarBind *list = nullptr;
  for (const Instance &a : asked) {
    if (!check_name("get", a.name, &status)) {
      Snmp_FreeVarBindList(&list);
      return status;
    }
    if (Snmp_MakeVarBindWithNull(&list, a.name.c_str(), a.instance) != 0) {
      Snmp_FreeVarBindList(&list);
      return failure("get: cannot make the request: " + std::string(snmp_strerror(snmp_errno)));
    }
  }
  int32_t request_id = -1;
  SnmpPdu *response = nullptr;
  reset_attempts();
  if (Snmp_Get_Retry(list, SNMP_WAIT_FLAG, &request_id, &response) != 0 || response == nullptr) {
    status = failure("get: the agent did not answer");
  } else if (response->error_status != 0) {
    status = refused("get", response, asked);
  } else {
    print_bindings(response, &asked);
  }
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);
  return status;
}

// Value: what set sends, made from the command line.
struct Value {
  int32_t type = 0;
  int32_t number = 0;         // INTEGER
  uint32_t unsigned_number = 0;  // Counter, Gauge, TimeTicks
  OctetString *os = nullptr;  // OCTET STRING, IpAddress
  OID *oid = nullptr;         // OBJECT IDENTIFIER
  void *argument() {
    switch (type) {
      case INTEGER_TYPE: return &number;
      case COUNTER_TYPE: case GAUGE_TYPE: case TIME_TICKS_TYPE: return &unsigned_number;
      case OBJECT_ID_TYPE: return oid;
      default: return os;
    }
  }
  void release() {
    FreeOctetString(os);
    FreeOID(oid);
    os = nullptr;
    oid = nullptr;
  }
};

bool parse_uint32(const char *text, uint32_t *out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool parse_address(const char *text, unsigned char out[4]) {
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
      ++digits;
    }
    if (value > 255 || digits > 3) return false;
    out[i] = static_cast<unsigned char>(value);
    if (i < 3 && *p++ != '.') return false;
  }
  return *p == '\0';
}

// parse_value reads TYPE VALUE as snmpset takes them: i INTEGER, u Gauge,
// c Counter, t TimeTicks, a IpAddress, o OBJECT IDENTIFIER (a name or
// dotted), s OCTET STRING, x OCTET STRING in hex. Null, or why not.
std::string parse_value(const char *type, const char *text, Value *out) {
  switch (type[0]) {
    case 'i':
      out->type = INTEGER_TYPE;
      return parse_int32(text, &out->number) ? "" : "'" + std::string(text) + "' is not an INTEGER";
    case 'u': case 'c': case 't':
      out->type = type[0] == 'u' ? GAUGE_TYPE : type[0] == 'c' ? COUNTER_TYPE : TIME_TICKS_TYPE;
      return parse_uint32(text, &out->unsigned_number)
                 ? "" : "'" + std::string(text) + "' is not a number from 0 to 4294967295";
    case 'a': {
      out->type = IP_ADDRESS_TYPE;
      unsigned char address[4];
      if (!parse_address(text, address)) return "'" + std::string(text) + "' is not an IPv4 address";
      out->os = MakeOctetString(address, 4);
      return out->os != nullptr ? "" : "no memory";
    }
    case 'o':
      out->type = OBJECT_ID_TYPE;
      errno = 0;
      out->oid = MakeOIDFromDot(text);
      return out->oid != nullptr ? "" : "'" + std::string(text) + "' is not an object identifier";
    case 's':
      out->type = OCTET_STRING_TYPE;
      if (std::strlen(text) > OCTET_STRING_MAX_LENGTH) return "the string is longer than 8192 bytes";
      out->os = MakeOctetStringFromText(text);
      return out->os != nullptr ? "" : "no memory";
    case 'x': {
      out->type = OCTET_STRING_TYPE;
      std::vector<unsigned char> bytes;
      if (!parse_hex(text, &bytes)) return "'" + std::string(text) + "' is not hex";
      if (bytes.size() > OCTET_STRING_MAX_LENGTH) return "the string is longer than 8192 bytes";
      out->os = MakeOctetString(bytes.data(), static_cast<int32_t>(bytes.size()));
      return out->os != nullptr ? "" : "no memory";
    }
    default:
      return "unknown type '" + std::string(type) + "' (one of i u c t a o s x)";
  }
}

// check_syntax refuses a value whose type is not the object's syntax in
// the MIB description (objects named by identifier are not checked).
bool check_syntax(const Instance &target, int32_t type, int *status) {
  SnmpObjectInfo *info = Snmp_GetObjectInfo(target.name.c_str());
  if (info == nullptr) return true;
  const int syntax = info->attrA;
  std::free(info->name);
  FreeOID(info->oid);
  std::free(info);
  if (syntax == type) return true;
  *status = usage_error("set: " + target.name + " is " + syntax_name(syntax) + ", not " +
                        syntax_name(type));
  return false;
}

int set(int argc, char **argv) {
  if (argc != 4) return usage_error("set: wants NAME.INSTANCE TYPE VALUE");
  std::vector<Instance> asked(1);
  int status = kOk;
  if (!split_instance("set", argv[1], &asked[0], &status)) return status;
  if (std::strlen(argv[2]) != 1 || std::strchr("iuctaosx", argv[2][0]) == nullptr)
    return usage_error(std::string("set: unknown type '") + argv[2] + "' (one of i u c t a o s x)");
  if (!open_session("set", &status) || !check_name("set", asked[0].name, &status)) return status;
  Value value;
  const std::string why = parse_value(argv[2], argv[3], &value);
  if (!why.empty()) {
    value.release();
    return usage_error("set: " + why);
  }
  if (!check_syntax(asked[0], value.type, &status)) {
    value.release();
    return status;
  }
  Snmp_VarBind *list = nullptr;
  if (Snmp_MakeVarBindWithValue(&list, asked[0].name.c_str(), asked[0].instance, value.type,
                                value.argument()) != 0) {
    value.release();  // still ours: the binding was not made
    return failure("set: cannot make the request: " + std::string(snmp_strerror(snmp_errno)));
  }
  int32_t request_id = -1;
  SnmpPdu *response = nullptr;
  reset_attempts();
  if (Snmp_Set_Retry(list, SNMP_WAIT_FLAG, &request_id, &response) != 0 || response == nullptr) {
    status = failure("set: the agent did not answer");
  } else if (response->error_status != 0) {
    status = refused("set", response, asked);
  } else {
    print_bindings(response, &asked);
  }
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);  // releases the string or identifier taken over
  return status;
}

// --- walk ---

// next_request makes the one-binding GetNext list for oid: its arcs but the
// last as the name, the last as the instance.
bool next_request(const OID *oid, Snmp_VarBind **list) {
  if (oid->length < 2 || oid->oid_ptr[oid->length - 1] > INT32_MAX) return false;
  std::string head;
  for (int32_t i = 0; i + 1 < oid->length; ++i) {
    if (i != 0) head += '.';
    head += std::to_string(oid->oid_ptr[i]);
  }
  return Snmp_MakeVarBindWithNull(list, head.c_str(),
                                  static_cast<int32_t>(oid->oid_ptr[oid->length - 1])) == 0;
}

// follows: a after b in the identifiers' order.
bool follows(const OID *a, const OID *b) {
  for (int32_t i = 0; i < a->length && i < b->length; ++i) {
    if (a->oid_ptr[i] != b->oid_ptr[i]) return a->oid_ptr[i] > b->oid_ptr[i];
  }
  return a->length > b->length;
}

int walk(int argc, char **argv) {
  if (argc > 2) return usage_error("walk: at most one NAME");
  const std::string root_text = argc == 2 ? argv[1] : "1.3.6.1.2.1";
  int status = kOk;
  if (!open_session("walk", &status) || !check_name("walk", root_text, &status)) return status;
  OID *root = MakeOIDFromDot(root_text.c_str());
  OID *current = root != nullptr ? CloneOID(root) : nullptr;
  int found = 0;
  while (current != nullptr) {
    Snmp_VarBind *list = nullptr;
    if (!next_request(current, &list)) {
      status = failure("walk: cannot ask for what follows " + dotted(current));
      Snmp_FreeVarBindList(&list);
      break;
    }
    int32_t request_id = -1;
    SnmpPdu *response = nullptr;
    const int sent = Snmp_GetNext(list, SNMP_WAIT_FLAG, &request_id, &response);
    Snmp_FreeVarBindList(&list);
    const Snmp_VarBind *vb = response != nullptr ? response->vb_list : nullptr;
    bool more = false;
    if (sent != 0 || response == nullptr) {
      status = failure("walk: the agent did not answer: " + std::string(snmp_strerror(snmp_errno)));
    } else if (response->error_status == 2) {
      // noSuchName: nothing follows in the agent's whole tree.
    } else if (response->error_status != 0) {
      status = failure("walk: the agent answered " + status_name(response->error_status));
    } else if (vb == nullptr) {
      status = failure("walk: the agent answered without a binding");
    } else if (!has_prefix(vb->oid, root->oid_ptr, root->length)) {
      // past the end of the subtree
    } else if (!follows(vb->oid, current)) {
      status = failure("walk: the agent answered " + dotted(vb->oid) + ", which does not follow " +
                       dotted(current));
    } else {
      std::printf("%s = %s\n", name_of(vb->oid).c_str(), value_of(vb->value).c_str());
      ++found;
      FreeOID(current);
      current = CloneOID(vb->oid);
      more = current != nullptr;
    }
    Snmp_FreeSnmpPdu(response);
    if (!more) break;
  }
  if (status == kOk && found == 0) status = failure("walk: the agent has nothing under " + root_text);
  FreeOID(current);
  FreeOID(root);
  return status;
}

// --- info, domain, proc, probe ---

int info(int argc, char **argv) {
  if (argc != 2) return usage_error("info: wants one NAME");
  int status = kOk;
  if (!open_session("info", &status)) return status;
  SnmpObjectInfo *object = Snmp_GetObjectInfo(argv[1]);
  if (object == nullptr) {
    return snmp_errno == SNMP_ERR_NO_SUCH_OBJECT
               ? usage_error(std::string("info: unknown object '") + argv[1] + "'")
               : failure("info: " + std::string(snmp_strerror(snmp_errno)));
  }
  std::printf("%s\n  oid:    %s\n  syntax: %s\n  access: %s\n", object->name,
              dotted(object->oid).c_str(), syntax_name(object->attrA), access_name(object->attrB));
  std::free(object->name);
  FreeOID(object->oid);
  std::free(object);
  return kOk;
}

int domain(int argc, char **argv) {
  if (argc != 2) return usage_error("domain: wants one domain NAME");
  if (std::strlen(argv[1]) >= 1024) return usage_error("domain: the name is longer than 1023 bytes");
  int status = kOk;
  if (!open_session("domain", &status)) return status;
  int32_t count = 0;
  reset_attempts();
  if (get_mib_int(STconfNumDomain, 0, &count) != 1)
    return failure("domain: cannot read the number of domains (confNumDomain.0)");
  const int32_t row = get_domain_inst(argv[1], count);
  if (row < 0) return failure(std::string("domain: no row for '") + argv[1] + "'");
  std::printf("domain %s: instance %d\n", argv[1], row);
  return kOk;
}

int proc(int argc, char **argv) {
  if (argc != 2) return usage_error("proc: wants one processor number");
  int32_t processor = -1;
  if (!parse_int32(argv[1], &processor) || processor < 0 || processor > 63)
    return usage_error(std::string("proc: '") + argv[1] + "' is not a processor number (0 to 63)");
  int status = kOk;
  if (!open_session("proc", &status)) return status;
  reset_attempts();
  const int32_t row = get_proc_inst(processor, 1);
  if (row < 0) return failure("proc: no row for processor " + std::to_string(processor));
  std::printf("processor %d: instance %d\n", processor, row);
  return kOk;
}

int probe(int argc, char **) {
  if (argc != 1) return usage_error("probe: takes no arguments");
  if (g_community != nullptr) setenv("VESK_PROBE_COMMUNITY", g_community, 1);
  if (Snmp_ProbeOrvMib() != 0) return failure("probe: the agent does not answer");
  std::printf("the agent answers\n");
  return kOk;
}

// --- traps ---

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void print_trap(const SnmpPdu *trap) {
  std::printf("trap: %s (%d), specific %d\n", generic_name(trap->generic_trap), trap->generic_trap,
              trap->specific_trap);
  for (const Snmp_VarBind *vb = trap->vb_list; vb != nullptr; vb = vb->next)
    std::printf("  %s = %s\n", name_of(vb->oid).c_str(), value_of(vb->value).c_str());
  std::fflush(stdout);
}

int traps(int argc, char **argv) {
  int32_t count = -1, seconds = -1;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    int32_t *target = flag == "-n" ? &count : flag == "-t" ? &seconds : nullptr;
    if (target == nullptr) return usage_error("traps: unknown option " + flag);
    if (i + 1 >= argc) return usage_error("traps: option " + flag + " needs a value");
    if (!parse_int32(argv[i + 1], target) || *target < 1)
      return usage_error("traps: " + flag + " wants a number of at least 1, not '" +
                         argv[i + 1] + "'");
  }
  int status = kOk;
  for (const char *variable : {"ORVETC", "TARQ_HOSTNAME"}) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
      return failure(std::string("traps: ") + variable + " is not set");
  }
  const char *community = g_community;
  if (community == nullptr) community = std::getenv("VESK_COMMUNITY");
  if (community == nullptr || *community == '\0') community = VESK_DEFAULT_COMMUNITY;
  std::string cluster = community;
  SnmpConfig config = {nullptr, cluster.data(), nullptr, nullptr, 0, 0};
  int32_t descriptors[2] = {-1, -1};
  if (Snmp_Open(&config, descriptors) != 0)
    return failure("traps: cannot open the session: " + std::string(snmp_strerror(snmp_errno)));
  const int32_t trap_fd = descriptors[1];
  std::printf("waiting for traps\n");
  std::fflush(stdout);
  const int64_t deadline = seconds > 0 ? now_ms() + int64_t{seconds} * 1000 : -1;
  int received = 0;
  while (status == kOk && (count < 0 || received < count)) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      wait = static_cast<int>(left);
    }
    pollfd channel = {trap_fd, POLLIN, 0};
    const int ready = poll(&channel, 1, wait);
    if (ready < 0 && errno == EINTR) continue;  // the session's input signal
    if (ready < 0) status = failure("traps: " + std::string(std::strerror(errno)));
    if (ready <= 0) continue;
    SnmpPdu *trap = nullptr;
    if (Snmp_Receive(trap_fd, &trap) == 0 && trap != nullptr) {
      print_trap(trap);
      ++received;
    } else if (snmp_errno == SNMP_ERR_NO_RESPONSE) {
      status = failure("traps: the trap sink closed the channel");
    }
    Snmp_FreeSnmpPdu(trap);
  }
  Snmp_Close();
  if (status == kOk && count > 0 && received < count)
    status = failure("traps: " + std::to_string(received) + " of " + std::to_string(count) +
                     " traps in " + std::to_string(seconds) + " s");
  return status;
}

// --- failover ---

int failover(int argc, char **argv) {
  int32_t code = 0;
  if (argc != 2 || !parse_int32(argv[1], &code))
    return usage_error("failover: wants one CODE, a signed 32-bit number");
  const int result = fo_send_trap(code);
  if (result == -1) return failure("failover: the agent's door cannot be reached");
  if (result != 0)
    return failure("failover: the agent refused code " + std::to_string(code) + ": status " +
                   std::to_string(result));
  std::printf("failover code %d sent\n", code);
  return kOk;
}

}  // namespace

void watch_event(int level, const char *module, const char *text) {
  const std::string line = retry_notice(&g_attempts, level, module, text);
  if (!line.empty()) std::fprintf(stderr, "vesk: %s\n", line.c_str());
}

const std::vector<Command> kSessionCommands = {
    {"get", "NAME.INSTANCE...", "read object instances (sysDescr.0 platformAmbientTemp.0)", get},
    {"set", "NAME.INSTANCE TYPE VALUE",
     "write one object instance; TYPE is i u c t a o s or x, as for snmpset", set},
    {"walk", "[NAME]", "read every instance under NAME (default 1.3.6.1.2.1) with GetNext", walk},
    {"info", "NAME", "an object's identifier, syntax and access in the MIB description", info},
    {"domain", "NAME", "the instance of the domain table's row for domain NAME", domain},
    {"proc", "N", "the instance of the processor table's row for processor N", proc},
    {"probe", "", "ask the agent once whether it answers", probe},
    {"traps", "[-n COUNT] [-t SECONDS]", "print the traps that arrive, as they arrive", traps},
    {"failover", "CODE", "hand a failover code to the agent through its door", failover},
};

}  // namespace vesk_tool
