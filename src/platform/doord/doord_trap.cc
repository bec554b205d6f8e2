#include "doord_trap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "internal/owned.h"
#include "vesk.h"
#include "veskmon/names.h"

namespace vesk::doord {
namespace {

constexpr std::int32_t kEnterpriseSpecific = 6;
// The trap's enterprise is the platform's private root: the failover code's
// identifier without its group and object arcs (1.1.15).
constexpr std::size_t kObjectArcs = 3;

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
  // Each record is held until what it goes into has taken it.
  Owned<OID> enterprise{failover_code_oid(false)};
  Owned<OctetString> agent{MakeOctetString(kLoopback, sizeof kLoopback)};
  if (enterprise == nullptr || agent == nullptr) return {};
  Owned<Pdu> pdu{MakePdu(TRAP_TYPE, 0, 0, 0, enterprise.get(), agent.get(), kEnterpriseSpecific,
                         code, ticks)};
  if (pdu == nullptr) return {};
  enterprise.release();
  agent.release();
  const Owned<OID> name{failover_code_oid(true)};
  if (name == nullptr) return {};
  Owned<VarBind> vb{MakeVarBindWithValue(name.get(), nullptr, INTEGER_TYPE, &code)};
  if (vb == nullptr || LinkVarBind(pdu.get(), vb.get()) != 0) return {};
  vb.release();
  pdu->vb_count = 1;
  if (BuildPdu(pdu.get()) != 0) return {};
  Owned<OctetString> text{MakeOctetString(reinterpret_cast<const unsigned char *>(community.data()),
                                          static_cast<std::int32_t>(community.size()))};
  if (text == nullptr) return {};
  const Owned<Authentication> auth{MakeAuthentication(text.get())};
  if (auth == nullptr) return {};
  text.release();
  if (BuildAuthentication(auth.get(), pdu.get()) != 0) return {};
  const OctetString *message = auth->packlet;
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
