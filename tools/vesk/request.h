// request.h: one request of a session command to the agent, with the
// command's own time-out and retries (-t, -r), or with the helpers' full
// retry schedule (--platform-retries).
#ifndef VESK_TOOL_REQUEST_H
#define VESK_TOOL_REQUEST_H

#include <cstdint>
#include <string>

#include "veskmon.h"

namespace vesk_tool {

// Timing: how a request waits for its answer.
struct Timing {
  int64_t timeout_ms = 1000;     // one attempt's time-out (-t)
  int retries = 5;               // attempts after the first (-r)
  bool platform_retries = false; // the helpers' schedule instead
};
extern Timing g_timing;

// The largest message the session takes in: a request is refused before it
// goes out when even its own encoding is larger, for its answer would be.
constexpr int32_t kMessageMax = 8192;

// Outcome of one request.
enum class Outcome {
  kAnswered,  // *response holds the answer
  kTimedOut,  // no answer in any attempt
  kTooBig,    // the answer was larger than a message the session takes in
  kFailed,    // the request could not go out; snmp_errno says why
};

// agent_address is the session's agent, "127.0.0.1:26101".
std::string agent_address();

// request_size is the encoded size of a request message for list, with the
// community, at its largest (the longest request-id).
int32_t request_size(Snmp_VarBind *list, const std::string &community);

// exchange sends list as a request of type (GET_REQUEST_TYPE,
// GET_NEXT_REQUEST_TYPE, SET_REQUEST_TYPE) on the open session and waits
// for its answer as g_timing says, sending the same bindings again after
// each attempt that timed out. After the first attempt that timed out it
// says once on standard error, as "vesk: COMMAND: ...", that it waits on.
// For kTooBig, *answer_size is the answer's size in bytes (0: unknown).
Outcome exchange(const char *command, int type, Snmp_VarBind *list, SnmpPdu **response,
                 int32_t *answer_size);

// timed_out_message is the failure's text after kTimedOut: which agent,
// how many attempts, how long each.
std::string timed_out_message();

}  // namespace vesk_tool

#endif  // VESK_TOOL_REQUEST_H
