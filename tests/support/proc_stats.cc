/*
 * Measures the calling process through Linux's /proc/self, so a test can compare descriptors and
 * memory before and after a long run.
 */
#include "support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::test {

std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  // Listing the directory takes a descriptor too, and it appears among the entries; counting it
  // would make each result one too high.
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

long OpenDescriptorCount() { return static_cast<long>(OpenDescriptors().size()); }

std::string DescribeDescriptor(int fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[256];
  const ssize_t n = readlink(path, target, sizeof target - 1);
  // readlink writes no terminating null, so the string below is built from the returned length.
  if (n < 0) return "?";
  return std::string(target, static_cast<std::size_t>(n));
}

long ResidentKb() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) {
      kb = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kb;
}

}  // namespace vesk::test
