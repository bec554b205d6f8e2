#include "retry_notice.h"

#include <cstring>

namespace vesk_tool {
namespace {

constexpr int kAttempts = 9;
constexpr int kAttemptsPerCycle = 3;
constexpr int kWarning = 4;
// The session's time-out (the library raises any shorter one to it) and the
// wrappers' pause between the attempts of a cycle, in seconds.
constexpr int kAttemptSeconds = 60;
constexpr int kPauseSeconds = 30;

// most_left is the longest the attempts after the failed-th can take: each
// its time-out, and the pause before each one that does not open a cycle.
std::string most_left(int failed) {
  int seconds = 0;
  for (int attempt = failed + 1; attempt <= kAttempts; ++attempt)
    seconds += kAttemptSeconds + ((attempt - 1) % kAttemptsPerCycle != 0 ? kPauseSeconds : 0);
  const int minutes = seconds / 60, rest = seconds % 60;
  std::string text = "at most ";
  if (minutes != 0) text += std::to_string(minutes) + " min";
  if (minutes != 0 && rest != 0) text += " ";
  if (rest != 0) text += std::to_string(rest) + " s";
  return text + " more";
}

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
    const std::string left = " (" + most_left(count->failed) + ")";
    if (count->failed % kAttemptsPerCycle != 0)
      return "agent not answering, " + attempt + ", next in 30 s" + left;
    return "agent not answering, " + attempt + " after opening the session again" + left;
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
