// The door server vesk-doord: fo_send_trap against it, its failover trap,
// connections served side by side, the guard against a second server and
// its clean end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session_env.h"
#include "support/log_capture.h"
#include "vesk.h"
#include "veskmon/helpers.h"
#include "veskmon/names.h"

// The tests spawn the vesk-doord program as a child process, usually on a socket in a fresh
// temporary directory, and call fo_send_trap in the test process, which finds the door through
// VESK_DOOR_PATH. A test has to wait for the socket to appear before it calls, and has to stop the
// server before it judges the exit status and the error text, which the child writes to a file.
// The log events of a call stay in the test process until TakeEvents collects them. The trap tests
// also look at the far end: a loopback UDP socket in one, a spawned trap sink and an SNMP session
// in the other.
extern char **environ;

namespace {

using vesk::test::Event;
using vesk::test::Events;
using vesk::test::TakeEvents;

// Bounds the polling loops on the server, so that a server that hangs fails its test instead of
// blocking the whole run.
constexpr auto kWait = std::chrono::seconds(5);

// lstat looks at the name itself, so a symbolic link counts as existing even if its target is
// gone. Any failure of lstat reads as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Doord runs vesk-doord with the given arguments; its standard error goes
// to the file log, which the test reads.
class Doord {
 public:
  // args is taken by value because argv points into its strings, which have to stay alive and
  // writable until posix_spawn returns. O_TRUNC empties the log for each new server, so errors()
  // shows only the latest server that was given this file.
  Doord(std::string log, std::vector<std::string> args) : log_(std::move(log)) {
    std::vector<char *> argv;
    static char program[] = DOORD_PROGRAM;
    argv.push_back(program);
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    EXPECT_EQ(posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A pid_ above 0 means a child not yet reaped, so a test that returns early on a failed ASSERT
  // leaves no process behind. SIGKILL also ends a server that pause has stopped.
  ~Doord() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // wait_for_path waits until path exists (or the server ended).
  bool wait_for_path(const std::string &path) {
    // The path is looked at before the child, so a path that existed before the spawn gives true
    // at once and says nothing about the new server. If the child has ended, its status is kept in
    // status_, and wait_exit can still report it.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (exists(path)) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // stop sends signal and returns the exit status, or -1 when the server
  // did not end in time (it is then killed).
  int stop(int signal) {
    // Once the child is reaped, pid_ is -1: no signal goes out, and wait_exit only decodes the
    // stored status. On a timeout the child stays alive here, and the destructor kills it.
    if (pid_ > 0) kill(pid_, signal);
    return wait_exit();
  }

  // pause stops the server (SIGSTOP) or lets it go on (SIGCONT).
  void pause(bool stopped) {
    if (pid_ > 0) kill(pid_, stopped ? SIGSTOP : SIGCONT);
  }

  // Gives the exit code of a normal end, or 128 plus the signal number, so a server ended by
  // SIGKILL (9) gives 137. -1 means it was still running after kWait; pid_ is then kept so that
  // the destructor can reap it.
  int wait_exit() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  // Reads the file from the start on every call, and a file that cannot be opened gives an empty
  // text. The text is sure to be complete only after the server has ended, so exact comparisons
  // come after stop or wait_exit.
  std::string errors() const {
    std::string text;
    FILE *f = std::fopen(log_.c_str(), "r");
    if (f == nullptr) return text;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

 private:
  std::string log_;
  // -1 when there is no child to signal or reap. It is reset as soon as waitpid has collected the
  // child, because the system may give the number to another process.
  pid_t pid_ = -1;
  // The raw waitpid status, meaningful only once the child has been reaped.
  int status_ = 0;
};

class DoordTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The
    // directory is created with mode 0700, which AnotherUserCannotTakeTheGuard relies on.
    char pattern[] = "/tmp/vesk-doord-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/snmpd_door";
    setenv("VESK_DOOR_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VESK_DOOR_PATH");
    unsetenv("VESK_DOOR_TIMEOUT");
    vesk::test::ForgetSession();
    // rmdir removes only an empty directory, so every name a test may have left goes first;
    // unlinking one that is absent just fails. For the link, unlink removes the link and not the
    // directory it points to.
    for (const char *name : {"first", "second"}) unlink(log(name).c_str());
    for (const std::string &left : {path_, path_ + ".lock", dir_ + "/link"}) unlink(left.c_str());
    rmdir(dir_.c_str());
  }
  std::string log(const char *name = "first") const { return dir_ + "/" + name + ".err"; }
  std::string dir_, path_;
};

TEST_F(DoordTest, AnswersItsStatus) {
  // The result comes from the status word in the second four bytes of the reply. A 4-byte reply
  // ends before that word, so it gives -1 even with status 0, while a 16-byte reply still gives
  // its status 9.
  struct Case {
    const char *status;
    const char *reply_bytes;
    int result;
    Events events;
  } cases[] = {
      {"0", "8", 0, {}},
      {"7", "8", 7, {{3, "orv_snmp", "fo_send_trap: door returned error 7 "}}},
      {"0", "4", -1, {{3, "orv_snmp", "fo_send_trap: door reply of 4 bytes is too short"}}},
      {"9", "16", 9, {{3, "orv_snmp", "fo_send_trap: door returned error 9 "}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << ", reply " << c.reply_bytes);
    Doord server(log(), {"--path", path_, "--status", c.status, "--reply-bytes", c.reply_bytes});
    ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
    // Two calls to one server show that it goes on serving after its first answer.
    for (int code : {1, 2}) {
      EXPECT_EQ(fo_send_trap(code), c.result);
      EXPECT_EQ(TakeEvents(), c.events);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_FALSE(exists(path_)) << "the socket outlived its server";
    EXPECT_EQ(server.errors(), "");
  }
}

TEST_F(DoordTest, NoServerAfterItEnded) {
  {
    Doord server(log(), {"--path", path_});
    ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
    EXPECT_EQ(server.stop(SIGINT), 0);
  }
  // ENOENT shows that the server removed its socket file when it ended. A socket file left with no
  // listener would give ECONNREFUSED instead.
  EXPECT_EQ(fo_send_trap(1), -1);
  const Events expected = {
      {3, "orv_snmp", "fo_send_trap: Unable to open door " + std::to_string(ENOENT)}};
  EXPECT_EQ(TakeEvents(), expected);
}

// However the door's path is spelt, a second server for it is refused, and
// the first one serves on at the same socket.
TEST_F(DoordTest, SecondServerForTheDoorIsRefused) {
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/link").c_str()), 0);
  // The first server answers 3 and each second one would answer 0, so the result of a call tells
  // which of them is serving.
  Doord first(log(), {"--path", path_, "--status", "3"});
  ASSERT_TRUE(first.wait_for_path(path_)) << first.errors();
  struct stat served;
  ASSERT_EQ(lstat(path_.c_str(), &served), 0);
  // The last spelling goes through the link and back. With dir_ as /tmp/vesk-doord-abc123, link/..
  // resolves to /tmp, and adding the base name leads to the same door again. Dropping "link/.." as
  // plain text would name a directory that does not exist, so this spelling catches a guard that
  // compares path strings.
  const std::string base = dir_.substr(dir_.rfind('/') + 1);
  const std::string spellings[] = {path_, dir_ + "//snmpd_door", dir_ + "/./snmpd_door",
                                   dir_ + "/link/snmpd_door",
                                   dir_ + "/link/../" + base + "/snmpd_door"};
  for (const std::string &spelling : spellings) {
    SCOPED_TRACE(spelling);
    Doord second(log("second"), {"--path", spelling, "--status", "0"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.errors(), "vesk-doord: a server already answers at " + spelling + "\n");
    struct stat now;
    ASSERT_EQ(lstat(path_.c_str(), &now), 0);
    // The same inode number shows that the socket file is still the one the first server bound,
    // not a new one under the same name.
    EXPECT_EQ(now.st_ino, served.st_ino) << "the socket was replaced";
    EXPECT_EQ(fo_send_trap(1), 3);
    // Status 3 logs an error event on each call; taking it here keeps it out of later checks.
    TakeEvents();
  }
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_FALSE(exists(path_ + ".lock")) << "the lock file outlived its server";
}

// Another user can take any name that has no permissions (the abstract
// socket namespace, names built from the door's path among them) and can
// try the guard's lock file, but not in a directory of this user's: the
// server starts and serves.
TEST_F(DoordTest, AnotherUserCannotTakeTheGuard) {
  const char kSetpriv[] = "/usr/bin/setpriv";
  const char kPython[] = "/usr/bin/python3";
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0 || access(kPython, X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and python3 to act as the user nobody";
  // The script binds both abstract names, tries the lock file, prints one word, and then stays
  // alive until its standard input closes or 30 seconds pass. It has to stay, because abstract
  // names vanish with the process that holds them, and the server must start while they are taken.
  const char kSquatter[] =
      "import fcntl, os, select, socket, sys\n"
      "door = sys.argv[1]\n"
      "names = []\n"
      "for name in ['\\0vesk-doord:' + door, '\\0' + door]:\n"
      "    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "    s.bind(name)\n"
      "    names.append(s)\n"
      "try:\n"
      "    lock = os.open(door + '.lock', os.O_RDWR | os.O_CREAT, 0o600)\n"
      "    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "    print('locked', flush=True)\n"
      "except OSError:\n"
      "    print('refused', flush=True)\n"
      "select.select([sys.stdin], [], [], 30)\n";
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipes are close-on-exec. The copies made by dup2 do not carry that flag, so the child
  // keeps only its standard input and output, and no stray pipe end.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {kSetpriv, "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", kPython, "-c", kSquatter, path_};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The other side ends with the test, whatever its outcome.
  struct Other {
    pid_t pid = -1;
    int in = -1;
    // Closing the write end gives the script end of file on its input; the kill then covers a
    // script that has not got that far.
    ~Other() {
      if (in >= 0) close(in);
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } other;
  ASSERT_EQ(posix_spawn(&other.pid, kSetpriv, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its copies of the child's ends. While it held out[1] open, the read below
  // could not see end of file if the child died without printing.
  close(in[0]);
  close(out[1]);
  other.in = in[1];
  std::string said;
  pollfd ready{out[0], POLLIN, 0};
  char ch;
  // Reads one byte at a time up to the newline. The loop also ends on 10 seconds of silence or on
  // end of file, and the comparison below then fails with whatever was said.
  while (said.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1 &&
         read(out[0], &ch, 1) == 1)
    said += ch;
  close(out[0]);
  ASSERT_EQ(said, "refused\n") << "the other user's side did not get as far as the lock";

  Doord server(log(), {"--path", path_, "--status", "5"});
  ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
  EXPECT_EQ(fo_send_trap(1), 5);
  TakeEvents();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.errors(), "");
}

TEST_F(DoordTest, ReplacesAStaleSocketButNoOtherFile) {
  {
    // A socket left behind by a server that is gone.
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing a bound socket does not remove its file, so the path now names a socket with no
    // listener.
    close(s);
    // And its lock file, which nobody holds any more.
    ASSERT_EQ(close(open((path_ + ".lock").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  }
  {
    Doord server(log(), {"--path", path_});
    ASSERT_TRUE(server.wait_for_path(path_));
    // The path existed before: wait until the new server answers there.
    int result = -1;
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Until the new server has replaced the stale socket, a call can fail and log an error each
    // time. Only the final result counts, and TakeEvents below discards the events of the failed
    // tries.
    while ((result = fo_send_trap(1)) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result, 0);
    TakeEvents();
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  // The stopped server has taken its socket away, so this open creates a regular file. Since the
  // path then exists from the start, the test waits for the exit and not for the path.
  ASSERT_EQ(close(open(path_.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  Doord server(log(), {"--path", path_});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_EQ(server.errors(), "vesk-doord: " + path_ + " exists and is not a socket\n");
  EXPECT_TRUE(exists(path_));
}

TEST_F(DoordTest, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--status", "x"}, {"--trap-port", "0"}, {"--reply-bytes", "3"}, {"extra"}, {"--bogus"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0]);
    Doord server(log(), args);
    // Bad arguments end the server with 2, which sets them apart from the 1 of a door it refuses
    // to serve.
    EXPECT_EQ(server.wait_exit(), 2);
    EXPECT_NE(server.errors().find("usage: vesk-doord"), std::string::npos);
  }
}

// A failover request accepted with status 0 sends the trap to the trap
// port first: enterprise specific, the code as its specific number and as
// the value of platformOrvFailoverCode.0; a refused one sends none.
TEST_F(DoordTest, SendsTheFailoverTrap) {
  const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one, and getsockname reads it back for
  // --trap-port.
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(sink, reinterpret_cast<sockaddr *>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  // Returns one datagram, or an empty vector when none arrives within wait_ms. A wait of 0 only
  // looks at what is already queued, which is how the test proves that the trap went out before
  // the reply.
  auto receive = [sink](int wait_ms) {
    std::vector<std::uint8_t> datagram(2048);
    pollfd ready{sink, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) != 1) return std::vector<std::uint8_t>{};
    const ssize_t n = recv(sink, datagram.data(), datagram.size(), 0);
    datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return datagram;
  };

  std::vector<std::uint32_t> code_arcs(std::begin(IDplatformOrvFailoverCode),
                                       std::end(IDplatformOrvFailoverCode));
  // The negative code checks that the sign survives in both the specific number and the variable's
  // value.
  for (std::int32_t code : {5, -2}) {
    SCOPED_TRACE(code);
    Doord server(log(), {"--path", path_, "--trap-port", port, "--community", "orvtrap"});
    ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
    EXPECT_EQ(fo_send_trap(code), 0);
    // Sent before the reply: it is there already.
    const std::vector<std::uint8_t> datagram = receive(0);
    ASSERT_FALSE(datagram.empty());
    int32_t error = -1;
    Authentication *auth =
        ParseAuthentication(datagram.data(), static_cast<int32_t>(datagram.size()), &error);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(auth->community->octet_ptr),
                          auth->community->length),
              "orvtrap");
    Pdu *pdu = ParsePdu(auth);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->type, TRAP_TYPE);
    // 6 is enterpriseSpecific among the SNMPv1 generic traps, the value with which the specific
    // number carries the meaning.
    EXPECT_EQ(pdu->generic_trap, 6);
    EXPECT_EQ(pdu->specific_trap, code);
    // The enterprise is the variable's identifier without its last three arcs, while the
    // variable's name in the trap is the full identifier with the instance 0 added. For an
    // identifier of 12 arcs that makes 9 and 13.
    EXPECT_EQ(std::vector<std::uint32_t>(pdu->enterprise->oid_ptr,
                                         pdu->enterprise->oid_ptr + pdu->enterprise->length),
              std::vector<std::uint32_t>(code_arcs.begin(), code_arcs.end() - 3));
    EXPECT_EQ(vesk::test::hex(pdu->agent_addr->octet_ptr, 4), "7F 00 00 01");
    ASSERT_NE(pdu->vb_list, nullptr);
    std::vector<std::uint32_t> name = code_arcs;
    name.push_back(0);
    EXPECT_EQ(std::vector<std::uint32_t>(pdu->vb_list->name->oid_ptr,
                                         pdu->vb_list->name->oid_ptr + pdu->vb_list->name->length),
              name);
    EXPECT_EQ(pdu->vb_list->value.type, INTEGER_TYPE);
    EXPECT_EQ(pdu->vb_list->value.sl_value, code);
    EXPECT_EQ(pdu->vb_list->next, nullptr);
    FreePdu(pdu);
    FreeAuthentication(auth);
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  {
    Doord refusing(log(), {"--path", path_, "--status", "4", "--trap-port", port});
    ASSERT_TRUE(refusing.wait_for_path(path_));
    EXPECT_EQ(fo_send_trap(8), 4);
    TakeEvents();
    EXPECT_EQ(refusing.stop(SIGTERM), 0);
  }
  // The refusing server has ended, so nothing more can arrive, and an immediate look is enough. It
  // would also show a second trap left over from the accepted codes.
  EXPECT_TRUE(receive(0).empty());
  close(sink);
}

// A failover handed to the door reaches a session as a trap: vesk-doord
// sends it to the trap sink vesk-trapsink, which forwards it over the trap
// channel.
TEST_F(DoordTest, FailoverTrapReachesASessionThroughTheTrapSink) {
  const std::string channel = dir_ + "/draxl";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char program[] = VESK_TRAPSINK;
  // With port 0 the sink listens on a port of the system's choice, which the test learns from the
  // ready line.
  char port_zero[] = "0";
  std::string channel_arg = channel;
  char *argv[] = {program, port_zero, channel_arg.data(), nullptr};
  // The sink ends with the test, whatever its outcome.
  struct Sink {
    pid_t pid = -1;
    ~Sink() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    // Resets pid after reaping, so the destructor does not signal it again. An end by signal gives
    // -1, which the check for 0 at the end of the test refuses.
    int Stop() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  } sink;
  ASSERT_EQ(posix_spawn(&sink.pid, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // "ready ADDRESS:PORT PATH" once it listens.
  std::string line;
  pollfd ready{out[0], POLLIN, 0};
  char ch;
  while (line.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1 &&
         read(out[0], &ch, 1) == 1)
    line += ch;
  close(out[0]);
  const std::size_t colon = line.rfind(':', line.find(' ', 6));
  ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
  const std::string port = line.substr(colon + 1, line.find(' ', colon) - colon - 1);

  setenv("TARQ_HOSTNAME", "alpha", 1);
  std::string mib = VESKMON_MIB_FILE;
  // The config holds bare pointers into mib, channel_arg and string literals, so the two strings
  // are locals that outlive the session.
  SnmpConfig config{};
  config.MIBfname = mib.data();
  config.clusterName = const_cast<char *>("harvel");
  config.host = const_cast<char *>("127.0.0.1");
  config.trap_fifo_path = channel_arg.data();
  config.port = 9;  // no request is made
  int32_t descriptors[2] = {-1, -1};
  ASSERT_EQ(Snmp_Open(&config, descriptors), 0) << testing::PrintToString(TakeEvents());
  ASSERT_EQ(Snmp_Ioctl(SNMP_SET_ASYNC), 0);
  {
    Doord server(log(), {"--path", path_, "--trap-port", port});
    ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
    EXPECT_EQ(fo_send_trap(21), 0);
    // The second descriptor is the one on which traps arrive. Waiting on it with a bound keeps a
    // lost trap from blocking Snmp_Receive.
    pollfd arrived{descriptors[1], POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1) << "the trap came through the sink";
    SnmpPdu *trap = nullptr;
    ASSERT_EQ(Snmp_Receive(descriptors[1], &trap), 0);
    ASSERT_NE(trap, nullptr);
    EXPECT_EQ(trap->type, TRAP_TYPE);
    EXPECT_EQ(trap->generic_trap, 6);
    EXPECT_EQ(trap->specific_trap, 21);
    ASSERT_NE(trap->vb_list, nullptr);
    std::string name;
    for (std::uint32_t arc : IDplatformOrvFailoverCode) name += std::to_string(arc) + ".";
    EXPECT_EQ(std::string(trap->vb_list->name), name + "0");
    EXPECT_EQ(trap->vb_list->value->sl_value, 21);
    Snmp_FreeSnmpPdu(trap);
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  // The session is closed before the sink is stopped, and the channel is unlinked last, because
  // TearDown does not know this name and could not remove the directory with it inside.
  Snmp_Ioctl(SNMP_SET_SYNC);
  Snmp_Close();
  unsetenv("TARQ_HOSTNAME");
  EXPECT_EQ(sink.Stop(), 0);
  unlink(channel.c_str());
  TakeEvents();
}

// An idle connection: connected, and sending nothing. -1 when the server
// would not take it at once.
int ConnectIdle(const std::string &path) {
  // Non-blocking, so a full listen queue fails at once with EAGAIN instead of holding up the test.
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    // close may change errno, and callers need the value from connect: they retry on EAGAIN and
    // print the rest.
    const int error = errno;
    close(s);
    errno = error;
    return -1;
  }
  return s;
}

// Dropped says whether the server closed the connection within wait_ms.
bool Dropped(int connection, int wait_ms) {
  // A close by the server makes the socket readable with a hang-up, so poll sees it without
  // reading. Data from the server would count too, but these connections have sent no request to
  // be answered. A wait of 0 only checks the present state.
  pollfd ended{connection, POLLIN, 0};
  return poll(&ended, 1, wait_ms) == 1 && (ended.revents & (POLLHUP | POLLIN)) != 0;
}

struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) close(fd);
  }
};

// A good request is answered at once, whatever other connections do; the
// idle ones are still open when it is.
TEST_F(DoordTest, IdleConnectionsHoldUpNoRequest) {
  // The long request wait keeps the server from dropping idle connections during the test, which
  // would hide whether they hold up a request. Thirty of them also stay below the cap of 64.
  Doord server(log(), {"--path", path_, "--request-wait", "60000"});
  ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
  Descriptors idle;
  for (int i = 0; i < 30; ++i) {
    idle.fds.push_back(ConnectIdle(path_));
    ASSERT_GE(idle.fds.back(), 0) << "connection " << i << ": " << std::strerror(errno);
  }
  setenv("VESK_DOOR_TIMEOUT", "5", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fo_send_trap(4), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(TakeEvents(), Events{});
  for (int fd : idle.fds) EXPECT_FALSE(Dropped(fd, 0));
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.errors(), "");
}

// Beyond 64 waiting connections the one that has waited longest is
// dropped; a connection that sends nothing is dropped when its time is up.
TEST_F(DoordTest, ConnectionsBeyondTheCapOrTheirTimeAreDropped) {
  {
    Doord server(log(), {"--path", path_, "--request-wait", "60000"});
    ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
    Descriptors idle;
    // 65 is one more than the cap, so exactly the first connection has to go.
    for (int i = 0; i < 65; ++i) {
      // The server takes them as they come; its queue may be full a moment.
      int fd = -1;
      const auto until = std::chrono::steady_clock::now() + kWait;
      // Only EAGAIN, a full queue, is tried again; any other error ends the loop and fails the
      // assertion below.
      while ((fd = ConnectIdle(path_)) < 0 && errno == EAGAIN &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
      idle.fds.push_back(fd);
    }
    EXPECT_TRUE(Dropped(idle.fds[0], 5000)) << "the oldest was kept";
    // The others are checked only after the first is seen to be dropped, and before fo_send_trap,
    // whose own connection would again be one more than the cap.
    for (std::size_t i = 1; i < idle.fds.size(); ++i) EXPECT_FALSE(Dropped(idle.fds[i], 0)) << i;
    EXPECT_EQ(fo_send_trap(4), 0);
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }
  Doord server(log(), {"--path", path_, "--request-wait", "200"});
  ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
  Descriptors idle;
  idle.fds.push_back(ConnectIdle(path_));
  ASSERT_GE(idle.fds[0], 0);
  EXPECT_TRUE(Dropped(idle.fds[0], 3000)) << "an idle connection was kept";
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.errors(), "");
}

// A server that never answers (stopped) fails the call after
// VESK_DOOR_TIMEOUT seconds, with the door and the wait named.
TEST_F(DoordTest, AStoppedServerFailsTheCallInTime) {
  Doord server(log(), {"--path", path_});
  ASSERT_TRUE(server.wait_for_path(path_)) << server.errors();
  // The system still completes connections to the listening socket of a stopped process, as long
  // as its queue has room. The call therefore connects, and its time runs out waiting for the
  // reply.
  server.pause(true);
  setenv("VESK_DOOR_TIMEOUT", "2", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fo_send_trap(1), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited for its 2 seconds, with 100 ms of tolerance;
  // the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
  const Events expected = {
      {3, "orv_snmp", "fo_send_trap: door " + path_ + " did not answer within 2 s"}};
  EXPECT_EQ(TakeEvents(), expected);
  // The server has to run again before stop, because a stopped process does not act on SIGTERM
  // until it is continued, and stop would then give -1.
  server.pause(false);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
