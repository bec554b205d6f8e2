// Child processes for the daemon tests.

#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Runs a program as a child with its standard output on a pipe, and bounds both reading that
// output and waiting for the end by deadlines. The constructor sets pid_ and out_ only after a
// successful spawn, so after a failed start the other methods find -1 and do nothing. ReadLine
// fills buffered_ from the pipe and cuts lines from it. Wait stores the exit status in status_;
// from then on the pid is reaped and may belong to another process, so Signal and the destructor
// no longer use it. RunProgram drains the output first and then waits, under one deadline.
extern char **environ;

namespace daemons {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A child killed by SIGKILL (9) gives 137, as a shell reports it.
std::optional<int> decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                 const std::string &stderr_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // The environment given replaces this process's settings of the same names.
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // The '=' stays in the name, so that a given "PATH=/x" replaces "PATH=" but leaves "PATHS="
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &given : environment) replaced |= given.rfind(name, 0) == 0;
    if (!replaced) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char *> env;
  // Pointers are taken only once env_strings is complete: a later push_back could move the strings
  // and leave them dangling.
  for (auto &s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> arg_ptrs;
  for (auto &s : args) arg_ptrs.push_back(s.data());
  arg_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 lacks the close-on-exec flag and survives the exec; both original
  // pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!stderr_path.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no signal blocked and default dispositions, in
  // case the test runner changed them.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, arg_ptrs[0], &actions, &attributes, arg_ptrs.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a write end, ReadLine would never see the end of output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return;
  }
  pid_ = pid;
  out_ = pipe_fds[0];
}

Process::~Process() {
  // With status_ set the child is already reaped, and its pid must not be signalled.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Process::ReadLine(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer comes first: if one read brought "a\nb\n", the second call returns "b" without
    // polling, even with a timeout of 0.
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the part of a line read so far stays in buffered_ for the next call.
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Process::Signal(int signo) {
  // The check on pid_ matters: kill with -1 would signal every process this one may signal.
  if (pid_ > 0 && !status_) kill(pid_, signo);
}

std::optional<int> Process::Wait(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so it is polled every 5 ms. It runs before the deadline check, so
    // even a timeout of 0 collects a child that has already ended.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode(status).value_or(-1);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int RunProgram(const std::vector<std::string> &argv, int timeout_ms, const std::string &stderr_path,
               std::string *out, const std::vector<std::string> &environment) {
  Process child(argv, environment, stderr_path);
  if (!child.started()) return -1;
  // Standard output is drained, so that a talkative program never blocks.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (auto line = child.ReadLine(remaining_ms(deadline)))
    if (out != nullptr) *out += *line + "\n";
  // Gets what the reading left: if output ends after 3000 of 10000 ms, up to 7000 remain. With no
  // status, the return destroys child, which kills it.
  const auto status = child.Wait(remaining_ms(deadline));
  return status.value_or(-1);
}

}  // namespace daemons
