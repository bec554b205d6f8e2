// The init-file reader: opening and closing, every record type, bad lines
// with their reports and location lines, long lines, and the bounds of every
// member of the entry.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/debug.h"
#include "vesk/fileio.h"
#include "vesk/getport.h"

namespace {

using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::TakeEvents;

// The source line of the report whose format starts with text.
int report_line(const std::string &text) {
  // Looks the line number up in the reader's source at run time, so edits that move a report do
  // not break the expectations. The first line that contains the text wins, counted from 1.
  std::ifstream source(K_FILEIO_SOURCE);
  std::string line;
  for (int n = 1; std::getline(source, line); ++n)
    if (line.find("REPORT(\"" + text) != std::string::npos) return n;
  // ADD_FAILURE does not stop the test; the 0 returned afterwards is a line number that no real
  // report has.
  ADD_FAILURE() << "no report " << text << " in " << K_FILEIO_SOURCE;
  return 0;
}

// A report: the message at level 4, and its location when it is a line.
Events reported(const std::string &format_start, const std::string &text, bool located = true) {
  Events out{{4, "debug", text}};
  if (located) {
    const std::string line = std::to_string(report_line(format_start));
    out.push_back({4, "debug", "at line " + line + " in file k_fileio.cc"});
  }
  return out;
}

// A file with the given content, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string &content) {
    // mkstemp replaces the six X characters in place, so the name must be a writable array. It is
    // copied to path_ only afterwards.
    char name[] = "/tmp/vesk_init_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    // Exactly the given characters are written, with no newline or NUL added, because several
    // tests depend on a last line without a newline.
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char *path() const { return path_.c_str(); }
  std::string content() const {
    // The file is opened anew on each call, so the result shows what is on disk at that moment,
    // including changes made through another stream.
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

// An entry with every byte set, so that members a record leaves alone show.
SnmpInitEntry fresh_entry() {
  SnmpInitEntry e;
  // The fill byte is not zero, so a missing terminator or an unexpected write is visible. 99 is
  // the type that rows use to mean unchanged.
  std::memset(&e, 0x5a, sizeof e);
  e.type = 99;
  return e;
}

// The reader keeps its open file in the global sfp, so the tests share that state. Closing it in
// TearDown gives the next test a clean start, even when an assertion ended this one early.
class InitFile : public testing::Test {
 protected:
  void SetUp() override {
    // The trap port's first lookup logs; take it before the reads.
    trap_port_ = GetSNMPTrapPort();
    // Events gathered so far are dropped, so that each test sees only the reports of its own
    // calls.
    TakeEvents();
  }
  void TearDown() override { CloseSnmpInitFile(); }
  void open(const TempFile &file) {
    // A failed ASSERT leaves only this helper, not the test that called it. The check below it
    // also requires that a successful open logs nothing.
    ASSERT_EQ(OpenSnmpInitFile(file.path(), CONFIG_MODE_READ), CONFIG_OPENED);
    EXPECT_EQ(TakeEvents(), Events{});
  }
  int trap_port_ = 0;
};

// The content has six lines, and the last one counts although it has no newline. Reading passes
// over all of them within a single call and reports the end.
TEST_F(InitFile, BlankAndCommentLinesAreCountedAndSkipped) {
  TempFile file("\n   \t \n# a comment\n  # indented comment\n\t\n#no final newline");
  open(file);
  SnmpInitEntry e = fresh_entry();
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_END);
  EXPECT_EQ(sfp->line_count, 6);
  // The entry's line is set even when no record was found. A further read at the end gives the
  // same result and logs nothing.
  EXPECT_EQ(e.line, 6);
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_END);
  EXPECT_EQ(TakeEvents(), Events{});
}

// The value 1048576 lies outside the 16-bit port range, so it cannot be mistaken for a port that a
// row really expects. check replaces it with the port looked up in SetUp.
constexpr int kTrapPort = 1 << 20;

