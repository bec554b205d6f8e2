// What vesk says while a retry wrapper waits, from the wrappers' warnings in
// the order they come: the next attempt, and the longest the rest can take
// (each attempt its 60 s, 30 s between the attempts of a cycle).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "retry_notice.h"

namespace vesk_tool {
namespace {

// Plays scripted log events through retry_notice and compares the notice each one yields with the
// expected text. A test is a table of steps, and ExpectNotices runs it in order against one
// RetryCount, so what a step should show depends on the steps before it. The tables cover a
// request that uses up its attempts, sessions that fail to open, and events that must leave the
// count alone.
struct Step {
  int level;
  const char *module;
  const char *text;
  const char *shown;  // "" for nothing
};

constexpr const char *kRetrying = "SNMP Get failed; retrying . . .";
// This is also the opening of kRetrying, so a match on this prefix alone would take a wait inside
// a cycle for the end of the cycle.
constexpr const char *kCycleOver = "SNMP Get failed";
constexpr const char *kReopening = "Re-opening SNMP connection after failures.";

void ExpectNotices(const std::vector<Step> &steps) {
  RetryCount count;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    // A mismatch does not stop the run; the later steps still execute, and the message names the
    // step that differed.
    EXPECT_EQ(retry_notice(&count, s.level, s.module, s.text), s.shown)
        << "step " << i << ": " << s.text;
  }
}

// The bound adds 60 s for each attempt left and 30 s for each wait left. At attempt 2 that is 8
// attempts and 6 waits, 480 + 180 = 660 s, or 11 min. No wait is counted before attempts 4 and 7,
// which follow a reopening.
TEST(RetryNotice, AgentThatNeverAnswers) {
  ExpectNotices({
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 3 of 9, next in 30 s (at most 9 min 30 s more)"},
      {4, "orv_snmp", kCycleOver, "agent not answering, attempt 4 of 9 after opening the session again (at most 8 min more)"},
      {4, "orv_snmp", kReopening, ""},
      {7, "snmpmgr", "Snmp_Open: port = 161\n", ""},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 5 of 9, next in 30 s (at most 7 min more)"},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 6 of 9, next in 30 s (at most 5 min 30 s more)"},
      {4, "orv_snmp", kCycleOver, "agent not answering, attempt 7 of 9 after opening the session again (at most 4 min more)"},
      {4, "orv_snmp", kReopening, ""},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 8 of 9, next in 30 s (at most 3 min more)"},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 9 of 9, next in 30 s (at most 1 min 30 s more)"},
      {4, "orv_snmp", kCycleOver, ""},
      {4, "orv_snmp", kReopening, ""},
      // The next request counts from the start.
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
  });
}

// A failed open or re-open clears the count: after attempt 4 was announced, the next warning is
// back at attempt 2, not 5.
TEST(RetryNotice, SetsAndSessionsThatCannotOpen) {
  ExpectNotices({
      {4, "orv_snmp", "SNMP Set failed; retrying . . .", "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
      {4, "orv_snmp", "SNMP Set failed; retrying . . .", "agent not answering, attempt 3 of 9, next in 30 s (at most 9 min 30 s more)"},
      {4, "orv_snmp", "SNMP Set failed; ", "agent not answering, attempt 4 of 9 after opening the session again (at most 8 min more)"},
      {4, "orv_snmp", kReopening, ""},
      {4, "orv_snmp", "Failed to re-open SNMP connection.", ""},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
      {4, "orv_snmp", "Failed to open SNMP connection.", ""},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
  });
}

// The last step checks the others: had either earlier retry text been counted, it would show
// attempt 3 or later.
TEST(RetryNotice, OtherEventsSayNothing) {
  ExpectNotices({
      {3, "orv_snmp", kRetrying, ""},           // not the wrappers' level
      {4, "snmpmgr", kRetrying, ""},            // nor their module
      {4, "orv_snmp", "Snmp_Ioctl(SNMP_CLOSE_TRAP) failed.", ""},
      {3, "orv_snmp", "Could not set up SNMP VarBind list for platformAmbientTemp.0", ""},
      {4, "orv_snmp", kRetrying, "agent not answering, attempt 2 of 9, next in 30 s (at most 11 min more)"},
  });
}

}  // namespace
}  // namespace vesk_tool
