// retry_notice.h: what vesk says on standard error while a retry wrapper of
// libveskmon waits, made from the wrappers' own warnings.
#ifndef VESK_TOOL_RETRY_NOTICE_H
#define VESK_TOOL_RETRY_NOTICE_H

#include <string>

namespace vesk_tool {

// RetryCount: the failed attempts of the request under way.
struct RetryCount {
  int failed = 0;
};

// retry_notice returns the line to show for one event of the libraries
// ("agent not answering, attempt 2 of 9, next in 30 s"), or "" for none.
// The wrappers make at most nine attempts, three a cycle, waiting 30 s
// after the first and second failure of a cycle and opening the session
// again after the third; their warnings (module orv_snmp) name each failure
// and each reopening. A request that ends, failed, starts the count anew.
std::string retry_notice(RetryCount *count, int level, const char *module, const char *text);

}  // namespace vesk_tool

#endif  // VESK_TOOL_RETRY_NOTICE_H