// One init file and what its first read gives.
struct Row {
  const char *title = "";
  std::string content{};
  int result = SNMP_INIT_RECORD;
  int32_t type = 99;  // 99: left as it was
  int32_t line = 1;
  std::string text{};    // text records, community and trap names
  int32_t number = 0;    // snmpEnableAuthenTraps
  uint32_t address = 0;  // community and trap
  std::string word{};    // community
  int port = 0;          // trap; kTrapPort: GetSNMPTrapPort()
  Events events{};
};

// Result, type and line are compared for every row, but the values only for a record, since a
// rejected line promises nothing about them. Members that the record type does not use are
// compared with a fresh entry to show that the reader left them alone.
void check(const Row &row, int result, const SnmpInitEntry &e, int trap_port) {
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(e.type, row.type);
  EXPECT_EQ(e.line, row.line);
  const SnmpInitEntry untouched = fresh_entry();
  if (row.result != SNMP_INIT_RECORD) return;
  switch (row.type) {
    case SNMP_INIT_ENABLE_AUTHEN_TRAPS:
      EXPECT_EQ(e.value.number, row.number);
      break;
    case SNMP_INIT_COMMUNITY:
      EXPECT_EQ(e.value.text, row.text);
      EXPECT_EQ(e.address, row.address);
      EXPECT_EQ(e.last.word, row.word);
      break;
    case SNMP_INIT_TRAP:
      EXPECT_EQ(e.value.text, row.text);
      EXPECT_EQ(e.address, row.address);
      EXPECT_EQ(e.last.port, row.port == kTrapPort ? trap_port : row.port);
      // last.port shares its storage with last.word and takes the first two bytes. Everything
      // after them must still hold the fill pattern, so a trap line may not write a word there.
      EXPECT_EQ(std::memcmp(e.last.word + 2, untouched.last.word + 2, sizeof e.last - 2), 0);
      break;
    default:
      EXPECT_EQ(e.value.text, row.text);
      // A text record sets only value.text; a change to the address or to last would be an error.
      EXPECT_EQ(e.address, untouched.address);
      EXPECT_EQ(std::memcmp(&e.last, &untouched.last, sizeof e.last), 0);
  }
}

