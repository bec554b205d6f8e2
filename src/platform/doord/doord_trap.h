// The failover trap of vesk-doord.

#ifndef VESK_DOORD_TRAP_H
#define VESK_DOORD_TRAP_H

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::doord {

// failover_trap_message returns the SNMPv1 trap message for a failover
// code: enterprise specific (generic 6), the code as the specific trap
// number and as the INTEGER value of its one binding
// platformOrvFailoverCode.0, agent address 127.0.0.1, the time stamp ticks.
// Empty when the message could not be built.
std::vector<std::uint8_t> failover_trap_message(const std::string &community, std::int32_t code,
                                                std::uint32_t ticks);

// send_failover_trap sends that message to 127.0.0.1:port; true when sent.
bool send_failover_trap(int port, const std::string &community, std::int32_t code,
                        std::uint32_t ticks);

}  // namespace vesk::doord

#endif  // VESK_DOORD_TRAP_H
