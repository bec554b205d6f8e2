// A temporary $ORVETC for the platform tests: a fresh directory, with the
// environment variable pointing at it while the object lives.

#ifndef VESK_TESTS_PLATFORM_DIR_H
#define VESK_TESTS_PLATFORM_DIR_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::test {

class PlatformDir {
 public:
  PlatformDir() {
    char pattern[] = "/tmp/orv_test_XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/nonexistent";
    setenv("ORVETC", path_.c_str(), 1);
  }
  ~PlatformDir() {
    unsetenv("ORVETC");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PlatformDir(const PlatformDir &) = delete;
  PlatformDir &operator=(const PlatformDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // write puts text into the file name under the directory; its path.
  std::string write(const std::string &name, const std::string &text) const {
    const std::string full = file(name);
    std::ofstream out(full, std::ios::binary);
    out << text;
    return full;
  }

 private:
  std::string path_;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_PLATFORM_DIR_H