TEST_F(InitFile, Records) {
  // The fixed part, "community n " and a seven-character address, has 19 characters, and 19 + 236
  // = 255, the longest line read in one piece.
  const std::string word236(236, 'w');
  // "sysDescr " has 9 characters, and 9 + 246 = 255.
  const std::string text246(246, 't');
  // 8 + 112 = 120 characters, more than the report shows: the expected message keeps only the
  // first 95.
  const std::string keyword120 = "sysDescr" + std::string(112, 'k');
  // This report comes without a location event, so its line is not looked up in the source.
  const Events no_authen_traps =
      reported("ReadSnmpInitEntry: Unable to read",
               "ReadSnmpInitEntry: Unable to read snmpEnableAuthenTraps", /*located=*/false);
  // Text runs up to a comment sign or the newline, so trailing blanks and a carriage return stay.
  // Numbers end at the first character that does not fit: -7x gives -7, and a word may follow an
  // address without a blank. Address parts are not limited to 255 but added up in 32 bits: for
  // 256.1.-1.300, 256 * 16777216 wraps to 0, leaving 65536 - 256 + 300 = 65580. A trap line may
  // omit its port, but a community line needs its last word.
  const Row rows[] = {
      // Text records.
      {.title = "sysLocation with trailing blanks and a comment",
       .content = "# site\n\nsysLocation Room 101   # rack\n",
       .type = SNMP_INIT_SYS_LOCATION, .line = 3, .text = "Room 101   "},
      {.title = "sysDescr after blanks and tabs", .content = "sysDescr \t  Platform agent\n",
       .type = SNMP_INIT_SYS_DESCR, .text = "Platform agent"},
      {.title = "sysObjectID", .content = "sysObjectID 1.3.6.1.4.1.42.2.80\n",
       .type = SNMP_INIT_SYS_OBJECT_ID, .text = "1.3.6.1.4.1.42.2.80"},
      {.title = "sysContact without text", .content = "sysContact\n",
       .type = SNMP_INIT_SYS_CONTACT, .text = ""},
      {.title = "sysName without final newline", .content = "  sysName host-a",
       .type = SNMP_INIT_SYS_NAME, .text = "host-a"},
      {.title = "text up to the newline", .content = "sysDescr a\tb \r\n",
       .type = SNMP_INIT_SYS_DESCR, .text = "a\tb \r"},
      {.title = "longest text", .content = "sysDescr " + text246, .type = SNMP_INIT_SYS_DESCR,
       .text = text246},
      {.title = "keyword with a comment glued on", .content = "sysName#x\n",
       .type = SNMP_INIT_SYS_NAME, .text = ""},
      // snmpEnableAuthenTraps.
      {.title = "snmpEnableAuthenTraps 1", .content = "snmpEnableAuthenTraps 1\n",
       .type = SNMP_INIT_ENABLE_AUTHEN_TRAPS, .number = 1},
      {.title = "snmpEnableAuthenTraps -7x", .content = "snmpEnableAuthenTraps -7x\n",
       .type = SNMP_INIT_ENABLE_AUTHEN_TRAPS, .number = -7},
      {.title = "snmpEnableAuthenTraps alone", .content = "snmpEnableAuthenTraps\n",
       .result = SNMP_INIT_BAD_LINE, .events = no_authen_traps},
      {.title = "snmpEnableAuthenTraps yes", .content = "snmpEnableAuthenTraps yes\n",
       .result = SNMP_INIT_BAD_LINE, .events = no_authen_traps},
      // Communities.
      {.title = "community", .content = "community public 10.1.2.3 read-only\n",
       .type = SNMP_INIT_COMMUNITY, .text = "public",
       .address = 10u * 16777216 + 1 * 65536 + 2 * 256 + 3, .word = "read-only"},
      {.title = "community address in 32 bits", .content = "community x 256.1.-1.300 w\n",
       .type = SNMP_INIT_COMMUNITY, .text = "x", .address = 65536u - 256u + 300u, .word = "w"},
      {.title = "longest community line (255 characters)",
       .content = "community n 1.2.3.4" + word236, .type = SNMP_INIT_COMMUNITY, .text = "n",
       .address = 0x01020304u, .word = word236},
      {.title = "community without last word", .content = "community public 10.1.2.3\n",
       .result = SNMP_INIT_BAD_LINE,
       .events = reported("ReadSnmpInitEntry: Unable to initialize community",
                          "ReadSnmpInitEntry: Unable to initialize community public 10.1.2.3")},
      {.title = "community alone", .content = "community   \n", .result = SNMP_INIT_BAD_LINE,
       .events = reported("ReadSnmpInitEntry: Unable to initialize community",
                          "ReadSnmpInitEntry: Unable to initialize community ")},
      // Trap destinations.
      {.title = "trap without port", .content = "trap public 10.1.2.3\n", .type = SNMP_INIT_TRAP,
       .text = "public", .address = 0x0A010203u, .port = kTrapPort},
      {.title = "trap with port", .content = "trap public 10.1.2.3 1162\n", .type = SNMP_INIT_TRAP,
       .text = "public", .address = 0x0A010203u, .port = 1162},
      {.title = "trap with a negative port", .content = "trap t 0.0.0.1 -2\n",
       .type = SNMP_INIT_TRAP, .text = "t", .address = 1u, .port = -2},
      {.title = "trap with three address numbers", .content = "trap public 10.1.2\n",
       .result = SNMP_INIT_BAD_LINE,
       .events = reported("ReadSnmpInitEntry: Unable to initialize trap community",
                          "ReadSnmpInitEntry: Unable to initialize trap community public 10.1.2")},
      // Unknown keywords.
      {.title = "capital keyword", .content = "Community public 10.1.2.3 rw\n",
       .result = SNMP_INIT_BAD_LINE, .type = SNMP_INIT_UNKNOWN,
       .events = reported("ReadSnmpInitEntry: unknown record type",
                          "ReadSnmpInitEntry: unknown record type Community")},
      {.title = "keyword of 120 characters", .content = keyword120 + " x\n",
       .result = SNMP_INIT_BAD_LINE, .type = SNMP_INIT_UNKNOWN,
       .events = reported("ReadSnmpInitEntry: unknown record type",
                          "ReadSnmpInitEntry: unknown record type " + keyword120.substr(0, 95))},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.title);
    TempFile file(row.content);
    open(file);
    // Every row starts from a freshly filled entry, so nothing left by the row before can pass for
    // a result.
    SnmpInitEntry e = fresh_entry();
    // check takes e by reference, so it sees the entry as the read left it, whichever argument is
    // evaluated first.
    check(row, ReadSnmpInitEntry(&e), e, trap_port_);
    EXPECT_EQ(TakeEvents(), row.events);
    // TearDown closes only once per test, so each row must close its file before the next one is
    // opened.
    CloseSnmpInitFile();
  }
}

