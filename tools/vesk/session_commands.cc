// The commands that talk to the platform's agent through libveskmon: reads
// and writes of objects by name, a walk, an object's description, the row
// lookups, the probe, the traps the trap sink forwards and the failover
// call. Names are the MIB description's ("sysDescr", "platformAmbientTemp")
// or dotted decimal identifiers.
//
// Every request waits as the command line says (-t, -r; see request.h);
// every failure goes to standard error and names the agent.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "orv.h"
#include "output.h"
#include "request.h"
#include "retry_notice.h"
#include "veskmon.h"

namespace vesk_tool {

std::string g_community = VESK_DEFAULT_COMMUNITY;
bool g_community_given = false;

namespace {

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

// check_environment says what a session needs and is missing.
bool check_environment(const char *command, int *status) {
  for (const char *variable : {"ORVETC", "TARQ_HOSTNAME"}) {
    const char *value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
      *status = failure(std::string(command) + ": " + variable +
                        " is not set (see vesk-platform, or the platform's set-up)");
      return false;
    }
  }
  return true;
}

// open_session opens the helpers' session (trap channel closed), or says
// why not and returns false.
bool open_session(const char *command, int *status) {
  if (!check_environment(command, status)) return false;
  if (g_community.size() > VESK_COMMUNITY_MAX) {
    *status = usage_error(std::string(command) + ": community longer than " +
                          std::to_string(VESK_COMMUNITY_MAX) + " bytes");
    return false;
  }
  if (open_snmpd_connection(g_community.c_str()) == 1) return true;
  // The agent's port as the platform configuration gives it, when it does.
  const char *host = std::getenv("TARQ_HOSTNAME");
  const int port = get_platform_port(ORV_PORT_AGENT, host);
  *status = failure(std::string(command) + ": cannot open the session to the agent" +
                    (port > 0 ? " (port " + std::to_string(port) + ")"
                              : std::string(" (no agent port for ") + host + " in " +
                                    std::getenv("ORVETC") + "/platform.conf)") +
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
  // A dotted identifier may begin with a dot, as Net-SNMP's tools print it.
  const char *given = text;
  if (text[0] == '.' && text[1] >= '0' && text[1] <= '9') ++text;
  const char *dot = std::strrchr(text, '.');
  int32_t instance = -1;
  if (dot == nullptr || dot == text || !parse_int32(dot + 1, &instance) || instance < 0 ||
      dot[1] < '0' || dot[1] > '9') {
    *status = usage_error(std::string(command) + ": '" + given +
                          "' is not NAME.INSTANCE (such as sysDescr.0)");
    return false;
  }
  out->name.assign(text, static_cast<size_t>(dot - text));
  out->instance = instance;
  out->text = given;
  return true;
}

// The retry wrappers' attempts at the request under way.
RetryCount g_attempts;

// ask sends list as a request of type and waits for the answer: true with
// *response set (its error status still to be looked at), or false with
// the failure reported through *status.
bool ask(const char *command, int type, Snmp_VarBind *list, SnmpPdu **response, int *status) {
  *response = nullptr;
  const int32_t size = request_size(list, g_community);
  if (size > kMessageMax) {
    *status = usage_error(std::string(command) + ": the request would be " +
                          std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMessageMax) +
                          " of one message (ask for fewer objects at a time)");
    return false;
  }
  g_attempts = RetryCount{};
  int32_t answer_size = 0;
  switch (exchange(command, type, list, response, &answer_size)) {
    case Outcome::kAnswered:
      return true;
    case Outcome::kTimedOut:
      *status = failure(std::string(command) + ": " + timed_out_message());
      return false;
    case Outcome::kTooBig:
      *status = failure(std::string(command) + ": the answer from " + agent_address() +
                        (answer_size > 0 ? " is " + std::to_string(answer_size) + " bytes,"
                                         : " is") +
                        " larger than the " + std::to_string(kMessageMax) +
                        " bytes of a message (ask for fewer objects at a time)");
      return false;
    case Outcome::kFailed:
    default:
      *status = failure(std::string(command) + ": cannot send the request to " + agent_address() +
                        ": " + snmp_strerror(snmp_errno));
      return false;
  }
}

// refused reports a response's error status, naming the binding it points at
// (the status as snmpget's and snmpset's when the agent refused a request).
int refused(const char *command, const SnmpPdu *response, const std::vector<Instance> &asked) {
  std::string message = std::string(command) + ": the agent answered " +
                        status_name(response->error_status);
  const int32_t index = response->error_index;
  if (index >= 1 && static_cast<size_t>(index) <= asked.size())
    message += " for " + asked[static_cast<size_t>(index) - 1].text;
  // SNMPv1 has no error of its own for a write to what cannot be written.
  if (std::strcmp(command, "set") == 0 && response->error_status == 2)
    message += " (no such instance, or not writable)";
  failure(message);
  return kRefused;
}

// make_list makes the request's bindings of names (NULL values).
bool make_list(const char *command, const std::vector<Instance> &names, Snmp_VarBind **list,
               int *status) {
  for (const Instance &a : names) {
    if (Snmp_MakeVarBindWithNull(list, a.name.c_str(), a.instance) != 0) {
      Snmp_FreeVarBindList(list);
      *status = failure(std::string(command) + ": cannot make the request: " +
                        snmp_strerror(snmp_errno));
      return false;
    }
  }
  return true;
}

void print_response(const SnmpPdu *response) {
  for (const Snmp_VarBind *vb = response->vb_list; vb != nullptr; vb = vb->next)
    print_binding(vb->oid, vb->value);
  end_bindings();
}

// --- get, set ---

// get sends the names; when the agent refuses one (noSuchName), it names
// it and asks again for the others, as snmpget does under SNMPv1, and
// prints what it then has.
int get(int argc, char **argv) {
  if (argc < 2) return usage_error("get: no NAME.INSTANCE given");
  std::vector<Instance> asked(static_cast<size_t>(argc - 1));
  int status = kOk;
  for (int i = 1; i < argc; ++i) {
    if (!split_instance("get", argv[i], &asked[static_cast<size_t>(i - 1)], &status)) return status;
  }
  if (!open_session("get", &status)) return status;
  for (const Instance &a : asked) {
    if (!check_name("get", a.name, &status)) return status;
  }
  int result = kOk;
  while (!asked.empty()) {
    Snmp_VarBind *list = nullptr;
    if (!make_list("get", asked, &list, &status)) return status;
    SnmpPdu *response = nullptr;
    const bool answered = ask("get", GET_REQUEST_TYPE, list, &response, &status);
    Snmp_FreeVarBindList(&list);
    if (!answered) return status;
    const int32_t index = response->error_index;
    if (response->error_status == 0) {
      print_response(response);
      Snmp_FreeSnmpPdu(response);
      return result;
    }
    result = refused("get", response, asked);
    const bool one_named = response->error_status == 2 && index >= 1 &&
                           static_cast<size_t>(index) <= asked.size();
    Snmp_FreeSnmpPdu(response);
    if (!one_named) break;
    asked.erase(asked.begin() + (index - 1));
  }
  return result;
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
  SnmpPdu *response = nullptr;
  if (ask("set", SET_REQUEST_TYPE, list, &response, &status)) {
    if (response->error_status != 0) {
      status = refused("set", response, asked);
    } else {
      print_response(response);
    }
  }
  Snmp_FreeSnmpPdu(response);
  Snmp_FreeVarBindList(&list);  // releases the string or identifier taken over
  return status;
}

// --- walk ---

// next_request makes the one-binding GetNext list for oid: its arcs but the
// last as the name, the last as the instance. An identifier of one arc asks
// for what follows its arc 0 (nothing is served under iso.0).
bool next_request(const OID *oid, Snmp_VarBind **list) {
  if (oid->length < 1) return false;
  if (oid->length == 1)
    return Snmp_MakeVarBindWithNull(list, std::to_string(oid->oid_ptr[0]).c_str(), 0) == 0;
  if (oid->oid_ptr[oid->length - 1] > INT32_MAX) return false;
  std::string head;
  for (int32_t i = 0; i + 1 < oid->length; ++i) {
    if (i != 0) head += '.';
    head += std::to_string(oid->oid_ptr[i]);
  }
  return Snmp_MakeVarBindWithNull(list, head.c_str(),
                                  static_cast<int32_t>(oid->oid_ptr[oid->length - 1])) == 0;
}

bool has_prefix(const OID *oid, const OID *root) {
  if (oid->length < root->length) return false;
  for (int32_t i = 0; i < root->length; ++i) {
    if (oid->oid_ptr[i] != root->oid_ptr[i]) return false;
  }
  return true;
}

// follows: a after b in the identifiers' order.
bool follows(const OID *a, const OID *b) {
  for (int32_t i = 0; i < a->length && i < b->length; ++i) {
    if (a->oid_ptr[i] != b->oid_ptr[i]) return a->oid_ptr[i] > b->oid_ptr[i];
  }
  return a->length > b->length;
}

// get_leaf is the walk of an instance: a Get of the root itself, as
// snmpwalk does when nothing lies under it. 1 when printed, 0 when the
// agent has no such instance, -1 after a failure reported through *status.
int get_leaf(const OID *root, int *status) {
  if (root->length < 2 || root->oid_ptr[root->length - 1] > INT32_MAX) return 0;
  Snmp_VarBind *list = nullptr;
  if (!next_request(root, &list)) {
    Snmp_FreeVarBindList(&list);
    return 0;
  }
  SnmpPdu *response = nullptr;
  const bool answered = ask("walk", GET_REQUEST_TYPE, list, &response, status);
  Snmp_FreeVarBindList(&list);
  if (!answered) return -1;
  const int found = response->error_status == 0 && response->vb_list != nullptr ? 1 : 0;
  if (found) print_response(response);
  Snmp_FreeSnmpPdu(response);
  return found;
}

int walk(int argc, char **argv) {
  if (argc > 2) return usage_error("walk: at most one NAME");
  const std::string root_text = argc == 2 ? argv[1] : "1.3.6.1.2.1";
  int status = kOk;
  if (!open_session("walk", &status)) return status;
  OID *root = resolve_subtree(root_text.c_str());
  if (root == nullptr)
    return usage_error(std::string("walk: ") +
                       (errno == ENOENT ? "unknown object '" : "bad object name '") + root_text +
                       "'");
  OID *current = CloneOID(root);
  int found = 0;
  while (current != nullptr) {
    Snmp_VarBind *list = nullptr;
    if (!next_request(current, &list)) {
      status = failure("walk: cannot ask for what follows " + dotted(current));
      Snmp_FreeVarBindList(&list);
      break;
    }
    SnmpPdu *response = nullptr;
    const bool answered = ask("walk", GET_NEXT_REQUEST_TYPE, list, &response, &status);
    Snmp_FreeVarBindList(&list);
    if (!answered) break;
    const Snmp_VarBind *vb = response->vb_list;
    bool more = false;
    if (response->error_status == 2) {
      // noSuchName: nothing follows in the agent's whole tree.
    } else if (response->error_status != 0) {
      status = failure("walk: the agent answered " + status_name(response->error_status));
    } else if (vb == nullptr) {
      status = failure("walk: the agent answered without a binding");
    } else if (!has_prefix(vb->oid, root)) {
      // past the end of the subtree
    } else if (!follows(vb->oid, current)) {
      status = failure("walk: the agent answered " + dotted(vb->oid) + ", which does not follow " +
                       dotted(current));
    } else {
      print_binding(vb->oid, vb->value);
      ++found;
      FreeOID(current);
      current = CloneOID(vb->oid);
      more = current != nullptr;
    }
    Snmp_FreeSnmpPdu(response);
    if (!more) break;
  }
  FreeOID(current);
  if (status == kOk && found == 0) {
    const int leaf = get_leaf(root, &status);
    if (leaf == 0) status = failure("walk: the agent has nothing under " + root_text);
  }
  end_bindings();
  FreeOID(root);
  return status;
}

// --- info, domain, proc, probe ---

void release_info(SnmpObjectInfo *object) {
  std::free(object->name);
  FreeOID(object->oid);
  std::free(object);
}

// info describes an object named by name, by name and instance
// ("sysDescr.0"), or by a dotted identifier of it or of one of its
// instances (the reverse look-up).
int info(int argc, char **argv) {
  if (argc != 2) return usage_error("info: wants one NAME");
  int status = kOk;
  if (!open_session("info", &status)) return status;
  const std::string text = argv[1];
  // A dotted identifier may begin with a dot, as Net-SNMP's tools print it.
  std::string name = text.size() > 1 && text[0] == '.' && text[1] >= '0' && text[1] <= '9'
                         ? text.substr(1)
                         : text;
  const std::string bare = name;
  std::string instance;  // the arcs after the object's, dotted
  SnmpObjectInfo *object = Snmp_GetObjectInfo(name.c_str());
  if (object == nullptr) {
    errno = 0;
    OID *oid = MakeOIDFromDot(bare.c_str());
    const bool unknown = oid == nullptr && errno == ENOENT;
    const NamedObject *named = oid != nullptr ? object_for(oid) : nullptr;
    if (named != nullptr) {
      name = named->name;
      for (int32_t i = named->length; i < oid->length; ++i)
        instance += (instance.empty() ? "" : ".") + std::to_string(oid->oid_ptr[i]);
      object = Snmp_GetObjectInfo(name.c_str());
    }
    const bool numeric = oid != nullptr;
    FreeOID(oid);
    if (object == nullptr) {
      if (!numeric && !unknown) return usage_error("info: bad object name '" + text + "'");
      return usage_error(std::string(numeric ? "info: no object has the identifier '"
                                             : "info: unknown object '") +
                         text + "'");
    }
  }
  std::printf("%s\n  oid:    %s\n  syntax: %s\n  access: %s\n", object->name,
              dotted(object->oid).c_str(), syntax_name(object->attrA), access_name(object->attrB));
  if (!instance.empty()) std::printf("  instance: %s\n", instance.c_str());
  release_info(object);
  return kOk;
}

// read_value reads object.instance and hands its value to take when it is
// of the type: 1, 0 when the agent has no such instance (or not of that
// type), -1 after a failure reported.
template <typename Take>
int read_value(const char *command, const char *object, int32_t instance, int type, int *status,
               Take take) {
  Snmp_VarBind *list = nullptr;
  if (!make_list(command, {Instance{object, instance, ""}}, &list, status)) return -1;
  SnmpPdu *response = nullptr;
  const bool answered = ask(command, GET_REQUEST_TYPE, list, &response, status);
  Snmp_FreeVarBindList(&list);
  if (!answered) return -1;
  const Snmp_VarBind *vb = response->vb_list;
  int result = 0;
  if (response->error_status == 0 && vb != nullptr && vb->value->type == type) {
    take(*vb->value);
    result = 1;
  }
  Snmp_FreeSnmpPdu(response);
  return result;
}

// read_int reads the INTEGER object.instance, as read_value.
int read_int(const char *command, const char *object, int32_t instance, int32_t *value,
             int *status) {
  return read_value(command, object, instance, INTEGER_TYPE, status,
                    [value](const ObjectSyntax &v) { *value = v.sl_value; });
}

// read_text reads the OCTET STRING object.instance, as read_value.
int read_text(const char *command, const char *object, int32_t instance, std::string *text,
              int *status) {
  return read_value(command, object, instance, OCTET_STRING_TYPE, status,
                    [text](const ObjectSyntax &v) {
                      text->assign(reinterpret_cast<const char *>(v.os_value->octet_ptr),
                                   static_cast<size_t>(v.os_value->length));
                    });
}

// Quiet keeps standard output for the command's own lines while a helper
// that prints its operator texts there runs.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~Quiet() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  Quiet(const Quiet &) = delete;
  Quiet &operator=(const Quiet &) = delete;

