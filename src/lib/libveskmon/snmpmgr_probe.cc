// Snmp_ProbeOrvMib: one read of platformAmbientTemp.0, without retries, in a
// use of the session of its own. It belongs to the session library's module
// snmpmgr, whose name its events carry.

#include <cstdint>

#include "internal/diag.h"
#include "orv_snmp_internal.h"
#include "veskmon/helpers.h"
#include "veskmon/names.h"
#include "veskmon/session.h"

namespace {

constexpr char kModule[] = "snmpmgr";

// Probe holds the probe's list and response and releases them on return.
struct Probe {
  Snmp_VarBind *list = nullptr;
  SnmpPdu *response = nullptr;

  Probe() = default;
  Probe(const Probe &) = delete;
  Probe &operator=(const Probe &) = delete;
  ~Probe() {
    Snmp_FreeSnmpPdu(response);
    if (list != nullptr) Snmp_FreeVarBindList(&list);
  }
};

// ask makes the one request and checks its answer: 0 or -1.
int ask(Probe &p, const char *object) {
  if (Snmp_MakeVarBindWithNull(&p.list, object, 0) != 0) {
    VESK_LOG(3, "Could not set up SNMP VarBind for %s.%d", object, 0);
    return -1;
  }
  int32_t request_id = -1;
  if (Snmp_Get(p.list, 1, &request_id, &p.response) != 0) {
    VESK_LOG(3, "Could not get SNMP VarBind list for %s.%d", object, 0);
    return -1;
  }
  if (p.response == nullptr) {
    VESK_LOG(3, "Snmp_Get(%s.%d) received NULL PDU packet", object, 0);
    return -1;
  }
  if (p.response->error_status != 0) {
    VESK_LOG(3, "Could not get %s.%d from MIB (SNMP_errno = %ld)  Is snmpd, vornd, and kelm OK?",
             object, 0, static_cast<long>(p.response->error_status));
    return -1;
  }
  if (p.response->vb_list == nullptr) {
    VESK_LOG(3, "PDU packet from MIB is empty (object: %s.%d)", object, 0);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int Snmp_ProbeOrvMib(void) {
  // The probe's community is a setting of its own (VESK_PROBE_COMMUNITY).
  char community[VESK_COMMUNITY_MAX + 1];
  vesk::orv_snmp::setting_text("VESK_PROBE_COMMUNITY", VESK_DEFAULT_COMMUNITY, community,
                               sizeof community);
  SnmpConfig config{};
  config.MIBfname = nullptr;
  config.clusterName = community;
  config.host = nullptr;
  config.trap_fifo_path = nullptr;
  config.port = 0;
  config.timeOut = 0;
  int32_t descriptors[2] = {-1, -1};
  if (Snmp_Open(&config, descriptors) != 0) {
    VESK_LOG(3, "Could not open connection to the SNMP agent");
    return -1;
  }
  int result;
  {
    Probe p;
    result = ask(p, STplatformAmbientTemp);
  }
  Snmp_Close();
  return result;
}