// One entry is reused for all five lines to show what a later record overwrites and what it leaves
// from an earlier one.
TEST_F(InitFile, ConsecutiveRecordsShareOneEntry) {
  TempFile file(
      "community public 10.1.2.3 read-only\n"
      "bogus line\n"
      "sysName host-b\n"
      "trap public 10.1.2.3\n"
      "snmpEnableAuthenTraps 0\n");
  open(file);
  SnmpInitEntry e = fresh_entry();
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  // A bad line is used up by the read that rejects it, and the next call goes on with the line
  // after it.
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_BAD_LINE);
  EXPECT_EQ(e.type, SNMP_INIT_UNKNOWN);
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(TakeEvents(), reported("ReadSnmpInitEntry: unknown record type",
                                   "ReadSnmpInitEntry: unknown record type bogus"));
  // sysName sets only its text: address and last word stay the community's.
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  EXPECT_EQ(e.type, SNMP_INIT_SYS_NAME);
  EXPECT_STREQ(e.value.text, "host-b");
  EXPECT_EQ(e.address, 0x0A010203u);
  EXPECT_STREQ(e.last.word, "read-only");
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  EXPECT_EQ(e.type, SNMP_INIT_TRAP);
  EXPECT_EQ(e.last.port, trap_port_);
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  // value.number shares its storage with value.text. Storing the 32-bit 0 overwrites the first
  // four characters of "public", and the check below finds "ic" from offset 4.
  EXPECT_EQ(e.value.number, 0);
  EXPECT_STREQ(e.value.text + 4, "ic");  // the rest of the trap's "public" stays
  EXPECT_EQ(e.line, 5);
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_END);
  EXPECT_EQ(sfp->line_count, 5);
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST_F(InitFile, LongLineIsReadAsSeveralLines) {
  // 255 characters, then the rest of the line as a second line.
  const std::string text(300, 'x');
  TempFile file("sysDescr " + text + "\nsysName n\n");
  open(file);
  SnmpInitEntry e = fresh_entry();
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  EXPECT_EQ(e.value.text, text.substr(0, 246));
  // The remainder starts with no known keyword, so its 54 letters are reported as an unknown
  // record type.
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_BAD_LINE);
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(TakeEvents(), reported("ReadSnmpInitEntry: unknown record type",
                                   "ReadSnmpInitEntry: unknown record type " + text.substr(246)));
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  // line counts pieces read, not newlines: sysName is on the second line of the file but is
  // numbered 3.
  EXPECT_EQ(e.line, 3);
  EXPECT_STREQ(e.value.text, "n");
}

