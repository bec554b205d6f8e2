// The platform helpers (module orv_snmp): the session to the agent with a
// remembered community, Get and Set with retries and reconnection, typed
// accessors of one object instance, and the domain and processor lookups.

#include <cstdint>
#include <cstring>

#include "internal/diag.h"
#include "internal/lock.h"
#include "orv.h"
#include "orv_snmp_internal.h"
#include "veskmon/helpers.h"
#include "veskmon/names.h"
#include "veskmon/session.h"

namespace {

constexpr char kModule[] = "orv_snmp";

// --- Process-wide state ---

// The community setting: VESK_COMMUNITY (or the default) until a caller
// gives another; always terminated, at most VESK_COMMUNITY_MAX characters.
struct Community {
  char text[VESK_COMMUNITY_MAX + 1];
  bool read;
};
Community g_community{};

// The processor count, once read as non-zero; never refreshed.
std::int32_t g_processor_count = 0;

char *community() {
  if (!g_community.read) {
    vesk::orv_snmp::setting_text("VESK_COMMUNITY", VESK_DEFAULT_COMMUNITY, g_community.text,
                                 sizeof g_community.text);
    g_community.read = true;
  }
  return g_community.text;
}

void remember_community(const char *given) {
  char *text = community();
  if (given == text) return;
  const std::size_t n = strnlen(given, VESK_COMMUNITY_MAX);
  std::memmove(text, given, n);
  // The rest of the buffer, terminator included: a shorter community
  // leaves nothing of the one before.
  std::memset(text + n, 0, sizeof g_community.text - n);
}

// --- Retries ---

constexpr int kCycles = 3;
constexpr int kAttempts = 3;
constexpr int kRetryWaitMs = 30000;

using Request = int (*)(Snmp_VarBind *, int, int32_t *, SnmpPdu **);

// A retried request: the call, and what is logged after a failed attempt
// that will be retried and after the last failed attempt of a cycle.
struct Retried {
  Request request;
  const char *retrying;
  const char *failed;
};

constexpr Retried kGet{Snmp_Get, "SNMP Get failed; retrying . . .", "SNMP Get failed"};
constexpr Retried kSet{Snmp_Set, "SNMP Set failed; retrying . . .", "SNMP Set failed; "};

int with_retries(const Retried &how, Snmp_VarBind *list, int flags, int32_t *request_id,
                 SnmpPdu **response) {
  if (list == nullptr || request_id == nullptr || response == nullptr) return -1;
  if (fd == -1 && open_snmpd_connection(nullptr) == 0) {
    VESK_LOG(4, "Failed to open SNMP connection.");
    return -1;
  }
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (how.request(list, flags, request_id, response) >= 0) return 0;
      // An answer too long for the session's buffer (code 13; a waiting
      // request fails with it for nothing else) is as long at every try.
      if (Snmp_Errno() == SNMP_ERR_PARSE) {
        VESK_LOG(4, "%s", how.failed);
        return -1;
      }
      if (attempt < kAttempts) {
        VESK_LOG(4, "%s", how.retrying);
        vesk::mgr::Unlocked pausing;
        milliSleep(kRetryWaitMs);
      } else {
        VESK_LOG(4, "%s", how.failed);
      }
    }
    VESK_LOG(4, "Re-opening SNMP connection after failures.");
    close_snmpd_connection();
    if (open_snmpd_connection(nullptr) == 0) {
      VESK_LOG(4, "Failed to re-open SNMP connection.");
      return -1;
    }
  }
  return -1;
}

// --- Accessors ---

// Exchange holds what one accessor call made, and releases it on return.
struct Exchange {
  Snmp_VarBind *list = nullptr;
  SnmpPdu *response = nullptr;
  int32_t request_id = -1;

  Exchange() = default;
  Exchange(const Exchange &) = delete;
  Exchange &operator=(const Exchange &) = delete;
  ~Exchange() {
    if (list != nullptr) Snmp_FreeVarBindList(&list);
    Snmp_FreeSnmpPdu(response);
  }
};

// opened opens the session when none is open; false when that failed (the
// opening has logged why).
bool opened() { return fd != -1 || open_snmpd_connection(nullptr) != 0; }

// first_string is the first response binding's value when it is one of the
// types held as an OctetString (OCTET STRING, IpAddress, Opaque), else null.
const OctetString *first_string(const SnmpPdu *response) {
  if (response == nullptr || response->vb_list == nullptr) return nullptr;
  const ObjectSyntax *value = response->vb_list->value;
  if (value == nullptr) return nullptr;
  switch (value->type) {
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE:
      break;
    default:
      return nullptr;
  }
  const OctetString *os = value->os_value;
  return os != nullptr && os->length >= 0 && (os->length == 0 || os->octet_ptr != nullptr)
             ? os
             : nullptr;
}