 private:
  int saved_ = -1;
};

int domain(int argc, char **argv) {
  if (argc != 2) return usage_error("domain: wants one domain NAME");
  if (std::strlen(argv[1]) >= 1024) return usage_error("domain: the name is longer than 1023 bytes");
  int status = kOk;
  if (!open_session("domain", &status)) return status;
  int32_t count = 0;
  int32_t row = -1;
  if (g_timing.platform_retries) {
    g_attempts = RetryCount{};
    if (get_mib_int(STconfNumDomain, 0, &count) != 1)
      return failure("domain: cannot read the number of domains (confNumDomain.0) from " +
                     agent_address());
    Quiet quiet;
    row = get_domain_inst(argv[1], count);
  } else {
    const int got = read_int("domain", STconfNumDomain, 0, &count, &status);
    if (got < 0) return status;
    if (got == 0)
      return failure("domain: cannot read the number of domains (confNumDomain.0) from " +
                     agent_address());
    for (int32_t i = 0; i < count && row < 0; ++i) {
      std::string name;
      const int read = read_text("domain", STdomainName, i, &name, &status);
      if (read < 0) return status;
      if (read == 1 && name == argv[1]) row = i;
    }
  }
  if (row < 0) return failure(std::string("domain: no row for '") + argv[1] + "'");
  std::printf("domain %s: instance %d\n", argv[1], row);
  return kOk;
}

