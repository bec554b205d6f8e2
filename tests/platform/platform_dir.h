// A temporary $ORVETC for the platform tests: a fresh directory, with the
// environment variable pointing at it while the object lives.

#ifndef VESK_TESTS_PLATFORM_DIR_H
#define VESK_TESTS_PLATFORM_DIR_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

// A FIFO at a path, for the readers that must refuse it. A reader that
// opened it anyway would wait for a writer for ever: should the FIFO still
// be in place after kPatience, a writer opens it and goes at once, so that
// such a reader sees an empty file and its test fails instead of hanging
// (and again every 50 ms for the next such reader, until the end of scope).
class Fifo {
 public:
  static constexpr std::chrono::seconds kPatience{5};

  explicit Fifo(std::string path) : path_(std::move(path)) {
    std::filesystem::remove(path_);
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
    guard_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      std::chrono::milliseconds wait = kPatience;
      while (!done_.wait_for(lock, wait, [this] { return ended_; })) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ADD_FAILURE() << "a reader waited on the FIFO " << path_;
          ::close(fd);
        }
        wait = std::chrono::milliseconds(50);
      }
    });
  }
  ~Fifo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    done_.notify_all();
    guard_.join();
    std::filesystem::remove(path_);
  }
  Fifo(const Fifo &) = delete;
  Fifo &operator=(const Fifo &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool ended_ = false;
  std::thread guard_;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_PLATFORM_DIR_H