// valid_instance refuses, with the one message for gets and sets, an
// instance no table has.
bool valid_instance(const char *verb, const char *object, int32_t instance) {
  if (instance >= 0) return true;
  VESK_LOG(3, "Request to %s an invalid MIB instance %s.%d", verb, object, instance);
  return false;
}

// exchange_one sends the one-binding list through request (Snmp_Get_Retry
// or Snmp_Set_Retry) and checks the response; name ("Snmp_Get" or
// "Snmp_Set") is the call the messages name, the rest of each message is
// the same for both.
int exchange_one(Exchange &x, Request request, const char *name, const char *object,
                 int32_t instance) {
  if (request(x.list, 1, &x.request_id, &x.response) != 0) {
    VESK_LOG(3, "Could not set up SNMP VarBind list for %s.%d", object, instance);
    return 0;
  }
  if (x.response == nullptr) {
    VESK_LOG(3, "%s(%s.%d) got NULL pdu packet", name, object, instance);
    return 0;
  }
  if (x.response->error_status != 0) {
    VESK_LOG(3, "%s(%s.%d) error; error status %ld", name, object, instance,
             static_cast<long>(x.response->error_status));
    return 0;
  }
  return 1;
}

constexpr int32_t kMaxProcessors = 64;
constexpr std::size_t kDomainNameSize = 1024;

}  // namespace

namespace vesk::orv_snmp::testing {

void forget_state() {
  g_community = Community{};
  g_processor_count = 0;
}

std::int32_t processor_count() { return g_processor_count; }

}  // namespace vesk::orv_snmp::testing

using vesk::orv_snmp::say;

