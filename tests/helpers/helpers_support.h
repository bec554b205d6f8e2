// What the tests of the platform helpers share: standard output captured
// around a call, and the events the helpers and the session log.

#ifndef VESK_TESTS_HELPERS_SUPPORT_H
#define VESK_TESTS_HELPERS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "orv_snmp_internal.h"
#include "support/log_capture.h"

namespace vesk::test {

// With the fake clock, each one-second wait for input of the session polls
// for real this long before its second counts as passed: an answer has the
// sixty of them of a time-out (180 ms) to arrive, and a request that is
// never answered costs that much real time.
inline constexpr int kRealPollMs = 3;

// Printed runs call and returns what it wrote on standard output.
template <class Call>
std::string Printed(Call call) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Dotted is the dotted identifier of an object of the name table with an
// instance: Dotted(IDplatformAmbientTemp, 0).
template <std::size_t N>
std::string Dotted(const std::uint32_t (&arcs)[N], int instance) {
  std::string out;
  for (std::uint32_t arc : arcs) out += std::to_string(arc) + ".";
  return out + std::to_string(instance);
}

// Only keeps the events of one module.
inline Events Only(const std::string &module, const Events &events) {
  Events out;
  for (const Event &e : events)
    if (e.module == module) out.push_back(e);
  return out;
}

// Opens counts the session's real openings among events (each logs its
// resolved port).
inline int Opens(const Events &events) {
  int n = 0;
  for (const Event &e : events)
    if (e.module == "snmpmgr" && e.level == 7 && e.text.rfind("Snmp_Open: port = ", 0) == 0) ++n;
  return n;
}

inline Event Helper(int level, std::string text) { return {level, "orv_snmp", std::move(text)}; }
inline Event Mgr(int level, std::string text) { return {level, "snmpmgr", std::move(text)}; }

// The session's refusal to open without TARQ_HOSTNAME.
inline Event NoHostName() { return Mgr(3, "libveskmon:Snmp_Open: TARQ_HOSTNAME undefined\n"); }
inline Event CouldNotOpen() {
  return Helper(3, "Could not open connection to the 'snmpd' agent");
}

}  // namespace vesk::test

#endif  // VESK_TESTS_HELPERS_SUPPORT_H
