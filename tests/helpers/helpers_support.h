// What the tests of the platform helpers share: standard output captured
// around a call, and the events the helpers and the session log.

#ifndef VESK_TESTS_HELPERS_SUPPORT_H
#define VESK_TESTS_HELPERS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "orv_snmp_internal.h"
#include "support/log_capture.h"

namespace vesk::test {

// Printed runs call and returns what it wrote on standard output.
template <class Call>
std::string Printed(Call call) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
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