constexpr int32_t kMaxProcessors = 64;

int proc(int argc, char **argv) {
  if (argc != 2) return usage_error("proc: wants one processor number");
  int32_t processor = -1;
  if (!parse_int32(argv[1], &processor) || processor < 0 || processor >= kMaxProcessors)
    return usage_error(std::string("proc: '") + argv[1] + "' is not a processor number (0 to 63)");
  int status = kOk;
  if (!open_session("proc", &status)) return status;
  int32_t row = -1;
  if (g_timing.platform_retries) {
    g_attempts = RetryCount{};
    row = get_proc_inst(processor, 1);
  } else {
    int32_t count = 0;
    const int got = read_int("proc", STconfNumProc, 0, &count, &status);
    if (got < 0) return status;
    if (got == 0 || count <= 0 || count > kMaxProcessors)
      return failure("proc: cannot read the number of processors (confNumProc.0) from " +
                     agent_address());
    for (int32_t i = 0; i < count && row < 0; ++i) {
      int32_t number = -1;
      const int read = read_int("proc", STprocStateGenNum, i, &number, &status);
      if (read < 0) return status;
      if (read == 0)
        return failure("proc: cannot read procStateGenNum." + std::to_string(i) + " from " +
                       agent_address());
      if (number == processor) row = i;
    }
  }
  if (row < 0) return failure("proc: no row for processor " + std::to_string(processor));
  std::printf("processor %d: instance %d\n", processor, row);
  return kOk;
}

