// Counts of the process's own resources, for long runs that must end where
// they began: open descriptors (the entries of /proc/self/fd) and resident
// memory (VmRSS of /proc/self/status).

#ifndef VESK_TESTS_PROC_STATS_H
#define VESK_TESTS_PROC_STATS_H

#include <string>
#include <vector>

namespace vesk::test {

// OpenDescriptors lists the process's open descriptors, without the one
// used to list them.
std::vector<int> OpenDescriptors();
// OpenDescriptorCount is their number.
long OpenDescriptorCount();
// DescribeDescriptor is what descriptor fd refers to ("socket:[123]",
// "/dev/null"), for a failure message.
std::string DescribeDescriptor(int fd);
// ResidentKb is the resident memory in KiB, or -1 when it cannot be read.
long ResidentKb();

}  // namespace vesk::test

#endif  // VESK_TESTS_PROC_STATS_H
