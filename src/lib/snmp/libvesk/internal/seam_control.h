// Test control of the allocation seam (see alloc.h). Not exported from the
// shared library: tests link the library's static build.

#ifndef VESK_INTERNAL_SEAM_CONTROL_H
#define VESK_INTERNAL_SEAM_CONTROL_H

namespace vesk::seam {

// enable routes every later allocation through the counting path. Call it
// before the first allocation so that live() balances.
void enable();
// fail_nth_from_now makes the allocation after the next n ones fail (n = 0:
// the very next); persistent keeps failing every allocation after it.
void fail_nth_from_now(long n, bool persistent = false);
// disarm stops failing allocations.
void disarm();
// fired tells whether an armed failure happened since it was armed.
bool fired();
// live is the number of blocks allocated and not yet released.
long live();
// total is the number of blocks allocated so far.
long total();

}  // namespace vesk::seam

#endif  // VESK_INTERNAL_SEAM_CONTROL_H
