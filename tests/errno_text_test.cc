// The system's error text in a diagnostic is that of the failure, even when
// the event logger changes errno while it takes its lock, as a platform
// logger may (opening its file on the first event, say). This program puts
// such a logger in front of the real one: its logger_mt_lock takes the real
// lock, then leaves errno at EBADF.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "tolk.h"
#include "vesk.h"

extern "C" int logger_mt_lock(int level, const char *file, int line) {
  using Lock = int (*)(int, const char *, int);
  static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "logger_mt_lock"));
  const int result = real(level, file, line);
  errno = EBADF;
  return result;
}

namespace {

using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

const uint32_t kSysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1};

TEST(ErrnoText, TheLockCallChangesErrno) {
  // The logger in front really changes errno.
  errno = 0;
  logger_mt_lock(7, "errno_text_test", __LINE__);
  logger_locked_event("probe");
  EXPECT_EQ(errno, EBADF);
  TakeEvents();
}

TEST(ErrnoText, AllocationFailuresReportNoMemory) {
  const std::string nomem = kNoMemory + "\n";
  ForEachAllocationFailure([] { return MakeOID(kSysDescr, 8); }, FreeOID,
                           {{{3, "make_lib", "MakeOID, oid_ptr malloc: " + nomem}},
                            {{3, "make_lib", "MakeOID, oid_ptr->oid_ptr malloc: " + nomem}}});
  OID *object = MakeOID(kSysDescr, 8);
  OID *instance = MakeOID(kSysDescr, 1);
  MibObject mib{*object, NULL_TYPE};
  // Two events in a row, each with the failure's text.
  ForEachAllocationFailure(
      [&] { return MakeVarBind(&mib, instance, nullptr); }, FreeVarBind,
      {{{3, "make_lib", "MakeVarBind, vb malloc: " + nomem}},
       {{3, "make_lib", "CatOID, cannot malloc oid: " + nomem},
        {3, "make_lib", "MakeVarBind: cannot malloc vb->name: " + nomem}},
       {{3, "make_lib", "CatOID, cannot malloc oid_ptr: " + nomem},
        {3, "make_lib", "MakeVarBind: cannot malloc vb->name: " + nomem}}});
  FreeOID(instance);
  FreeOID(object);

  OctetString *text = MakeOctetString(reinterpret_cast<const unsigned char *>("a\nb"), 3);
  vesk::seam::fail_nth_from_now(0);
  EXPECT_EQ(ConvertToDisplayString(text), 0);
  EXPECT_EQ(TakeEvents(),
            (Events{{3, "nvt_chk", "ConvertToDisplayString: octet_ptr malloc: " + nomem}}));
  FreeOctetString(text);
}

TEST(ErrnoText, AnErrnoOtherThanNoMemory) {
  // The name is refused for its length, not for memory: the text is that of
  // whatever errno the caller left, here ENOENT.
  std::vector<uint32_t> sids(121, 1);
  OID *object = MakeOID(kSysDescr, 8);
  OID *instance = MakeOID(sids.data(), 121);
  MibObject mib{*object, NULL_TYPE};
  errno = ENOENT;
  EXPECT_EQ(MakeVarBind(&mib, instance, nullptr), nullptr);
  EXPECT_EQ(TakeEvents(),
            (Events{{4, "make_lib", "CatOID: Too long: 129\n"},
                    {3, "make_lib",
                     std::string("MakeVarBind: cannot malloc vb->name: ") + std::strerror(ENOENT) +
                         "\n"}}));
  FreeOID(instance);
  FreeOID(object);
}

}  // namespace
