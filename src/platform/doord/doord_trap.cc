/*
 * Builds an SNMPv1 trap that carries a failover code and sends it to the local host as one UDP
 * datagram. The PDU with its one binding is encoded first, then wrapped with the community into
 * the final message. A step that fails gives an empty vector, which send_failover_trap turns into
 * false before it opens a socket.
 */
#include "doord_trap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vesk.h"
#include "veskmon/names.h"

namespace vesk::doord {
namespace {

constexpr std::int32_t kEnterpriseSpecific = 6;
// The trap's enterprise is the platform's private root: the failover code's
// identifier without its group and object arcs (1.1.15).
constexpr std::size_t kObjectArcs = 3;

// Owned holds the records being built and releases what is still held.
struct Owned {
  // Both start null, and each return from failover_trap_message runs both frees, so an early
  // failure passes null for what was not yet made.
  Pdu *pdu = nullptr;
  Authentication *auth = nullptr;
  ~Owned() {
    FreePdu(pdu);
    FreeAuthentication(auth);
  }
};

// Makes two identifiers from one array of n arcs: with instance, all n and a closing 0, for the
// binding's name; without it, the first n - 3, for the enterprise. Were n 12, they would have 13
// and 9 arcs.
OID *failover_code_oid(bool instance) {
  constexpr std::size_t n = sizeof IDplatformOrvFailoverCode / sizeof IDplatformOrvFailoverCode[0];
  std::uint32_t arcs[n + 1];
  std::memcpy(arcs, IDplatformOrvFailoverCode, sizeof IDplatformOrvFailoverCode);
  arcs[n] = 0;
  return MakeOID(arcs, static_cast<std::int32_t>(instance ? n + 1 : n - kObjectArcs));
}

}  // namespace

std::vector<std::uint8_t> failover_trap_message(const std::string &community, std::int32_t code,
                                                std::uint32_t ticks) {
  static const unsigned char kLoopback[4] = {127, 0, 0, 1};
  Owned owned;
  OID *enterprise = failover_code_oid(false);
  OctetString *agent = MakeOctetString(kLoopback, sizeof kLoopback);
  if (enterprise == nullptr || agent == nullptr) {
    FreeOID(enterprise);
    FreeOctetString(agent);
    return {};
  }
  // Once this succeeds, enterprise and agent are left to owned.pdu; until then each failure path
  // must free them by hand.
  owned.pdu = MakePdu(TRAP_TYPE, 0, 0, 0, enterprise, agent, kEnterpriseSpecific, code, ticks);
  if (owned.pdu == nullptr) {
    FreeOID(enterprise);
    FreeOctetString(agent);
    return {};
  }
  OID *name = failover_code_oid(true);
  if (name == nullptr) return {};
  VarBind *vb = MakeVarBindWithValue(name, nullptr, INTEGER_TYPE, &code);
  // Freed whether or not vb was made; only vb is needed from here on.
  FreeOID(name);
  if (vb == nullptr) return {};
  if (LinkVarBind(owned.pdu, vb) != 0) {
    FreeVarBind(vb);
    return {};
  }
  owned.pdu->vb_count = 1;
  if (BuildPdu(owned.pdu) != 0) return {};
  OctetString *text = MakeOctetString(reinterpret_cast<const unsigned char *>(community.data()),
                                      static_cast<std::int32_t>(community.size()));
  if (text == nullptr) return {};
  owned.auth = MakeAuthentication(text);
  if (owned.auth == nullptr) {
    FreeOctetString(text);
    return {};
  }
  if (BuildAuthentication(owned.auth, owned.pdu) != 0) return {};
  // The encoded bytes lie in owned.auth, so they are copied into the returned vector before owned
  // is destroyed.
  const OctetString *message = owned.auth->packlet;
  return {message->octet_ptr, message->octet_ptr + message->length};
}

bool send_failover_trap(int port, const std::string &community, std::int32_t code,
                        std::uint32_t ticks) {
  const std::vector<std::uint8_t> message = failover_trap_message(community, code, ticks);
  if (message.empty()) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sink{};
  sink.sin_family = AF_INET;
  sink.sin_port = htons(static_cast<std::uint16_t>(port));
  sink.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const ssize_t sent = sendto(s, message.data(), message.size(), 0,
                              reinterpret_cast<const sockaddr *>(&sink), sizeof sink);
  close(s);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace vesk::doord
