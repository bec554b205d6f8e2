// Net-SNMP's library as a black-box peer: it parses whole SNMPv1 messages
// into the neutral description and builds messages from it. Its global
// state is initialised once per process, reading no configuration and
// printing nothing.

#ifndef VESK_TESTS_INTEROP_NETSNMP_PEER_H
#define VESK_TESTS_INTEROP_NETSNMP_PEER_H

#include <optional>
#include <string>

#include "interop/message.h"

namespace interop::netsnmp {

// Parse returns the message Net-SNMP's library reads from bytes, or nothing
// (with its reason in *why) when the library refuses them.
std::optional<Message> Parse(const Bytes &bytes, std::string *why);

// Build returns the SNMPv1 message that Net-SNMP's library encodes for m,
// or an empty result (with the reason in *why).
Bytes Build(const Message &m, std::string *why);

}  // namespace interop::netsnmp

#endif  // VESK_TESTS_INTEROP_NETSNMP_PEER_H