// probe reads platformAmbientTemp.0 once, with the probe's community
// (VESK_PROBE_COMMUNITY) unless -c gives one; with --platform-retries
// through the library's probe, in a session of its own.
int probe(int argc, char **) {
  if (argc != 1) return usage_error("probe: takes no arguments");
  int status = kOk;
  if (!check_environment("probe", &status)) return status;
  const char *probe_community = std::getenv("VESK_PROBE_COMMUNITY");
  if (!g_community_given && probe_community != nullptr && *probe_community != '\0')
    g_community = probe_community;
  if (g_timing.platform_retries) {
    setenv("VESK_PROBE_COMMUNITY", g_community.c_str(), 1);
    if (Snmp_ProbeOrvMib() != 0) return failure("probe: the agent does not answer");
    std::printf("the agent answers\n");
    return kOk;
  }
  if (!open_session("probe", &status)) return status;
  int32_t value = 0;
  const int got = read_int("probe", STplatformAmbientTemp, 0, &value, &status);
  if (got < 0) return status;
  if (got == 0) return failure("probe: the agent at " + agent_address() +
                               " answered, but not with platformAmbientTemp.0");
  std::printf("the agent answers\n");
  return kOk;
}

// --- traps ---

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool g_show_community = false;

// The trap channel's records: the sender's IPv4 address and UDP port (in
// network order), the message's length (4 bytes, host order) and the
// message.
constexpr size_t kRecordHeader = 10;
constexpr int32_t kLargestRecord = 65536;