// Every member stays within its bounds, whatever a line of up to 255
// characters holds: each word fills at most its member, NUL included.
TEST_F(InitFile, EveryMemberIsBounded) {
  // Each shape stretches one word as far as the line allows: the name, the last word, the address
  // digits, the text, the number or the keyword itself. For example, "community " has 10
  // characters and leaves 245 for the name.
  const std::string shapes[] = {
      "community " + std::string(245, 'n'),
      "community " + std::string(235, 'n') + " 1.2.3.4",
      "community n 1.2.3.4 " + std::string(235, 'w'),
      "community n 1.2.3.4" + std::string(236, 'w'),
      "community n " + std::string(243, '9'),
      "trap " + std::string(250, 'n'),
      "trap " + std::string(240, 'n') + " 1.2.3.4 5",
      "sysDescr " + std::string(246, 'd'),
      "snmpEnableAuthenTraps " + std::string(233, '9'),
      std::string(255, 'k'),
  };
  for (const std::string &shape : shapes) {
    SCOPED_TRACE(shape);
    // A longer shape would be split into two reads and would no longer test what it is meant to.
    ASSERT_LE(shape.size(), 255u);
    TempFile file(shape);
    open(file);
    // The entry alone in a block of its own size: AddressSanitizer sees a
    // write past its end.
    std::vector<SnmpInitEntry> one(1, fresh_entry());
    SnmpInitEntry &e = one[0];
    const int r = ReadSnmpInitEntry(&e);
    // Either a record or a bad line is acceptable here. Only the end would be wrong, because every
    // shape has something on its line.
    EXPECT_NE(r, SNMP_INIT_END);
    // The number record is left out because it stores an integer in the same bytes, where no
    // terminator is to be expected.
    if (r == SNMP_INIT_RECORD && e.type != SNMP_INIT_ENABLE_AUTHEN_TRAPS) {
      // memchr is limited to the member's size, so a missing NUL fails the check instead of
      // letting the search run on into the next member.
      EXPECT_NE(std::memchr(e.value.text, 0, sizeof e.value.text), nullptr);
    }
    // last.word is checked only for a community, since a trap keeps its port there.
    if (r == SNMP_INIT_RECORD && e.type == SNMP_INIT_COMMUNITY) {
      EXPECT_NE(std::memchr(e.last.word, 0, sizeof e.last.word), nullptr);
    }
    // The reports differ from shape to shape and are covered by other tests, so they are dropped
    // here.
    TakeEvents();
    CloseSnmpInitFile();
  }
}

// The call must return 0, leave the file's content unchanged and not disturb the open reader,
// which still delivers the first record afterwards.
TEST_F(InitFile, WriteSnmpInitFileDoesNothing) {
  TempFile file("sysName n\n");
  open(file);
  EXPECT_EQ(WriteSnmpInitFile(), 0);
  EXPECT_EQ(file.content(), "sysName n\n");
  SnmpInitEntry e = fresh_entry();
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_RECORD);
  EXPECT_EQ(TakeEvents(), Events{});
}

// Covers both states without a usable stream: sfp null, and sfp pointing to a record whose open
// failed. Each read must report the end and log the same message.
TEST_F(InitFile, ReadWithoutAnOpenFile) {
  SnmpInitEntry e = fresh_entry();
  ASSERT_EQ(sfp, nullptr);
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_END);
  EXPECT_EQ(TakeEvents(), reported("ReadSnmpInitEntry: no open init file",
                                   "ReadSnmpInitEntry: no open init file"));
  // After a failed open sfp holds a record without a stream.
  EXPECT_EQ(OpenSnmpInitFile("/nonexistent/init", CONFIG_MODE_READ), CONFIG_OPEN_FAILED);
  ASSERT_NE(sfp, nullptr);
  // The failed open has logged its own report, which is dropped so that the next comparison sees
  // only the read's.
  TakeEvents();
  EXPECT_EQ(ReadSnmpInitEntry(&e), SNMP_INIT_END);
  EXPECT_EQ(TakeEvents(), reported("ReadSnmpInitEntry: no open init file",
                                   "ReadSnmpInitEntry: no open init file"));
  // A close after the close is harmless.
  CloseSnmpInitFile();
  // Closing also frees and clears a record that never had a stream.
  EXPECT_EQ(sfp, nullptr);
  CloseSnmpInitFile();
  // Neither of the failed reads has touched the entry's type.
  EXPECT_EQ(e.type, 99);
}

// --- OpenConfigFile and CloseConfigFile ---

