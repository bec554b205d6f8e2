// Shared set-up of the fuzz targets: the event logger's events are dropped
// (formatting them still runs, so every format is exercised).

#ifndef VESK_FUZZ_SUPPORT_H
#define VESK_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolk.h"

namespace vesk::fuzz {

inline void drop_event(void *, int, const char *, int, const char *) {}

inline void quiet_logger() { tolk_set_sink(drop_event, nullptr); }

// make_temp_dir makes a new directory NAME_XXXXXX for a target's files
// under TMPDIR, else /tmp, and returns its path; the process ends when it
// cannot. scripts/fuzz.sh points TMPDIR at a scratch directory it removes.
inline std::string make_temp_dir(const char *name) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        name + "_XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  return path.data();
}

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_SUPPORT_H
