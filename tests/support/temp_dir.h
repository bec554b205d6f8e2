// TempDir is a fresh directory under /tmp, removed with everything in it at
// the end of scope.

#ifndef VESK_TESTS_SUPPORT_TEMP_DIR_H
#define VESK_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vesk::test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vesk-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // path is empty when the directory could not be made.
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  // Write puts content into the file at relative path name (directories
  // made as needed).
  void Write(const std::string &name, const std::string &content) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_TEMP_DIR_H
