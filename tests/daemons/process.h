// Child processes for the daemon tests: started with their standard output
// on a pipe, read line by line with a bound, and always stopped.

#ifndef VESK_TESTS_DAEMONS_PROCESS_H
#define VESK_TESTS_DAEMONS_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace daemons {

class Process {
 public:
  // Starts argv[0] (a path) with argv, and `environment` ("NAME=value")
  // added to this process's environment. Standard output comes back
  // through ReadLine; standard error goes to stderr_path when given,
  // otherwise it is inherited.
  Process(const std::vector<std::string> &argv, const std::vector<std::string> &environment = {},
          const std::string &stderr_path = "");
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  // Kills a child still running (SIGKILL) and reaps it.
  ~Process();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // ReadLine returns the next line of standard output without its newline,
  // or nothing at the end of output or after timeout_ms.
  std::optional<std::string> ReadLine(int timeout_ms = 5000);
  // Signal sends signo to the child, if it still runs.
  void Signal(int signo);
  // Wait waits up to timeout_ms for the child to end and returns its exit
  // status (128 + signal when a signal ended it), or nothing when it still
  // runs.
  std::optional<int> Wait(int timeout_ms = 5000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// RunProgram starts a program, waits up to timeout_ms for it and returns its
// exit status; a program still running then is killed and reported as -1.
// Its standard output goes to *out when given (lines joined with '\n').
int RunProgram(const std::vector<std::string> &argv, int timeout_ms = 10000,
               const std::string &stderr_path = "/dev/null", std::string *out = nullptr,
               const std::vector<std::string> &environment = {});

}  // namespace daemons

#endif  // VESK_TESTS_DAEMONS_PROCESS_H