// uptime_of: a trap's time stamp as a duration, "[D day(s), ]H:MM:SS.hh".
std::string uptime_of(uint32_t ticks) {
  const uint32_t seconds = ticks / 100, days = seconds / 86400;
  char text[64];
  char *p = text;
  if (days != 0) p += std::snprintf(p, 24, "%u day%s, ", days, days == 1 ? "" : "s");
  std::snprintf(p, 32, "%u:%02u:%02u.%02u", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60,
                ticks % 100);
  return text;
}

std::string received_at(const timespec &when, bool iso) {
  tm local{};
  localtime_r(&when.tv_sec, &local);
  char text[64];
  std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%S%z" : "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string octets(const OctetString *os) {
  return std::string(reinterpret_cast<const char *>(os->octet_ptr), static_cast<size_t>(os->length));
}

// print_trap prints one trap as it came: when, from where, its fields and
// bindings; with --json as one JSON object on one line.
void print_trap(const timespec &when, const std::string &sender, const Authentication *auth,
                const Pdu *pdu) {
  const std::string address = address_of(pdu->agent_addr);
  if (g_format.json) {
    std::string line = "{\"received\": " + json_string(received_at(when, true)) +
                       ", \"from\": " + json_string(sender);
    if (g_show_community) line += ", \"community\": " + json_string(octets(auth->community));
    line += ", \"enterprise\": " + json_string(dotted(pdu->enterprise)) +
            ", \"agent_address\": " + json_string(address) +
            ", \"generic\": " + std::to_string(pdu->generic_trap) +
            ", \"specific\": " + std::to_string(pdu->specific_trap) +
            ", \"uptime\": " + std::to_string(pdu->time_ticks) + ", \"bindings\": [";
    for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next)
      line += (vb == pdu->vb_list ? "" : ", ") + json_binding(vb->name, &vb->value);
    std::printf("%s]}\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("%s %s\n", received_at(when, false).c_str(), sender.c_str());
  if (g_show_community)
    std::printf("  community: %s\n", is_text(auth->community)
                                         ? ("\"" + octets(auth->community) + "\"").c_str()
                                         : hex_of(auth->community).c_str());
  std::printf("  enterprise: %s\n", name_of(pdu->enterprise).c_str());
  std::printf("  agent address: %s\n", address.c_str());
  std::printf("  trap: %s (%d), specific %d\n", generic_name(pdu->generic_trap), pdu->generic_trap,
              pdu->specific_trap);
  std::printf("  uptime: %s\n", uptime_of(pdu->time_ticks).c_str());
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next) {
    std::printf("  ");
    print_binding(vb->name, &vb->value);
  }
  std::fflush(stdout);
}

// take_records prints each whole record at the start of pending and
// removes it; false when a record is malformed (the stream is then out of
// step).
bool take_records(std::vector<unsigned char> *pending, int *received, int count) {
  size_t at = 0;
  bool ok = true;
  while (pending->size() - at >= kRecordHeader && (count < 0 || *received < count)) {
    const unsigned char *record = pending->data() + at;
    int32_t length = 0;
    std::memcpy(&length, record + 6, sizeof length);
    if (length <= 0 || length > kLargestRecord) {
      ok = false;
      break;
    }
    if (pending->size() - at - kRecordHeader < static_cast<size_t>(length)) break;
    in_addr from{};
    uint16_t port = 0;
    std::memcpy(&from.s_addr, record, 4);
    std::memcpy(&port, record + 4, 2);
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from, host, sizeof host);
    const std::string sender = std::string(host) + ":" + std::to_string(ntohs(port));
    timespec when{};
    clock_gettime(CLOCK_REALTIME, &when);
    int32_t error_code = 0;
    Authentication *auth = ParseAuthentication(record + kRecordHeader, length, &error_code);
    Pdu *pdu = auth != nullptr ? ParsePdu(auth) : nullptr;
    if (pdu != nullptr && pdu->type == TRAP_TYPE) {
      print_trap(when, sender, auth, pdu);
      ++*received;
    }
    FreePdu(pdu);
    FreeAuthentication(auth);
    at += kRecordHeader + static_cast<size_t>(length);
  }
  pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(at));
  return ok;
}

