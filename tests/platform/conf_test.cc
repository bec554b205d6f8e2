// The platform configuration: the agent's port, the domain and
// control-board records, and the lines that are skipped. The record arrays
// are released with the seam's release_c, the free() that the seam counts.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/alloc.h"
#include "orv.h"
#include "platform_dir.h"
#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "veskmon.h"

namespace vesk::test {
namespace {

// The readers take no path: they find platform.conf through ORVETC, so a test only has to write
// the file before it calls them. conf() returns the file's path because the expected events quote
// it. A test that never calls conf() runs without the file.
struct Conf : testing::Test {
  PlatformDir dir;
  std::string conf(const std::string &text) { return dir.write("platform.conf", text); }
};

// record builds the bytes a record should hold: all zero but the host and
// the type at their offsets.
std::vector<unsigned char> record(std::size_t size, std::size_t type_offset,
                                  const std::string &host, const std::string &type) {
  // The strings are copied without their NUL; the zero fill supplies it along with the padding, so
  // comparing whole records also catches stray bytes after a string. Nothing is bounds-checked
  // here: the host must fit below type_offset and the type in the rest. With 1096 bytes and the
  // type at 320, 776 bytes remain, so 775 characters and a NUL fill them exactly.
  std::vector<unsigned char> r(size, 0);
  std::memcpy(r.data(), host.data(), host.size());
  std::memcpy(r.data() + type_offset, type.data(), type.size());
  return r;
}

// The list is taken by value, so the caller's copy stays as it was and can be extended again for
// the next reader.
Events Plus(Events a, const Event &b) {
  a.push_back(b);
  return a;
}

// Cuts the reader's array into one byte vector for each record, stepping by the record size. The
// bytes are copied, so the array may be released before the result is compared. A count of zero or
// less gives an empty list.
std::vector<std::vector<unsigned char>> records(void *array, int count, std::size_t size) {
  std::vector<std::vector<unsigned char>> out;
  const auto *bytes = static_cast<const unsigned char *>(array);
  for (int i = 0; i < count; ++i)
    out.emplace_back(bytes + static_cast<std::size_t>(i) * size,
                     bytes + static_cast<std::size_t>(i + 1) * size);
  return out;
}

TEST_F(Conf, RecordsAreByteExactAtTheirOffsetsInFileOrder) {
  // The longest strings that still leave room for a NUL: 319 + 1 fills the 320 bytes before a
  // domain's type, 255 + 1 the 256 before a control board's, and 775 + 1 the 776 after either
  // (1096 - 320 and 1032 - 256).
  const std::string host319(319, 'h');
  const std::string type775(775, 't');
  const std::string host255(255, 'c');
  // One file serves both readers, so each has to pass over the other's records, the port line, the
  // comments and the blank line without an event. The last line ends in CR LF, and its CR must not
  // become part of the type.
  conf("# platform\n"
       "\n"
       "domain alpha t1\n"
       "control-board cb0 t2   # a comment after a record\n"
       "\tdomain\t beta \tt3\n"
       "agent-port * 161\n"
       "domain " + host319 + " " + type775 + "\n"
       "control-board " + host255 + " " + type775 + "\r\n");
  int count = -1;
  void *domains = get_domain_config(&count);
  ASSERT_NE(domains, nullptr);
  // The array is cut by the header's constant while the expected records are built with the
  // literal 1096, so a change of ORV_DOMAIN_RECORD_SIZE fails here instead of shifting both sides
  // together.
  EXPECT_EQ(records(domains, count, ORV_DOMAIN_RECORD_SIZE),
            (std::vector<std::vector<unsigned char>>{
                record(1096, 320, "alpha", "t1"), record(1096, 320, "beta", "t3"),
                record(1096, 320, host319, type775)}));
  vesk::release_c(domains);
  void *boards = get_cb_config(&count);
  ASSERT_NE(boards, nullptr);
  EXPECT_EQ(records(boards, count, ORV_CB_RECORD_SIZE),
            (std::vector<std::vector<unsigned char>>{record(1032, 256, "cb0", "t2"),
                                                     record(1032, 256, host255, type775)}));
  vesk::release_c(boards);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(Conf, NoRecordsOfAKindGiveAnEmptyArray) {
  conf("agent-port * 161\n");
  int count = -1;
  // Null is kept for failure: a readable file without domain lines still gives an array that the
  // caller has to release, with the count set to 0.
  void *domains = get_domain_config(&count);
  ASSERT_NE(domains, nullptr);
  EXPECT_EQ(count, 0);
  vesk::release_c(domains);
}

TEST_F(Conf, AgentPortOfTheHostElseOfTheWildcard) {
  // A port of -1 stands for a failed lookup, and error is then the errno expected. The rows show
  // that the host's own record wins over the wildcard in either order, that the first of two
  // records for one host counts (1, not 2), and that 65535 is still a port.
  struct Case {
    const char *text;
    const char *host;
    int port;
    int error;
  } const cases[] = {
      {"agent-port alpha 1161\nagent-port * 161\n", "alpha", 1161, 0},
      {"agent-port * 161\nagent-port alpha 1161\n", "alpha", 1161, 0},
      {"agent-port * 161\nagent-port alpha 1161\n", "beta", 161, 0},
      {"agent-port alpha 1\nagent-port alpha 2\n", "alpha", 1, 0},
      {"agent-port alpha 65535\n", "alpha", 65535, 0},
      {"agent-port alpha 1161\n", "beta", -1, ENOENT},
      {"domain alpha t1\n", "alpha", -1, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Rewrites the same platform.conf before each lookup, so a result kept from an earlier reading
    // would show up as a wrong port.
    conf(c.text);
    errno = 0;
    EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, c.host), c.port);
    if (c.port == -1) {
      EXPECT_EQ(errno, c.error);
      // Taking the events also empties the log, so the check after this block holds for failed and
      // successful lookups alike.
      EXPECT_EQ(TakeEvents(), (Events{{4, "orv_conf",
                                       std::string("get_platform_port: no agent-port record for ") +
                                           c.host + "\n"}}));
    }
    EXPECT_EQ(TakeEvents(), Events{});
  }
}

TEST_F(Conf, OtherSelectorsAndANullHostAreRefused) {
  conf("agent-port * 161\n");
  // None of these is ORV_PORT_AGENT. The file does hold a wildcard record, so the refusal comes
  // from the selector and not from a missing port.
  for (int selector : {0, 2, -1}) {
    errno = 0;
    EXPECT_EQ(get_platform_port(selector, "alpha"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(TakeEvents(), (Events{{4, "orv_conf", "get_platform_port: unknown selector " +
                                                         std::to_string(selector) + "\n"}}));
  }
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(), (Events{{4, "orv_conf", "get_platform_port: null host\n"}}));
  // The count is the only way to learn the array's length, so a null pointer for it is refused
  // with EINVAL and no array is returned.
  EXPECT_EQ(get_domain_config(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(), (Events{{4, "orv_conf", "get_domain_config: null count\n"}}));
}

TEST_F(Conf, MalformedLinesAreSkippedWithAWarningAndTheRestCounts) {
  // The line is a std::string with an explicit length where it holds a NUL byte, since a plain
  // literal would end there. An empty fault marks a line that is well formed and gives no event.
  struct Case {
    std::string line;
    const char *fault;
  } const cases[] = {
      {"agent-port alpha", "missing field"},
      {"domain alpha", "missing field"},
      {"control-board", "missing field"},
      {"domain alpha t1 extra", "extra field"},
      {"agent-port alpha 161 # fine", ""},
      {"agent-port alpha 0", "port out of range"},
      {"agent-port alpha 65536", "port out of range"},
      {"agent-port alpha -1", "port out of range"},
      {"agent-port alpha 16a", "port out of range"},
      {"agent-port alpha 99999999999999999999", "port out of range"},
      {"Domain alpha t1", "unknown keyword"},
      {"cb alpha t1", "unknown keyword"},
      {"domain " + std::string(320, 'h') + " t1", "host too long"},
      {"control-board " + std::string(256, 'h') + " t1", "host too long"},
      {"domain alpha " + std::string(776, 't'), "platform type too long"},
      {"control-board alpha " + std::string(776, 't'), "platform type too long"},
      {"domain alpha " + std::string(2048, 't'), "line too long"},
      {std::string("domain al\0pha t1", 16), "NUL byte in line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    const std::string path = conf("domain first t0\n" + c.line + "\ndomain last t9\n");
    int count = -1;
    void *domains = get_domain_config(&count);
    ASSERT_NE(domains, nullptr);
    EXPECT_EQ(records(domains, count, ORV_DOMAIN_RECORD_SIZE),
              (std::vector<std::vector<unsigned char>>{record(1096, 320, "first", "t0"),
                                                       record(1096, 320, "last", "t9")}));
    vesk::release_c(domains);
    Events expected;
    if (*c.fault != '\0')
      expected.push_back({4, "orv_conf", "get_domain_config: " + path + ":2: " + c.fault + "\n"});
    EXPECT_EQ(TakeEvents(), expected);
  }
}

TEST_F(Conf, AMissingFileOrORVETCGivesAnErrorEvent) {
  // No file has been written yet, so both readers fail when they open it.
  errno = 0;
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "alpha"), -1);
  EXPECT_EQ(errno, ENOENT);
  int count = 0;
  EXPECT_EQ(get_cb_config(&count), nullptr);
  EXPECT_EQ(errno, ENOENT);
  const std::string missing = dir.file("platform.conf");
  EXPECT_EQ(TakeEvents(),
            (Events{{3, "orv_conf",
                     "get_platform_port: cannot open " + missing + ": No such file or directory\n"},
                    {3, "orv_conf",
                     "get_cb_config: cannot open " + missing + ": No such file or directory\n"}}));
  // An unset and an empty ORVETC are treated alike. The cast gives both list elements the type
  // const char *, without which the loop's list would have no single type.
  for (const char *value : {static_cast<const char *>(nullptr), ""}) {
    if (value == nullptr)
      unsetenv("ORVETC");
    else
      setenv("ORVETC", value, 1);
    // Earlier calls left ENOENT in errno too, so it is cleared to show that this call sets it.
    errno = 0;
    EXPECT_EQ(get_domain_config(&count), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(TakeEvents(), (Events{{3, "orv_conf", "get_domain_config: ORVETC is not set\n"}}));
  }
  setenv("ORVETC", std::string(5000, 'd').c_str(), 1);
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "alpha"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(TakeEvents(), (Events{{3, "orv_conf", "get_platform_port: ORVETC is too long\n"}}));
}

// A platform.conf that is not a regular file is refused at once by every
// reader (a FIFO without a writer would keep Snmp_Open waiting), and so is
// the session that needs it.
TEST_F(Conf, OnlyARegularFileIsRead) {
  Fifo fifo(dir.file("platform.conf"));
  // Holds the text after the caller's name. It still fits once a directory has taken the FIFO's
  // place, because the path and the message stay the same and only errno differs.
  const std::string refused = ": cannot open " + fifo.path() + ": not a regular file\n";
  int count = -1;
  errno = 0;
  EXPECT_EQ(get_domain_config(&count), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(get_cb_config(&count), nullptr);
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "alpha"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(TakeEvents(), (Events{{3, "orv_conf", "get_domain_config" + refused},
                                  {3, "orv_conf", "get_cb_config" + refused},
                                  {3, "orv_conf", "get_platform_port" + refused}}));
  setenv("TARQ_HOSTNAME", "alpha", 1);
  SnmpConfig config{};
  config.clusterName = const_cast<char *>("public");
  // The value -7 is a marker: finding it unchanged after the failed Snmp_Open shows that the first
  // descriptor was not written.
  int descriptors[2] = {-7, -7};
  EXPECT_EQ(Snmp_Open(&config, descriptors), -1);
  unsetenv("TARQ_HOSTNAME");
  EXPECT_EQ(descriptors[0], -7);
  // The session tries the domain records first and the control boards second. The first failure is
  // logged at level 7, the second at level 3, and no port lookup follows.
  EXPECT_EQ(TakeEvents(),
            (Events{{3, "orv_conf", "get_domain_config" + refused},
                    {7, "snmpmgr", "libveskmon:snmp_GetPlatformTypeViaDomainConfig:get_domain_config failed"},
                    {3, "orv_conf", "get_cb_config" + refused},
                    {3, "snmpmgr", "libveskmon:snmp_GetPlatformTypeViaCbConfig:get_cb_config failed"}}));
  std::filesystem::remove(fifo.path());
  std::filesystem::create_directory(fifo.path());
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "alpha"), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(TakeEvents(), (Events{{3, "orv_conf", "get_platform_port" + refused}}));
  std::filesystem::remove(fifo.path());
}

// A file of far more records and malformed lines than any platform has:
// each reading keeps at most 65536 records of its kind (one event when it
// stops) and reports the first 100 malformed lines, then their count.
TEST_F(Conf, OneReadingIsBoundedInRecordsAndEvents) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "bogus " + std::to_string(i) + "\n";
  for (int i = 0; i < 65536 + 2; ++i) text += "domain h" + std::to_string(i) + " t\n";
  text += "control-board cb t\nagent-port * 161\n";
  for (int i = 0; i < 20; ++i) text += "domain\n";
  const std::string path = conf(text);
  Events malformed;
  for (int line = 1; line <= 100; ++line)
    malformed.push_back({4, "orv_conf", "@: " + path + ":" + std::to_string(line) + ": unknown keyword\n"});
  const Event rest = {4, "orv_conf", "@: " + path + ": 50 more malformed lines not reported\n"};
  // Puts the reader's name in place of the leading "@", so one expected list serves three readers.
  // It works on a copy of the events.
  auto as = [](Events events, const std::string &caller) {
    for (Event &e : events) e.text.replace(0, 1, caller);
    return events;
  };

  int count = -1;
  void *domains = get_domain_config(&count);
  ASSERT_NE(domains, nullptr);
  EXPECT_EQ(count, 65536);
  const auto *last = static_cast<const char *>(domains) + 65535 * std::size_t{ORV_DOMAIN_RECORD_SIZE};
  EXPECT_STREQ(last, "h65535");
  vesk::release_c(domains);
  Events expected = malformed;
  // The event for the record limit appears although 100 malformed lines were already reported, so
  // it does not count against that bound. The total of unreported lines comes last, at the end of
  // the reading.
  expected.push_back({4, "orv_conf", "@: " + path + ":65667: more than 65536 domain records: "
                                                    "this and later ones skipped\n"});
  expected.push_back(rest);
  EXPECT_EQ(TakeEvents(), as(expected, "get_domain_config"));

  void *boards = get_cb_config(&count);
  ASSERT_NE(boards, nullptr);
  EXPECT_EQ(count, 1);
  vesk::release_c(boards);
  // The 65538 domain lines give no limit event here, because the limit applies only to the kind of
  // record being collected.
  EXPECT_EQ(TakeEvents(), as(Plus(malformed, rest), "get_cb_config"));
  EXPECT_EQ(get_platform_port(ORV_PORT_AGENT, "alpha"), 161);
  // The port line stands before the last 20 malformed lines, yet the count is still 50: the reader
  // goes on to the end of the file after it has found a wildcard match.
  EXPECT_EQ(TakeEvents(), as(Plus(malformed, rest), "get_platform_port"));
}

// A file longer than one read: lines cut across reads (CR LF ends), a line
// longer than the reader's buffer, a NUL byte after the first read, and a
// last line without its LF.
TEST_F(Conf, LinesAcrossReads) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "domain h" + std::to_string(i) + " t\r\n";
  text += "domain " + std::string(200000, 'x') + " t\n";
  text += std::string("domain al\0pha t\n", 16);
  text += "domain last t9";
  const std::string path = conf(text);
  int count = -1;
  void *domains = get_domain_config(&count);
  ASSERT_NE(domains, nullptr);
  const auto got = records(domains, count, ORV_DOMAIN_RECORD_SIZE);
  // Released before the size is asserted, since a failed ASSERT leaves the test at once. The
  // records were already copied.
  vesk::release_c(domains);
  ASSERT_EQ(got.size(), 5001u);
  for (int i : {0, 2730, 4999}) EXPECT_EQ(got[i], record(1096, 320, "h" + std::to_string(i), "t"));
  EXPECT_EQ(got[5000], record(1096, 320, "last", "t9"));
  EXPECT_EQ(TakeEvents(),
            (Events{{4, "orv_conf", "get_domain_config: " + path + ":5001: line too long\n"},
                    {4, "orv_conf", "get_domain_config: " + path + ":5002: NUL byte in line\n"}}));
}

TEST_F(Conf, FailedAllocationsLeaveNothing) {
  conf("domain alpha t1\ndomain beta t2\n");
  const Events no_memory = {{3, "orv_conf", "get_domain_config: malloc: " + kNoMemory + "\n"}};
  int count = 0;
  // Two allocations are expected, the file's buffer and the record array, hence two failure steps.
  // On success the array is handed to release_c.
  ForEachAllocationFailure([&] { return get_domain_config(&count); }, vesk::release_c,
                           {no_memory, no_memory});
  // An empty file takes the same two allocations, because the array is made even when there is
  // nothing to put in it.
  conf("");
  ForEachAllocationFailure([&] { return get_domain_config(&count); }, vesk::release_c,
                           {no_memory, no_memory});
}

}  // namespace
}  // namespace vesk::test