extern "C" {

int open_snmpd_connection(const char *given) {
  vesk::mgr::SessionGuard guard;
  int32_t descriptors[2] = {-1, -1};
  if (given != nullptr) remember_community(given);
  SnmpConfig config{};
  config.MIBfname = nullptr;
  config.clusterName = community();
  config.host = nullptr;
  config.trap_fifo_path = nullptr;
  config.port = 0;
  config.timeOut = 30;
  if (Snmp_Open(&config, descriptors) != 0) {
    VESK_LOG(3, "Could not open connection to the 'snmpd' agent");
    fd = -1;
    return 0;
  }
  // A session opened here receives no traps.
  if (Snmp_Ioctl(SNMP_CLOSE_TRAP) != 0) {
    VESK_LOG(4, "Snmp_Ioctl(SNMP_CLOSE_TRAP) failed.");
    return 0;
  }
  return 1;
}

void close_snmpd_connection(void) {
  vesk::mgr::SessionGuard guard;
  if (fd != -1) Snmp_Close();
}

int Snmp_Get_Retry(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response) {
  vesk::mgr::SessionGuard guard;
  return with_retries(kGet, list, flags, request_id, response);
}

int Snmp_Set_Retry(Snmp_VarBind *list, int flags, int32_t *request_id, SnmpPdu **response) {
  vesk::mgr::SessionGuard guard;
  return with_retries(kSet, list, flags, request_id, response);
}

int get_mib_int(const char *object, int32_t instance, int32_t *value) {
  vesk::mgr::SessionGuard guard;
  if (object == nullptr || value == nullptr) return 0;
  if (!valid_instance("get", object, instance)) return 0;
  if (!opened()) return 0;
  Exchange x;
  if (Snmp_MakeVarBindWithNull(&x.list, object, instance) != 0) {
    VESK_LOG(3, "Could not set up SNMP varBind for %s.%d", object, instance);
    return 0;
  }
  if (exchange_one(x, Snmp_Get_Retry, "Snmp_Get", object, instance) == 0) return 0;
  if (x.response->vb_list == nullptr || x.response->vb_list->value == nullptr) {
    VESK_LOG(3, "Empty pdu packet gotten from MIB (object: %s.%d)", object, instance);
    return 0;
  }
  // The value's type is not examined: the integer member is what is read.
  *value = x.response->vb_list->value->sl_value;
  return 1;
}

int set_mib_int(const char *object, int32_t instance, int32_t value) {
  vesk::mgr::SessionGuard guard;
  if (object == nullptr) return 0;
  if (!valid_instance("set", object, instance)) return 0;
  if (!opened()) return 0;
  Exchange x;
  if (Snmp_MakeVarBindWithValue(&x.list, object, instance, INTEGER_TYPE, &value) != 0) {
    VESK_LOG(3, "Could not set up SNMP varBind for %s.%d", object, instance);
    return 0;
  }
  return exchange_one(x, Snmp_Set_Retry, "Snmp_Set", object, instance);
}

int set_mib_str(const char *object, int32_t instance, const char *text) {
  vesk::mgr::SessionGuard guard;
  if (object == nullptr || text == nullptr) return 0;
  if (!valid_instance("set", object, instance)) return 0;
  if (!opened()) return 0;
  const std::size_t n = std::strlen(text);
  // MakeOctetString refuses (and reports) a text above its limit; one whose
  // length does not even fit its argument is refused here.
  OctetString *os =
      n <= INT32_MAX
          ? MakeOctetString(reinterpret_cast<const unsigned char *>(text), static_cast<int32_t>(n))
          : nullptr;
  if (os == nullptr) {
    VESK_LOG(3, "Could not set up OctetString for value %s.", text);
    return 0;
  }
  Exchange x;
  // From here on the string is the list's, once the binding took it.
  if (Snmp_MakeVarBindWithValue(&x.list, object, instance, OCTET_STRING_TYPE, os) != 0) {
    VESK_LOG(3, "Could not set up SNMP varBind for %s.%d", object, instance);
    FreeOctetString(os);
    return 0;
  }
  return exchange_one(x, Snmp_Set_Retry, "Snmp_Set", object, instance);
}

int get_mib_str(const char *object, int32_t instance, char *buffer, int32_t *length) {
  vesk::mgr::SessionGuard guard;
  if (object == nullptr || buffer == nullptr || length == nullptr || *length <= 0) return 0;
  if (!valid_instance("get", object, instance)) return 0;
  if (!opened()) return 0;
  Exchange x;
  if (Snmp_MakeVarBindWithNull(&x.list, object, instance) != 0) {
    say("Unable to bind object %s.%d\n", object, instance);
    return 0;
  }
  if (Snmp_Get_Retry(x.list, 1, &x.request_id, &x.response) == -1) {
    say("Unable to get MIB object domainName.\n");
    VESK_LOG(4, "Unable to get MIB object domainName.");
    return 0;
  }
  // A value of another type than the string types is never read as one.
  const OctetString *os = first_string(x.response);
  if (os == nullptr) {
    say("Illegal SNMP PDU (NULL), for %s.%d\n", object, instance);
    return 0;
  }
  const int32_t n = os->length;
  if (n >= *length) {
    // The octets carry no NUL of their own: printed with their length.
    say("String \"%.*s\" is too big; have %d, need %d bytes", static_cast<int>(n),
        reinterpret_cast<const char *>(os->octet_ptr), *length, n);
    return 0;
  }
  if (n > 0) std::memcpy(buffer, os->octet_ptr, static_cast<std::size_t>(n));
  buffer[n] = '\0';
  *length = n;
  return 1;
}

int32_t get_domain_inst(const char *name, int32_t count) {
  vesk::mgr::SessionGuard guard;
  if (name == nullptr) return -1;
  const std::size_t wanted = std::strlen(name);
  char text[kDomainNameSize];
  for (int32_t i = 0; i < count; ++i) {
    std::memset(text, 0, sizeof text);
    int32_t length = sizeof text;
    if (get_mib_str(STdomainName, i, text, &length) != 0 &&
        static_cast<std::size_t>(length) == wanted && std::memcmp(text, name, wanted) == 0)
      return i;
  }
  say("Unable to locate domain name '%s' in MIB.\n", name);
  return -1;
}

int32_t get_proc_inst(int32_t processor, int32_t quiet) {
  vesk::mgr::SessionGuard guard;
  if (processor < 0 || processor >= kMaxProcessors) return -1;
  if (g_processor_count == 0 && get_mib_int(STconfNumProc, 0, &g_processor_count) == 0)
    return -1;
  if (g_processor_count <= 0 || g_processor_count > kMaxProcessors) return -1;
  int32_t answer = -1;
  for (int32_t i = 0; i < g_processor_count; ++i) {
    int32_t value = -1;
    if (get_mib_int(STprocStateGenNum, i, &value) == 0) return -1;
    if (value == processor) {
      answer = i;
      break;
    }
  }
  if (answer == -1 && quiet == 0) say("Unable to locate processor %d in MIB.\n", processor);
  return answer;
}

int open_and_verify_snmpd_connection(const char *given) {
  vesk::mgr::SessionGuard guard;
  if (open_snmpd_connection(given) == 0) return -1;
  int32_t value = 0;
  if (get_mib_int(STplatformAmbientTemp, 0, &value) == 0) {
    VESK_LOG(3, "Cannot read KELM information from snmpd.");
    say("Cannot read KELM information from snmpd.\nCheck log and try again.\n");
    return -1;
  }
  return 0;
}

}  // extern "C"
