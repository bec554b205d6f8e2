// Read access to the diagnostics module's own state, for tests: nothing in
// the library reads it.

#ifndef VESK_INTERNAL_DEBUG_STATE_H
#define VESK_INTERNAL_DEBUG_STATE_H

namespace vesk {

// progname is the base name SetProgname stored last ("" before).
const char *progname();

}  // namespace vesk

#endif  // VESK_INTERNAL_DEBUG_STATE_H