TEST(OpenConfigFile, OpensForReadingOrWriting) {
  TempFile file("old content\n");
  ConfigFile *f = nullptr;
  // 7 is neither of the named modes and still opens the file for reading, as the fgets below
  // proves.
  EXPECT_EQ(OpenConfigFile(file.path(), 7, &f), CONFIG_OPENED);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->file_name, file.path());
  EXPECT_EQ(f->line_count, 0);
  char got[32] = {};
  ASSERT_NE(std::fgets(got, sizeof got, f->stream), nullptr);
  EXPECT_STREQ(got, "old content\n");
  CloseConfigFile(f);

  EXPECT_EQ(OpenConfigFile(file.path(), CONFIG_MODE_WRITE, &f), CONFIG_OPENED);
  // Opening for writing empties the file at once, before anything is written.
  EXPECT_EQ(file.content(), "");
  EXPECT_GE(std::fputs("new\n", f->stream), 0);
  // The text may still sit in the stream's buffer, so the file is compared only after this close
  // has flushed it.
  CloseConfigFile(f);
  EXPECT_EQ(file.content(), "new\n");
  // Closing a null record is allowed and logs nothing.
  CloseConfigFile(nullptr);
  EXPECT_EQ(TakeEvents(), Events{});
}

// When the file cannot be opened, the caller still receives a record with the name and a null
// stream. It has to be closed like any other, and CloseConfigFile must cope with the missing
// stream.
TEST(OpenConfigFile, FailureToOpenStoresTheRecord) {
  ConfigFile *f = nullptr;
  EXPECT_EQ(OpenConfigFile("/nonexistent/dir/init", 1, &f), CONFIG_OPEN_FAILED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stream, nullptr);
  EXPECT_STREQ(f->file_name, "/nonexistent/dir/init");
  EXPECT_EQ(TakeEvents(), reported("OpenConfigFile: can't open",
                                   "OpenConfigFile: can't open /nonexistent/dir/init with mode 1"));
  CloseConfigFile(f);

  // The same variable is used again after its record was closed; the open stores a new record in
  // it. The mode appears in the message as a number, 2 for writing.
  EXPECT_EQ(OpenConfigFile("/nonexistent/dir/init", CONFIG_MODE_WRITE, &f), CONFIG_OPEN_FAILED);
  EXPECT_EQ(TakeEvents(), reported("OpenConfigFile: can't open",
                                   "OpenConfigFile: can't open /nonexistent/dir/init with mode 2"));
  CloseConfigFile(f);
}

TEST(OpenConfigFile, PathMustFitTheNameMember) {
  // 95 characters fit with their NUL; 96 are refused, not cut.
  const std::string fits = "/nonexistent/" + std::string(95 - 13, 'p');
  const std::string too_long = fits + "q";
  ConfigFile *f = nullptr;
  // Both paths fail to open, so the result alone cannot tell them apart. A record that holds the
  // full name shows that the length was accepted, while a null pointer shows that it was not.
  EXPECT_EQ(OpenConfigFile(fits.c_str(), 1, &f), CONFIG_OPEN_FAILED);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->file_name, fits);
  CloseConfigFile(f);
  TakeEvents();

  // f gets a non-null address that is not a record, so the null expected below can only have been
  // stored by the call.
  f = reinterpret_cast<ConfigFile *>(&f);
  EXPECT_EQ(OpenConfigFile(too_long.c_str(), 1, &f), CONFIG_OPEN_FAILED);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(TakeEvents(), reported("OpenConfigFile: file name too long",
                                   "OpenConfigFile: file name too long: " + too_long));
  EXPECT_EQ(OpenSnmpInitFile(too_long.c_str(), 1), CONFIG_OPEN_FAILED);
  // The refusal reaches the global as well: sfp is null here, unlike after an ordinary failed
  // open, which leaves a record.
  EXPECT_EQ(sfp, nullptr);
  TakeEvents();
  CloseSnmpInitFile();
}

TEST(OpenConfigFile, NoMemoryForTheRecord) {
  TempFile file("x\n");
  ConfigFile *f = nullptr;
  ForEachAllocationFailure(
      [&] {
        // The file exists and its name is short, so a result other than CONFIG_OPENED comes from
        // the failed allocation.
        const int r = OpenConfigFile(file.path(), 1, &f);
        if (r != CONFIG_OPENED) {
          // Without memory there is no record to hand out, so f must be null, in contrast to a
          // file that cannot be opened.
          EXPECT_EQ(f, nullptr);
        }
        return r == CONFIG_OPENED;
      },
      [&](bool) { CloseConfigFile(f); },
      {reported("OpenConfigFile: couldn't get ConfigFile struct",
                "OpenConfigFile: couldn't get ConfigFile struct")});
}

}  // namespace
