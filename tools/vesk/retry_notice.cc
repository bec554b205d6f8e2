#include "retry_notice.h"

#include <cstring>

namespace vesk_tool {
namespace {

constexpr int kAttempts = 9;
constexpr int kAttemptsPerCycle = 3;
constexpr int kWarning = 4;

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::string retry_notice(RetryCount *count, int level, const char *module, const char *text) {
  if (level != kWarning || std::strcmp(module, "orv_snmp") != 0) return "";
  if (starts_with(text, "SNMP Get failed") || starts_with(text, "SNMP Set failed")) {
    const int next = ++count->failed + 1;
    const std::string attempt =
        "attempt " + std::to_string(next) + " of " + std::to_string(kAttempts);
    if (count->failed >= kAttempts) return "";
    if (count->failed % kAttemptsPerCycle != 0)
      return "agent not answering, " + attempt + ", next in 30 s";
    return "agent not answering, " + attempt + " after opening the session again";
  }
  // The request is over when its last cycle's reopening is done, or when
  // the session cannot be opened at all.
  if ((starts_with(text, "Re-opening SNMP connection") && count->failed >= kAttempts) ||
      starts_with(text, "Failed to open SNMP connection") ||
      starts_with(text, "Failed to re-open SNMP connection"))
    count->failed = 0;
  return "";
}

}  // namespace vesk_tool
