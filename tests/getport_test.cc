// Port resolution and the process title. Every lookup runs in a child that
// sees a services database of the test's own (services_sandbox.h), since a
// port once looked up is remembered for the life of the process; the title
// is tested in a program started with a real argument area
// (setupenviron_helper.cc), and in this process on areas built by hand.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "internal/alloc.h"
#include "services_sandbox.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/getport.h"

namespace {

using vesk::test::ChildRun;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::kNoMemory;
using vesk::test::RunWithServices;
using vesk::test::SetServices;
using vesk::test::TakeEvents;
using vesk::test::WriteAll;
using namespace std::string_literals;

// --- what a child sends back: one value and the events of each step ---

std::string encode(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "-";
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

std::string decode(const std::string &text) {
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

struct Step {
  int value;
  Events events;
  bool operator==(const Step &) const = default;
};

void PrintTo(const Step &s, std::ostream *os) {
  *os << "{" << s.value << ", " << testing::PrintToString(s.events) << "}";
}

// report sends a step's result, and the events since the last step, to the
// parent.
void report(int out, int value) {
  std::string text = "S " + std::to_string(value) + "\n";
  for (const auto &e : TakeEvents())
    text += "E " + std::to_string(e.level) + " " + e.module + " " + encode(e.text) + "\n";
  WriteAll(out, text);
}

std::vector<Step> steps_of(const ChildRun &run) {
  std::vector<Step> steps;
  std::istringstream in(run.output);
  std::string tag;
  while (in >> tag) {
    if (tag == "S") {
      Step s{};
      in >> s.value;
      steps.push_back(s);
    } else if (tag == "E" && !steps.empty()) {
      vesk::test::Event e{};
      std::string text;
      in >> e.level >> e.module >> text;
      e.text = decode(text);
      steps.back().events.push_back(e);
    }
  }
  return steps;
}

Events getport(std::initializer_list<std::pair<int, std::string>> events) {
  Events out;
  for (const auto &[level, text] : events) out.push_back({level, "getport", text});
  return out;
}

const std::string kSuccess = std::strerror(0);

// A database in which every port differs from the first answers.
constexpr char kOtherServices[] = "snmp 2001/udp\nsnmp-trap 2002/udp\norv_lum 2003/udp\n";

// --- the port functions ---

TEST(PortFunctions, FirstAnswerIsRemembered) {
  const struct {
    const char *title;
    const char *services;  // null: no services file
    int (*function)();
    int port;
    Events events;
  } rows[] = {
      {"trap port, no entry", "snmp 161/udp\n", GetSNMPTrapPort, 162,
       getport({{4, "GetSNMPTrapPort: no snmp-trap entry in /etc/services: " + kSuccess},
                {7, "trap port is 162 from #define SNMP_TRAP_PORT\n"}})},
      {"trap port, entry", "snmp-trap\t1162/udp\tsnmptrap # traps\n", GetSNMPTrapPort, 1162,
       getport({{7, "GetSNMPTrapPort: trap port 1162 from snmp-trap in /etc/services\n"}})},
      {"snmp port, entry", "snmp 161/tcp\nsnmp 1161/udp\n", GetSNMPPort, 1161,
       getport({{7, "GetSNMPPort: snmp port is 1161 from snmp in /etc/services\n"}})},
      {"snmp port, highest port", "snmp 65535/udp\n", GetSNMPPort, 65535,
       getport({{7, "GetSNMPPort: snmp port is 65535 from snmp in /etc/services\n"}})},
      {"snmp port, tcp entry only", "snmp 1161/tcp\n", GetSNMPPort, 161,
       getport({{4, "GetSNMPPort: no snmp entry in /etc/services: " + kSuccess},
                {7, "snmp port is 161 from #define SNMP_PORT\n"}})},
      {"snmp port, no services file", nullptr, GetSNMPPort, 161,
       getport({{4, std::string("GetSNMPPort: no snmp entry in /etc/services: ") +
                        std::strerror(ENOENT)},
                {7, "snmp port is 161 from #define SNMP_PORT\n"}})},
      {"agent port, no entry", "snmp 161/udp\nsnmp-trap 162/udp\n", GetORVSNMPPort, 5050,
       getport({{4, "GetORVSNMPPort: no orv_lum entry in /etc/services: " + kSuccess},
                {7, "snmp port is 5050 from #define ORV_SNMP_PORT\n"}})},
      {"agent port, entry", "orv_lum 6050/udp\n", GetORVSNMPPort, 6050,
       getport({{7, "GetORVSNMPPort: snmp port is 6050 from orv_lum in /etc/services\n"}})},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.title);
    const ChildRun run = RunWithServices(row.services, [&](int out) {
      report(out, row.function());
      // A second call neither looks up (the database now answers
      // otherwise) nor logs.
      SetServices(kOtherServices);
      report(out, row.function());
    });
    VESK_SKIP_UNLESS_ISOLATED(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(steps_of(run), (std::vector<Step>{{row.port, row.events}, {row.port, {}}}));
  }
}

TEST(PortFunctions, EachRemembersItsOwnPort) {
  const ChildRun run = RunWithServices("snmp 1161/udp\n", [](int out) {
    report(out, GetSNMPPort());
    SetServices(kOtherServices);
    report(out, GetSNMPTrapPort());
    report(out, GetORVSNMPPort());
    report(out, GetSNMPPort());
  });
  VESK_SKIP_UNLESS_ISOLATED(run);
  const std::vector<Step> expected = {
      {1161, getport({{7, "GetSNMPPort: snmp port is 1161 from snmp in /etc/services\n"}})},
      {2002, getport({{7, "GetSNMPTrapPort: trap port 2002 from snmp-trap in /etc/services\n"}})},
      {2003, getport({{7, "GetORVSNMPPort: snmp port is 2003 from orv_lum in /etc/services\n"}})},
      {1161, {}}};
  EXPECT_EQ(steps_of(run), expected);
}

// --- SetUpEnviron on the area the system laid out ---

struct Outcome {
  int result = -2;
  std::string area;
  bool replaced = false;
  std::vector<std::string> environ_strings;
  Events events;
  std::string shown;  // the process's name in process listings
};

// start_helper runs the helper program, in a child with a private services
// database holding "snmp 161/udp", with exactly args and env, and has it
// call SetUpEnviron(pass_argc, argv, pass_env ? envp : null).
ChildRun start_helper(const std::vector<std::string> &args, const std::vector<std::string> &env,
                      int pass_argc, bool pass_env) {
  return RunWithServices("snmp 161/udp\n", [&](int out) {
    std::vector<char *> argv, envp;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int in[2];
    if (pipe(in) != 0) _exit(3);
    WriteAll(in[1], std::to_string(pass_argc) + (pass_env ? " env\n" : " null\n"));
    close(in[1]);
    dup2(in[0], 0);
    dup2(out, 1);
    execve(SETUPENVIRON_HELPER, argv.data(), envp.data());
    _exit(4);
  });
}

Outcome outcome_of(const ChildRun &run) {
  Outcome o;
  std::istringstream in(run.output);
  std::string tag, text;
  while (in >> tag) {
    if (tag == "result") {
      in >> o.result;
    } else if (tag == "area") {
      in >> text;
      o.area = decode(text);
    } else if (tag == "replaced") {
      in >> o.replaced;
    } else if (tag == "env") {
      in >> text;
      o.environ_strings.push_back(decode(text));
    } else if (tag == "event") {
      vesk::test::Event e{};
      in >> e.level >> e.module >> text;
      e.text = decode(text);
      o.events.push_back(e);
    } else if (tag == "shown") {
      in >> text;
      o.shown = decode(text);
    }
  }
  return o;
}

std::string joined(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::string area;
  for (const auto &a : args) area += a + '\0';
  for (const auto &e : env) area += e + '\0';
  return area;
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST(SetUpEnviron, RewritesTheAreaTheSystemLaidOut) {
  const std::string a300(300, 'a');
  const struct {
    const char *title;
    std::vector<std::string> args, env;
    int pass_argc;  // -1: argc
    bool pass_env;
    std::string area;  // empty: unchanged
    bool replaced;
  } rows[] = {
      // L = 40, a title of 11: the title, its NUL, 26 blanks, the two old
      // bytes before the final NUL.
      {"title in arguments and environment", {"snmpd", "-v"},
       {"HOME=/root", "TERM=xterm-256colors"}, -1, true,
       "snmpd (161)\0"s + blanks(26) + "rs\0"s, true},
      // L = 5, A = 3: no title fits.
      {"one short argument", {"snmpd"}, {}, -1, false, "", false},
      {"one short argument, environment copied", {"snmpd"}, {"A=1"}, -1, true, "", true},
      {"environment not passed stays", {"snmpd", "-v"}, {"HOME=/root", "TERM=xterm-256colors"},
       -1, false, "", false},
      {"argc 0", {"snmpd", "-v"}, {"HOME=/root", "TERM=xterm-256colors"}, 0, true, "", false},
      // An empty environment: an empty copy, and the area is the arguments.
      {"empty environment", {"snmpd", "--a-long-argument-list"}, {}, -1, true,
       "snmpd (161)\0"s + blanks(14) + "st\0"s, true},
      // A = t + 1: the title fits with no blank; A = t: it does not.
      {"title just fits", {"snmpd", "12345678"}, {}, -1, false, "snmpd (161)\0"s + "78\0"s, false},
      {"title one too long", {"snmpd", "1234567"}, {}, -1, false, "", false},
      // The title is cut to 255 characters.
      {"long program name", {a300}, {}, -1, false,
       std::string(255, 'a') + '\0' + blanks(42) + "aa\0"s, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.title);
    const int pass_argc = row.pass_argc < 0 ? static_cast<int>(row.args.size()) : row.pass_argc;
    const ChildRun run = start_helper(row.args, row.env, pass_argc, row.pass_env);
    VESK_SKIP_UNLESS_ISOLATED(run);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    const Outcome o = outcome_of(run);
    EXPECT_EQ(o.result, 0);
    const std::string before = joined(row.args, row.env);
    EXPECT_EQ(o.area, row.area.empty() ? before : row.area);
    EXPECT_EQ(o.shown, row.area.empty() ? row.args[0] : row.area.c_str());
    EXPECT_EQ(o.replaced, row.replaced);
    EXPECT_EQ(o.environ_strings, row.env);
    EXPECT_EQ(o.events,
              getport({{7, "GetSNMPPort: snmp port is 161 from snmp in /etc/services\n"}}));
  }
}

// --- SetUpEnviron on areas built by hand ---

// The port as this process resolved it, and the title of name with it.
std::string title_of(const char *name) {
  return std::string(name) + " (" + std::to_string(GetSNMPPort()) + ")";
}

// Restores environ and releases the copy SetUpEnviron made.
class EnvironGuard {
 public:
  EnvironGuard() : saved_(environ) {}
  ~EnvironGuard() { restore(); }
  void restore() {
    if (environ == saved_) return;
    for (char **e = environ; *e != nullptr; ++e) vesk::release_c(*e);
    vesk::release_c(environ);
    environ = saved_;
  }

 private:
  char **saved_;
};

TEST(SetUpEnviron, FailedCopyChangesNothing) {
  GetSNMPPort();
  TakeEvents();
  const std::string original = "snmpd\0--a-long-argument\0A=1\0B=22\0"s;
  std::string area = original;
  char *argv[] = {&area[0], &area[6], nullptr};
  char *envp[] = {&area[24], &area[28], nullptr};
  EnvironGuard guard;
  char **const before = environ;
  ForEachAllocationFailure(
      [&] {
        const int r = SetUpEnviron(2, argv, envp);
        if (r == -1) {
          EXPECT_EQ(area, original);
          EXPECT_EQ(environ, before);
        }
        return r;
      },
      [&](int) {
        ASSERT_NE(environ, before);
        EXPECT_STREQ(environ[0], "A=1");
        EXPECT_STREQ(environ[1], "B=22");
        EXPECT_EQ(environ[2], nullptr);
        guard.restore();
      },
      {getport({{3, "can't duplicate environment: malloc: " + kNoMemory + "\n"}}),
       getport({{3, "can't duplicate environment string\n"}}),
       getport({{3, "can't duplicate environment string\n"}})});
  // The last run succeeded and wrote the title over the old strings.
  const std::string title = title_of("snmpd");
  const std::size_t length = original.size() - 1;  // L
  EXPECT_EQ(area, title + '\0' + blanks(length - 3 - title.size()) + "22\0"s);
}

TEST(SetUpEnviron, WritesOnlyTheRunOfAdjacentStrings) {
  GetSNMPPort();
  TakeEvents();
  EnvironGuard guard;
  // An argument that is not next to the one before it ends the area: only
  // argv[0] remains, and no title fits in it.
  std::string first = "snmpd";
  std::string elsewhere = std::string(64, 'x');
  char *argv[] = {first.data(), elsewhere.data(), nullptr};
  EXPECT_EQ(SetUpEnviron(2, argv, nullptr), 0);
  EXPECT_EQ(first, "snmpd");
  EXPECT_EQ(elsewhere, std::string(64, 'x'));

  // An environment string that is not next to the one before it (as after
  // a setenv) ends the area before it; the environment is copied whole.
  const std::string original = "snmpd\0--a-long-argument-list-here\0A=1\0"s;
  std::string area = original;
  std::string moved = "B=" + std::string(200, 'b');
  char *argv2[] = {&area[0], &area[6], nullptr};
  char *envp[] = {&area[34], moved.data(), nullptr};
  EXPECT_EQ(SetUpEnviron(2, argv2, envp), 0);
  const std::string title = title_of("snmpd");
  EXPECT_EQ(area, title + '\0' + blanks(original.size() - 1 - 3 - title.size()) + "=1\0"s);
  EXPECT_EQ(moved, "B=" + std::string(200, 'b'));
  ASSERT_NE(environ[0], nullptr);
  EXPECT_STREQ(environ[0], "A=1");
  EXPECT_EQ(environ[1], moved);
  EXPECT_EQ(environ[2], nullptr);
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
