// Shared set-up of the fuzz targets: the event logger's events are dropped
// (formatting them still runs, so every format is exercised).

#ifndef VESK_FUZZ_SUPPORT_H
#define VESK_FUZZ_SUPPORT_H

#include "tolk.h"

namespace vesk::fuzz {

inline void drop_event(void *, int, const char *, int, const char *) {}

inline void quiet_logger() { tolk_set_sink(drop_event, nullptr); }

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_SUPPORT_H
