// The debug-print layer: levels of the categories, the location line and
// when it is left out, the cut of long texts, the program's name, and the
// POSIX dprintf beside the library's in one program.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "internal/debug_state.h"
#include "support/log_capture.h"
#include "vesk/debug.h"

namespace {

using vesk::test::Events;
using vesk::test::TakeEvents;

Events debug(std::initializer_list<std::pair<int, std::string>> events) {
  Events out;
  for (const auto &[level, text] : events) out.push_back({level, "debug", text});
  return out;
}

// Restores LogLevel after a test that changes it.
class LogLevelGuard {
 public:
  LogLevelGuard() : saved_(LogLevel) {}
  ~LogLevelGuard() { LogLevel = saved_; }

 private:
  int32_t saved_;
};

TEST(Dprintf, LocatedMessageIsTwoEventsOfOneLevel) {
  EXPECT_EQ(dprintf(4096, "OpenConfigFile: can't open %s with mode %d\n", "/etc/x", 0), 0);
  dlfprint(12, "k_fileio.cc");
  EXPECT_EQ(TakeEvents(), debug({{4, "OpenConfigFile: can't open /etc/x with mode 0"},
                                 {4, "at line 12 in file k_fileio.cc"}}));

  // Not a complete line: no location.
  dprintf(4096, "ReadSnmpInitEntry: Unable to read %s", "snmpEnableAuthenTraps");
  dlfprint(12, "k_fileio.cc");
  EXPECT_EQ(TakeEvents(), debug({{4, "ReadSnmpInitEntry: Unable to read snmpEnableAuthenTraps"}}));

  // An empty format counts as a complete line.
  dprintf(128, "%s", "");
  EXPECT_EQ(TakeEvents(), debug({{7, ""}}));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  dprintf(128, "");
#pragma GCC diagnostic pop
  dlfprint(3, "f.c");
  EXPECT_EQ(TakeEvents(), debug({{7, ""}, {7, "at line 3 in file f.c"}}));

  // dlfprint reads the last dprintf and changes nothing: it can repeat.
  dprintf(8192, "done\n");
  dlfprint(1, "a.c");
  dlfprint(2, "b.c");
  EXPECT_EQ(TakeEvents(),
            debug({{3, "done"}, {3, "at line 1 in file a.c"}, {3, "at line 2 in file b.c"}}));
}

TEST(Dprintf, CategoryIsComparedAsAWhole) {
  const struct {
    int category;
    int level;
  } rows[] = {{4096, 4}, {8192, 3}, {128, 7}, {0, 3}, {4097, 3}, {4096 | 128, 3},
              {1, 3},    {-1, 3},   {INT32_MIN, 3}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.category);
    dprintf(row.category, "m\n");
    EXPECT_EQ(TakeEvents(), debug({{row.level, "m"}}));
  }
}

TEST(Dprintf, LogLevelFiltersOnlyTheLocation) {
  LogLevelGuard guard;
  EXPECT_EQ(LogLevel, 0x7fffffff);
  LogLevel = 0;
  dprintf(4096, "still emitted\n");
  dlfprint(5, "x.c");
  EXPECT_EQ(TakeEvents(), debug({{4, "still emitted"}}));

  // Category 0 always gets its location.
  dprintf(0, "zero\n");
  dlfprint(6, "x.c");
  EXPECT_EQ(TakeEvents(), debug({{3, "zero"}, {3, "at line 6 in file x.c"}}));

  // One shared bit is enough; a category with none is left out.
  LogLevel = 1;
  dprintf(4097, "shares bit 0\n");
  dlfprint(7, "x.c");
  dprintf(128, "shares nothing\n");
  dlfprint(8, "x.c");
  EXPECT_EQ(TakeEvents(), debug({{3, "shares bit 0"},
                                 {3, "at line 7 in file x.c"},
                                 {7, "shares nothing"}}));

  // A change takes effect at the next dlfprint.
  dprintf(4096, "late\n");
  LogLevel = 4096;
  dlfprint(9, "x.c");
  EXPECT_EQ(TakeEvents(), debug({{4, "late"}, {4, "at line 9 in file x.c"}}));
}

TEST(Dprintf, TextIsPrintedAsItIs) {
  dprintf(4096, "%s", "100% done %s %n\n\n");
  EXPECT_EQ(TakeEvents(), debug({{4, "100% done %s %n\n"}}));
  dprintf(4096, "\n");
  EXPECT_EQ(TakeEvents(), debug({{4, ""}}));
}

TEST(Dprintf, LongTextIsCutToTheBuffer) {
  const std::string max(8191, 'x');
  dprintf(4096, "%s", std::string(10000, 'x').c_str());
  EXPECT_EQ(TakeEvents(), debug({{4, max}}));
  // A newline cut off is not there to remove; one that fits is removed.
  dprintf(4096, "%s\n", max.c_str());
  EXPECT_EQ(TakeEvents(), debug({{4, max}}));
  dprintf(4096, "%s\n", max.substr(1).c_str());
  EXPECT_EQ(TakeEvents(), debug({{4, max.substr(1)}}));
  // The location line is cut alike.
  dprintf(4096, "m\n");
  dlfprint(1, std::string(9000, 'f').c_str());
  const std::string location = "at line 1 in file " + std::string(9000, 'f');
  EXPECT_EQ(TakeEvents(), debug({{4, "m"}, {4, location.substr(0, 8191)}}));
}

TEST(CallLibtolk, RemovesOneFinalNewlineInPlace) {
  char text[] = "two\n\n";
  call_libtolk(128, text);
  EXPECT_STREQ(text, "two\n");
  char empty[] = "";
  call_libtolk(4096, empty);
  char percent[] = "50% %d";
  call_libtolk(8192, percent);
  EXPECT_EQ(TakeEvents(), debug({{7, "two\n"}, {4, ""}, {3, "50% %d"}}));
}

TEST(SetProgname, KeepsTheBaseNameUpTo79Characters) {
  const std::string long_name(100, 'p');
  const std::string long_path = "/opt/" + long_name;
  const struct {
    const char *name;
    std::string stored;
  } rows[] = {
      {"/usr/lib/platform/snmpd", "snmpd"},
      {"snmpd", "snmpd"},
      {"./bin/", ""},
      {"/", ""},
      {"", ""},
      {long_name.c_str(), long_name.substr(0, 79)},
      {long_path.c_str(), long_name.substr(0, 79)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    SetProgname(row.name);
    EXPECT_EQ(vesk::progname(), row.stored);
  }
  SetProgname("/usr/bin/agent");
  SetProgname(nullptr);
  EXPECT_STREQ(vesk::progname(), "agent");
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(Basetime, IsZeroAndUntouched) {
  EXPECT_EQ(basetime, 0u);
  dprintf(4096, "x\n");
  dlfprint(1, "x.c");
  TakeEvents();
  EXPECT_EQ(basetime, 0u);
}

}  // namespace

// Below this line dprintf is the C library's again: both are linked into
// this program, and each call reaches its own.
#undef dprintf

namespace {

TEST(Dprintf, PosixDprintfStillWritesToItsDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(dprintf(fds[1], "posix %d\n", 42), 9);
  vesk_dprintf(4096, "library %d\n", 42);
  close(fds[1]);
  char got[32] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got - 1), 9);
  close(fds[0]);
  EXPECT_STREQ(got, "posix 42\n");
  EXPECT_EQ(TakeEvents(), debug({{4, "library 42"}}));
}

}  // namespace
