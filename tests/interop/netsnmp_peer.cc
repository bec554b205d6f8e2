/*
 * Converts between the neutral Message and Net-SNMP's own PDU record, so that the library does all
 * the decoding and encoding. Parse has snmp_parse fill a PDU and copies its fields out; Build
 * fills a PDU and has snmp_build serialise it. Both go through InitOnce first and use a local
 * session that is never opened, so nothing is sent. The PDU is freed on every path after it is
 * created, and results hold their own copies.
 */
#include "interop/netsnmp_peer.h"

#include "interop/netsnmp_quiet.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace interop::netsnmp {
namespace {

// Quieting has to come before snmp_sess_init, whose first call initialises the library. call_once
// also makes a concurrent second caller wait until both steps are finished.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    quiet_netsnmp();
    netsnmp_session probe;
    snmp_sess_init(&probe);  // the library's own minimal initialisation
  });
}

// The library's oid type can be wider than 32 bits, so each sub-identifier is narrowed to the
// width that Sids uses.
Sids ToSids(const oid *name, size_t length) {
  Sids out;
  for (size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint32_t>(name[i]));
  return out;
}

std::vector<oid> ToOids(const Sids &sids) { return std::vector<oid>(sids.begin(), sids.end()); }

}  // namespace

std::optional<Message> Parse(const Bytes &bytes, std::string *why) {
  InitOnce();
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_1;
  // The macro allocates zeroed memory, so after a parse that fails halfway snmp_free_pdu finds
  // null pointers rather than garbage in the members not yet set.
  netsnmp_pdu *pdu = SNMP_MALLOC_TYPEDEF(netsnmp_pdu);
  if (pdu == nullptr) {
    *why = "no memory";
    return std::nullopt;
  }
  Bytes copy = bytes;  // the library's parser takes a writable buffer
  // The first argument would be the handle of an opened session, and there is none here. The
  // session record supplies the expected version and receives the error code read below.
  const int rc = snmp_parse(nullptr, &session, pdu, copy.data(), copy.size());
  if (rc != SNMP_ERR_NOERROR) {
    *why = "snmp_parse: " + std::to_string(rc) + " (" + snmp_api_errstring(session.s_snmp_errno) +
           ")";
    snmp_free_pdu(pdu);
    return std::nullopt;
  }
  Message m;
  m.version = pdu->version;
  m.community.assign(pdu->community, pdu->community + pdu->community_len);
  m.pdu_type = pdu->command;
  // Only the fields of the PDU's own kind are copied. The others keep their defaults, which lets
  // two Messages be compared with == whatever their kind.
  if (pdu->command == SNMP_MSG_TRAP) {
    m.enterprise = ToSids(pdu->enterprise, pdu->enterprise_length);
    m.agent_addr.assign(pdu->agent_addr, pdu->agent_addr + 4);
    m.generic_trap = static_cast<std::int32_t>(pdu->trap_type);
    m.specific_trap = static_cast<std::int32_t>(pdu->specific_type);
    m.time_ticks = static_cast<std::uint32_t>(pdu->time);
  } else {
    m.request_id = static_cast<std::int32_t>(pdu->reqid);
    m.error_status = static_cast<std::int32_t>(pdu->errstat);
    m.error_index = static_cast<std::int32_t>(pdu->errindex);
  }
  for (netsnmp_variable_list *v = pdu->variables; v != nullptr; v = v->next_variable) {
    Binding b;
    b.name = ToSids(v->name, v->name_length);
    b.type = v->type;
    switch (v->type) {
      case ASN_INTEGER:
        // val.integer points to a long for signed and unsigned types alike. Narrowing by tag gives
        // the 32-bit pattern FFFFFFFF the number -1 here, but 4294967295 in the Counter, Gauge and
        // TimeTicks case.
        b.number = static_cast<std::int32_t>(*v->val.integer);
        break;
      case ASN_COUNTER:
      case ASN_GAUGE:
      case ASN_TIMETICKS:
        b.number = static_cast<std::uint32_t>(*v->val.integer);
        break;
      case ASN_OCTET_STR:
      case ASN_IPADDRESS:
      case ASN_OPAQUE:
        b.octets.assign(v->val.string, v->val.string + v->val_len);
        break;
      case ASN_OBJECT_ID:
        // val_len counts bytes, not sub-identifiers: with an 8-byte oid, 80 bytes are 10 of them.
        b.oid = ToSids(v->val.objid, v->val_len / sizeof(oid));
        break;
      default:
        break;
    }
    m.bindings.push_back(std::move(b));
  }
  snmp_free_pdu(pdu);
  return m;
}

