/*
 * Sends one request over the open session and waits for its answer. With platform_retries set in
 * g_timing, exchange leaves sending and waiting to the library; otherwise it sends without
 * waiting, polls the session's socket itself and sends again after each time-out. Callers can
 * measure a request with request_size beforehand, and turn a kTimedOut result into text with
 * timed_out_message. The socket and agent address are the session's globals fd and Sin, so a
 * session must be open first.
 */
#include "request.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace vesk_tool {

Timing g_timing;

namespace {

int64_t now_ms() {
  timespec now{};
  // The monotonic clock keeps deadlines right when the system's time of day is changed.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// seconds_text: "1 s", "0.25 s", "12 s".
std::string seconds_text(int64_t ms) {
  char text[32];
  if (ms % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000);
    // 250 ms gives "0.250" and then "0.25 s". The trimming stops before the point, since a
    // remainder that is not zero leaves a nonzero decimal.
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    return s + " s";
  }
  return text;
}

// element_size: a BER element of content length n.
int32_t element_size(int32_t n) {
  const int lenlen = DoLenLen(n);
  // One tag octet, the length field and the content: 50 octets with a one-octet length make 52.
  // Half the maximum stands for a length that cannot be encoded and leaves callers room to add to
  // it.
  return lenlen < 0 ? INT32_MAX / 2 : 1 + lenlen + n;
}

int send_once(int type, Snmp_VarBind *list, int flags, int32_t *id, SnmpPdu **response) {
  switch (type) {
    case GET_REQUEST_TYPE: return Snmp_Get(list, flags, id, response);
    case GET_NEXT_REQUEST_TYPE: return Snmp_GetNext(list, flags, id, response);
    default: return Snmp_Set(list, flags, id, response);
  }
}

// The helpers' schedule: their wrappers for Get and Set, one waiting
// request (the session's time-out) for GetNext.
Outcome with_platform_retries(int type, Snmp_VarBind *list, SnmpPdu **response) {
  int32_t id = -1;
  int result;
  if (type == GET_REQUEST_TYPE)
    result = Snmp_Get_Retry(list, SNMP_WAIT_FLAG, &id, response);
  else if (type == SET_REQUEST_TYPE)
    result = Snmp_Set_Retry(list, SNMP_WAIT_FLAG, &id, response);
  else
    result = Snmp_GetNext(list, SNMP_WAIT_FLAG, &id, response);
  if (result == 0 && *response != nullptr) return Outcome::kAnswered;
  // Every failure other than a parse error counts as a time-out on this path, which never returns
  // kFailed.
  return snmp_errno == SNMP_ERR_PARSE ? Outcome::kTooBig : Outcome::kTimedOut;
}

// datagram_size is the size of the datagram waiting on the agent socket,
// read without taking it, or -1.
ssize_t datagram_size() {
  unsigned char byte;
  ssize_t n;
  do {
    // MSG_PEEK leaves the datagram queued, and MSG_TRUNC makes recv return its full length
    // although the buffer holds one byte.
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  return n;
}

void drop_datagram() {
  unsigned char byte;
  // Reading one byte is enough: the rest of a datagram is discarded with it.
  while (recv(fd, &byte, 1, MSG_DONTWAIT) == -1 && errno == EINTR) {
  }
}

}  // namespace

std::string agent_address() {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &Sin.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(Sin.sin_port));
}

int32_t request_size(Snmp_VarBind *list, const std::string &community) {
  int64_t bindings = 0;
  for (Snmp_VarBind *b = list; b != nullptr; b = b->next) {
    const int32_t one = FindLenVarBind(b->vb);
    if (one < 0) return INT32_MAX;
    bindings += one;
    // Stopping at a quarter of the range keeps the 32-bit sums below from overflowing. The
    // INT32_MAX returned is above kMessageMax, so ask refuses the request.
    if (bindings > INT32_MAX / 4) return INT32_MAX;
  }
  // request-id at its longest, error status and index of one octet each
  const int32_t pdu = element_size(6 + 3 + 3 + element_size(static_cast<int32_t>(bindings)));
  // The 3 is the version, an integer of one octet. A community of 6 octets and a PDU of 50 give 3
  // + 8 + 50 = 61, and 63 with the outer header.
  const int32_t message =
      element_size(3 + element_size(static_cast<int32_t>(community.size())) + pdu);
  return message;
}

std::string timed_out_message() {
  // The 9 must stay equal to kAttempts in retry_notice.cc. With the default timing the text ends
  // "(6 attempts of 1 s)".
  const int attempts = g_timing.platform_retries ? 9 : g_timing.retries + 1;
  std::string text = "timeout: no response from " + agent_address() + " (" +
                     std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
  if (!g_timing.platform_retries) text += " of " + seconds_text(g_timing.timeout_ms);
  return text + ")";
}

Outcome exchange(const char *command, int type, Snmp_VarBind *list, SnmpPdu **response,
                 int32_t *answer_size) {
  *response = nullptr;
  *answer_size = 0;
  if (g_timing.platform_retries) return with_platform_retries(type, list, response);
  // Each attempt has its own request id. Keeping them all lets a late answer to an earlier attempt
  // still count.
  std::vector<int32_t> sent;
  const int attempts = g_timing.retries + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt == 2) {
      // With the defaults this is 1000 * 5 ms, reported as "at most 5 s".
      const int64_t left = g_timing.timeout_ms * (attempts - 1);
      std::fprintf(stderr, "vesk: %s: no answer from %s in %s; trying again (%d more %s, at most %s)\n",
                   command, agent_address().c_str(), seconds_text(g_timing.timeout_ms).c_str(),
                   attempts - 1, attempts - 1 == 1 ? "attempt" : "attempts",
                   seconds_text(left).c_str());
    }
    int32_t id = -1;
    SnmpPdu *none = nullptr;
    if (send_once(type, list, 0, &id, &none) != 0) {
      Snmp_FreeSnmpPdu(none);
      return Outcome::kFailed;
    }
    sent.push_back(id);
    // The deadline is fixed once per attempt, so signals and stray answers cannot prolong it.
    const int64_t deadline = now_ms() + g_timing.timeout_ms;
    for (;;) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      pollfd agent = {fd, POLLIN, 0};
      const int ready = poll(&agent, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (ready < 0 && errno == EINTR) continue;  // the session's input signal
      if (ready < 0) return Outcome::kFailed;
      if (ready == 0) break;
      const ssize_t size = datagram_size();
      // The size is checked before the library reads the datagram, and an oversized one is removed
      // so that the next request does not find it.
      if (size > kMessageMax) {
        drop_datagram();
        *answer_size = static_cast<int32_t>(std::min<ssize_t>(size, INT32_MAX));
        return Outcome::kTooBig;
      }
      int32_t answered = -1;
      SnmpPdu *answer = nullptr;
      if (Snmp_GetResponse(0, &answered, &answer) != 0) {
        if (snmp_errno == SNMP_ERR_PARSE) return Outcome::kTooBig;
        continue;
      }
      // Only an id sent by this call is accepted. The caller then owns the answer and must free
      // it.
      if (answer != nullptr &&
          std::find(sent.begin(), sent.end(), answered) != sent.end()) {
        *response = answer;
        return Outcome::kAnswered;
      }
      Snmp_FreeSnmpPdu(answer);  // an answer to an earlier request
    }
  }
  return Outcome::kTimedOut;
}

}  // namespace vesk_tool
