// A child process that sees a services database of the test's choosing.
//
// RunWithServices forks; the child enters a mount namespace of its own,
// mounts an empty tmpfs on /etc there (the machine's /etc is untouched and
// unseen), writes an nsswitch.conf that sends service lookups to files and,
// unless services is null, an /etc/services with the given lines, then runs
// body with a descriptor to write its findings to. The parent gets what the
// child wrote. Each child starts from the parent's state, so remembered
// ports there are the parent's: the port tests never look a port up in the
// parent. Making the namespace needs CAP_SYS_ADMIN (root); without it the
// child reports why and the test is skipped, or fails where the environment
// variable CI is set, since CI must run these tests.

#ifndef VESK_TESTS_SERVICES_SANDBOX_H
#define VESK_TESTS_SERVICES_SANDBOX_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace vesk::test {

inline bool WriteAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string ReadAll(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// SetServices replaces /etc/services in the child (null: removes it).
inline bool SetServices(const char *services) {
  if (services == nullptr) return unlink("/etc/services") == 0 || errno == ENOENT;
  const int fd = open("/etc/services", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, services);
  return close(fd) == 0 && ok;
}

struct ChildRun {
  std::string skipped;  // why the child could not be isolated; empty when it was
  std::string output;   // what body wrote
  int status = -1;      // the child's wait status
};

inline ChildRun RunWithServices(const char *services, const std::function<void(int out)> &body) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.skipped = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    run.skipped = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    const int out = fds[1];
    auto refuse = [out](const char *what) {
      WriteAll(out, std::string("SKIP ") + what + ": " + std::strerror(errno));
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0) refuse("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refuse("making the mounts private");
    if (mount("vesk-test", "/etc", "tmpfs", 0, "size=256k,mode=0755") != 0)
      refuse("mounting a tmpfs on /etc");
    const int ns = open("/etc/nsswitch.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ns < 0 || !WriteAll(ns, "services: files\n") || close(ns) != 0)
      refuse("writing nsswitch.conf");
    if (!SetServices(services)) refuse("writing /etc/services");
    body(out);
    close(out);
    _exit(0);
  }
  close(fds[1]);
  std::string all = ReadAll(fds[0]);
  close(fds[0]);
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  if (all.rfind("SKIP ", 0) == 0)
    run.skipped = all.substr(5);
  else
    run.output = std::move(all);
  return run;
}

// Skips the test (or fails it under CI) when the child was not isolated.
#define VESK_SKIP_UNLESS_ISOLATED(run)                                              \
  do {                                                                              \
    if (!(run).skipped.empty()) {                                                   \
      if (std::getenv("CI") != nullptr && *std::getenv("CI") != '\0')               \
        FAIL() << "no private services database in CI: " << (run).skipped;         \
      GTEST_SKIP() << "needs a private mount namespace (run as root): " << (run).skipped; \
    }                                                                               \
  } while (0)

}  // namespace vesk::test

#endif  // VESK_TESTS_SERVICES_SANDBOX_H