Bytes Build(const Message &m, std::string *why) {
  InitOnce();
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_1;
  std::vector<u_char> community(m.community.begin(), m.community.end());
  session.community = community.data();
  session.community_len = community.size();

  netsnmp_pdu *pdu = snmp_pdu_create(m.pdu_type);
  if (pdu == nullptr) {
    *why = "snmp_pdu_create failed";
    return {};
  }
  pdu->version = SNMP_VERSION_1;
  // The library takes the session's community only for some PDU types.
  pdu->community = static_cast<u_char *>(std::malloc(community.size() + 1));
  // The buffer comes from malloc because snmp_free_pdu will free it. The extra byte keeps the
  // request above zero for an empty community, so null can only mean a failed allocation.
  if (pdu->community == nullptr) {
    *why = "no memory";
    snmp_free_pdu(pdu);
    return {};
  }
  if (!community.empty()) std::memcpy(pdu->community, community.data(), community.size());
  pdu->community_len = community.size();
  if (m.pdu_type == SNMP_MSG_TRAP) {
    std::vector<oid> enterprise = ToOids(m.enterprise);
    // The PDU needs a heap copy of its own, since the local vector is gone at the end of this
    // block.
    pdu->enterprise = snmp_duplicate_objid(enterprise.data(), enterprise.size());
    pdu->enterprise_length = enterprise.size();
    if (!m.agent_addr.empty())
      std::memcpy(pdu->agent_addr, m.agent_addr.data(), std::min<size_t>(4, m.agent_addr.size()));
    pdu->trap_type = m.generic_trap;
    pdu->specific_type = m.specific_trap;
    pdu->time = m.time_ticks;
  } else {
    pdu->reqid = m.request_id;
    pdu->errstat = m.error_status;
    pdu->errindex = m.error_index;
  }
  for (const Binding &b : m.bindings) {
    std::vector<oid> name = ToOids(b.name);
    netsnmp_variable_list *added = nullptr;
    switch (b.type) {
      case ASN_INTEGER: {
        // The library reads an INTEGER through a pointer to long. Passing through int32_t first
        // keeps the value in the type's signed range.
        long value = static_cast<std::int32_t>(b.number);
        added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &value,
                                      sizeof value);
        break;
      }
      case ASN_COUNTER:
      case ASN_GAUGE:
      case ASN_TIMETICKS: {
        u_long value = static_cast<std::uint32_t>(b.number);
        added = snmp_pdu_add_variable(pdu, name.data(), name.size(), static_cast<u_char>(b.type),
                                      &value, sizeof value);
        break;
      }
      case ASN_OCTET_STR:
      case ASN_IPADDRESS:
      case ASN_OPAQUE:
        added = snmp_pdu_add_variable(pdu, name.data(), name.size(), static_cast<u_char>(b.type),
                                      b.octets.data(), b.octets.size());
        break;
      case ASN_OBJECT_ID: {
        std::vector<oid> value = ToOids(b.oid);
        // The length is given in bytes here too, the reverse of the division in Parse.
        added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(),
                                      value.size() * sizeof(oid));
        break;
      }
      // A type without a case above is encoded as NULL, and its number, octets and oid are
      // ignored.
      default:
        added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_NULL, nullptr, 0);
        break;
    }
    // Bindings added earlier already belong to the PDU, so freeing it releases them as well.
    if (added == nullptr) {
      *why = "snmp_pdu_add_variable failed";
      snmp_free_pdu(pdu);
      return {};
    }
  }

  // This is only a starting size. snmp_build takes both pointers so that it can grow the buffer,
  // which is why it comes from malloc and why packet is freed through its updated value.
  size_t size = 256;
  u_char *packet = static_cast<u_char *>(std::malloc(size));
  size_t offset = 0;
  const int rc = snmp_build(&packet, &size, &offset, &session, pdu);
  Bytes out;
  if (rc != 0) {
    *why = "snmp_build: " + std::to_string(rc) + " (" + snmp_api_errstring(session.s_snmp_errno) +
           ")";
  } else if (netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE)) {
    // Reverse encoding fills the buffer from its end, so the message is the last offset bytes:
    // with size 256 and offset 40, bytes 216 to 255. Forward encoding leaves it at the front.
    out.assign(packet + size - offset, packet + size);
  } else {
    out.assign(packet, packet + offset);
  }
  std::free(packet);
  snmp_free_pdu(pdu);
  return out;
}

}  // namespace interop::netsnmp