int traps(int argc, char **argv) {
  int32_t count = -1, seconds = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-C") {
      g_show_community = true;
      continue;
    }
    int32_t *target = flag == "-n" ? &count : flag == "-t" ? &seconds : nullptr;
    if (target == nullptr) return usage_error("traps: unknown option " + flag);
    if (i + 1 >= argc) return usage_error("traps: option " + flag + " needs a value");
    if (!parse_int32(argv[i + 1], target) || *target < 1)
      return usage_error("traps: " + flag + " wants a number of at least 1, not '" +
                         argv[i + 1] + "'");
    ++i;
  }
  int status = kOk;
  if (!check_environment("traps", &status)) return status;
  std::string cluster = g_community;
  SnmpConfig config = {nullptr, cluster.data(), nullptr, nullptr, 0, 0};
  int32_t descriptors[2] = {-1, -1};
  if (Snmp_Open(&config, descriptors) != 0)
    return failure("traps: cannot open the session: " + std::string(snmp_strerror(snmp_errno)));
  const int32_t trap_fd = descriptors[1];
  if (trap_fd < 0) {
    Snmp_Close();
    return failure("traps: cannot reach the trap sink");
  }
  // With --json standard output carries the traps alone: the notice that
  // the channel is open goes to standard error.
  std::fprintf(g_format.json ? stderr : stdout, "waiting for traps\n");
  std::fflush(stdout);
  const int64_t deadline = seconds > 0 ? now_ms() + int64_t{seconds} * 1000 : -1;
  int received = 0;
  std::vector<unsigned char> pending;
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
    unsigned char buffer[16384];
    const ssize_t got = read(trap_fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      status = failure("traps: the trap sink closed the channel");
      break;
    }
    pending.insert(pending.end(), buffer, buffer + got);
    if (!take_records(&pending, &received, count))
      status = failure("traps: the trap sink sent a malformed record");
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
  const char *door = std::getenv("VESK_DOOR_PATH");
  const std::string path = door != nullptr && *door != '\0' ? door : VESK_DOOR_DEFAULT_PATH;
  const int result = fo_send_trap(code);
  if (result == -1) return failure("failover: the agent's door " + path + " cannot be reached");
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
    {"walk", "[NAME]",
     "read every instance under NAME (a group such as system, an object, or an identifier; "
     "default 1.3.6.1.2.1) with GetNext",
     walk},
    {"info", "NAME", "an object's identifier, syntax and access (NAME, NAME.INSTANCE or an identifier)",
     info},
    {"domain", "NAME", "the instance of the domain table's row for domain NAME", domain},
    {"proc", "N", "the instance of the processor table's row for processor N", proc},
    {"probe", "", "ask the agent once whether it answers", probe},
    {"traps", "[-n COUNT] [-t SECONDS] [-C]",
     "print the traps that arrive, as they arrive (-C: with their community)", traps},
    {"failover", "CODE", "hand a failover code to the agent through its door", failover},
};

}  // namespace vesk_tool
