// Helpers that make every allocation of a call fail in turn.
//
//   vesk::test::ForEachAllocationFailure(
//       [] { return MakeOID(sids, 3); },       // the call
//       [](OID *o) { FreeOID(o); },            // release of a successful result
//       {{{3, "make_lib", "MakeOID, oid_ptr malloc: Cannot allocate memory\n"}},
//        {{3, "make_lib", "MakeOID, oid_ptr->oid_ptr malloc: Cannot allocate memory\n"}}});
//
// runs the call with its 1st, 2nd, ... allocation failing, expecting at each
// step the failure result (null or -1), exactly the events of that step and
// nothing left allocated, until the call makes no more allocations than the
// table has steps; then it expects success. Each step is also run with
// every allocation from that one on failing, which reaches clean-up paths
// that themselves allocate.

#ifndef VESK_TESTS_ALLOC_FAULT_H
#define VESK_TESTS_ALLOC_FAULT_H

#include <gtest/gtest.h>

#include <type_traits>

#include "internal/seam_control.h"
#include "support/log_capture.h"

namespace vesk::test {

// ENOMEM's text, as the "%s" of an allocation failure reads.
extern const std::string kNoMemory;

template <class T>
bool IsFailureResult(T *result) {
  return result == nullptr;
}
inline bool IsFailureResult(int result) { return result == -1; }
// A call whose failure is not null or -1 is wrapped to return whether it
// succeeded.
inline bool IsFailureResult(bool succeeded) { return !succeeded; }

template <class Call, class Release>
void ForEachAllocationFailure(Call call, Release release, const std::vector<Events> &steps) {
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n + 1 << " fails");
    const long live_before = seam::live();
    TakeEvents();
    seam::fail_nth_from_now(static_cast<long>(n));
    auto result = call();
    const bool fired = seam::fired();
    seam::disarm();
    if (!fired) {
      EXPECT_EQ(n, steps.size()) << "the call makes fewer allocations than the table has steps";
      EXPECT_FALSE(IsFailureResult(result));
      release(result);
      EXPECT_EQ(seam::live(), live_before);
      return;
    }
    EXPECT_TRUE(IsFailureResult(result));
    if (!IsFailureResult(result)) release(result);
    if (n < steps.size())
      EXPECT_EQ(TakeEvents(), steps[n]);
    else
      ADD_FAILURE() << "the call makes more allocations than the table has steps";
    EXPECT_EQ(seam::live(), live_before) << "leaked after a failed allocation";

    // The same with every later allocation failing too.
    TakeEvents();
    seam::fail_nth_from_now(static_cast<long>(n), /*persistent=*/true);
    auto persistent = call();
    seam::disarm();
    EXPECT_TRUE(IsFailureResult(persistent));
    if (!IsFailureResult(persistent)) release(persistent);
    EXPECT_EQ(seam::live(), live_before) << "leaked when allocations kept failing";
    TakeEvents();
    if (n > 64) {
      ADD_FAILURE() << "no end of allocations";
      return;
    }
  }
}

}  // namespace vesk::test

#endif  // VESK_TESTS_ALLOC_FAULT_H
