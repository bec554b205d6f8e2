// Configuration files and the agent's init file, read one record at a time.
//
// Every scan is bounded by the member it fills: a line is read into a buffer
// of 256 bytes, and each "%s" of the scans carries the width of its member,
// checked below against the member sizes at compile time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "internal/alloc.h"
#include "vesk/debug.h"
#include "vesk/fileio.h"
#include "vesk/getport.h"

ConfigFile *sfp = nullptr;

namespace {

// The file name the reports' location lines give.
constexpr char kSourceFile[] = "k_fileio.cc";

// A report: the message, then its location (emitted by dlfprint when the
// message is a complete line).
#define REPORT(...) (dprintf(VESK_DEBUG_WARNING, __VA_ARGS__), dlfprint(__LINE__, kSourceFile))

// Record keywords.
constexpr char DESC[] = "sysDescr";
constexpr char SOID[] = "sysObjectID";
constexpr char LOCN[] = "sysLocation";
constexpr char CNTC[] = "sysContact";
constexpr char NAME[] = "sysName";
constexpr char ENTR[] = "snmpEnableAuthenTraps";
constexpr char COMM[] = "community";
constexpr char TRAP[] = "trap";

struct TextRecord {
  const char *keyword;
  int32_t type;
};
constexpr TextRecord kTextRecords[] = {
    {DESC, SNMP_INIT_SYS_DESCR}, {SOID, SNMP_INIT_SYS_OBJECT_ID}, {LOCN, SNMP_INIT_SYS_LOCATION},
    {CNTC, SNMP_INIT_SYS_CONTACT}, {NAME, SNMP_INIT_SYS_NAME},
};

// A line of at most 255 characters and its NUL.
constexpr std::size_t kLineSize = 256;
// The keyword: at most 95 characters are taken.
constexpr std::size_t kKeywordSize = 96;

constexpr char kKeywordScan[] = "%95s%n";
constexpr char kCommunityScan[] = "%255s %d.%d.%d.%d %236s";
constexpr char kTrapScan[] = "%255s %d.%d.%d.%d %hd";

// scan_width is the field width of the nth "%<width>s" of a scan format, or
// 0 when it has fewer.
constexpr std::size_t scan_width(const char *format, int nth) {
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    std::size_t width = 0;
    const char *q = p + 1;
    for (; *q >= '0' && *q <= '9'; ++q) width = width * 10 + static_cast<std::size_t>(*q - '0');
    if (*q == 's' && width != 0 && nth-- == 0) return width;
  }
  return 0;
}

constexpr std::size_t kNameSize = sizeof(std::declval<SnmpInitEntry &>().value.text);
constexpr std::size_t kLastWordSize = sizeof(std::declval<SnmpInitEntry &>().last.word);

static_assert(scan_width(kKeywordScan, 0) == kKeywordSize - 1);
static_assert(scan_width(kCommunityScan, 0) == kNameSize - 1);
static_assert(scan_width(kCommunityScan, 1) == kLastWordSize - 1);
static_assert(scan_width(kTrapScan, 0) == kNameSize - 1);
// The last word of the longest community line fits its member: keyword, one
// blank, a name of one character, one blank, the shortest address.
static_assert(kLastWordSize ==
              (kLineSize - 1) - (sizeof COMM - 1) - 1 - 1 - 1 - (sizeof "0.0.0.0" - 1) + 1);

// The records' layout is part of the interface.
static_assert(offsetof(ConfigFile, file_name) == 0 && sizeof(ConfigFile::file_name) == 96);
static_assert(offsetof(ConfigFile, stream) >= 96 &&
              offsetof(ConfigFile, line_count) > offsetof(ConfigFile, stream));
static_assert(sizeof(ConfigFile::line_count) == 4);
static_assert(offsetof(SnmpInitEntry, type) == 0 && sizeof(SnmpInitEntry::type) == 4);
static_assert(offsetof(SnmpInitEntry, line) == 4 && sizeof(SnmpInitEntry::line) == 4);
static_assert(offsetof(SnmpInitEntry, value) == 8 && sizeof(SnmpInitEntry::value) == 256);
static_assert(offsetof(SnmpInitEntry, address) == 264 && sizeof(SnmpInitEntry::address) == 4);
static_assert(offsetof(SnmpInitEntry, last) == 268 &&
              sizeof(SnmpInitEntry::last) == SNMP_INIT_LAST_SIZE + 1);
static_assert(sizeof(std::declval<SnmpInitEntry &>().value.number) == 4 &&
              sizeof(std::declval<SnmpInitEntry &>().last.port) == 2);

// address_of puts a.b.c.d together, a in the most significant byte, in
// 32-bit arithmetic: the numbers are not checked against 255.
uint32_t address_of(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) * 16777216u + static_cast<uint32_t>(b) * 65536u +
         static_cast<uint32_t>(c) * 256u + static_cast<uint32_t>(d);
}

// store_text copies text (at most 255 characters) into value as a
// NUL-terminated text.
void store_text(SnmpInitEntry *entry, const char *text) {
  std::size_t n = std::strlen(text);
  if (n > kNameSize - 1) n = kNameSize - 1;
  std::memcpy(entry->value.text, text, n);
  entry->value.text[n] = '\0';
}

}  // namespace

int OpenConfigFile(const char *name, int mode, ConfigFile **place) {
  if (std::strlen(name) >= sizeof(ConfigFile::file_name)) {
    REPORT("OpenConfigFile: file name too long: %s\n", name);
    *place = nullptr;
    return CONFIG_OPEN_FAILED;
  }
  ConfigFile *file = vesk::make<ConfigFile>();
  if (file == nullptr) {
    REPORT("OpenConfigFile: couldn't get ConfigFile struct\n");
    *place = nullptr;
    return CONFIG_OPEN_FAILED;
  }
  std::memcpy(file->file_name, name, std::strlen(name) + 1);
  file->line_count = 0;
  file->stream = std::fopen(name, mode == CONFIG_MODE_WRITE ? "w" : "r");
  *place = file;
  if (file->stream == nullptr) {
    REPORT("OpenConfigFile: can't open %s with mode %d\n", name, mode);
    return CONFIG_OPEN_FAILED;
  }
  return CONFIG_OPENED;
}

void CloseConfigFile(ConfigFile *file) {
  if (file == nullptr) return;
  if (file->stream != nullptr) std::fclose(file->stream);
  vesk::release(file);
}

int OpenSnmpInitFile(const char *name, int mode) { return OpenConfigFile(name, mode, &sfp); }

void CloseSnmpInitFile(void) {
  CloseConfigFile(sfp);
  // A second close, or a read after the close, then finds no file instead
  // of a released one.
  sfp = nullptr;
}

int ReadSnmpInitEntry(SnmpInitEntry *entry) {
  if (sfp == nullptr || sfp->stream == nullptr) {
    REPORT("ReadSnmpInitEntry: no open init file\n");
    return SNMP_INIT_END;
  }
  char line[kLineSize];
  char keyword[kKeywordSize];
  int keyword_end = 0;
  for (;;) {
    if (std::fgets(line, sizeof line, sfp->stream) == nullptr) return SNMP_INIT_END;
    // Counted in 32 bits, wrapping rather than overflowing.
    sfp->line_count = static_cast<int32_t>(static_cast<uint32_t>(sfp->line_count) + 1u);
    entry->line = sfp->line_count;
    if (char *comment = std::strchr(line, '#')) *comment = '\0';
    if (std::sscanf(line, kKeywordScan, keyword, &keyword_end) == 1) break;
  }
  char *rest = line + keyword_end;
  rest += std::strspn(rest, " \t");
  if (char *newline = std::strchr(rest, '\n')) *newline = '\0';

  for (const TextRecord &record : kTextRecords) {
    if (std::strcmp(keyword, record.keyword) != 0) continue;
    store_text(entry, rest);
    entry->type = record.type;
    return SNMP_INIT_RECORD;
  }

  if (std::strcmp(keyword, ENTR) == 0) {
    int enabled = 0;
    if (std::sscanf(rest, "%d", &enabled) != 1) {
      REPORT("ReadSnmpInitEntry: Unable to read snmpEnableAuthenTraps");
      return SNMP_INIT_BAD_LINE;
    }
    entry->value.number = enabled;
    entry->type = SNMP_INIT_ENABLE_AUTHEN_TRAPS;
    return SNMP_INIT_RECORD;
  }

  if (std::strcmp(keyword, COMM) == 0) {
    char name[kNameSize];
    char word[kLastWordSize];
    int a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(rest, kCommunityScan, name, &a, &b, &c, &d, word) != 6) {
      REPORT("ReadSnmpInitEntry: Unable to initialize community %s\n", rest);
      return SNMP_INIT_BAD_LINE;
    }
    std::memcpy(entry->value.text, name, std::strlen(name) + 1);
    std::memcpy(entry->last.word, word, std::strlen(word) + 1);
    entry->address = address_of(a, b, c, d);
    entry->type = SNMP_INIT_COMMUNITY;
    return SNMP_INIT_RECORD;
  }

  if (std::strcmp(keyword, TRAP) == 0) {
    char name[kNameSize];
    int a = 0, b = 0, c = 0, d = 0;
    short port = 0;
    const int items = std::sscanf(rest, kTrapScan, name, &a, &b, &c, &d, &port);
    if (items < 5) {
      REPORT("ReadSnmpInitEntry: Unable to initialize trap community %s\n", rest);
      return SNMP_INIT_BAD_LINE;
    }
    if (items == 5) port = static_cast<short>(GetSNMPTrapPort());
    std::memcpy(entry->value.text, name, std::strlen(name) + 1);
    entry->address = address_of(a, b, c, d);
    entry->last.port = port;
    entry->type = SNMP_INIT_TRAP;
    return SNMP_INIT_RECORD;
  }

  entry->type = SNMP_INIT_UNKNOWN;
  REPORT("ReadSnmpInitEntry: unknown record type %s\n", keyword);
  return SNMP_INIT_BAD_LINE;
}

int WriteSnmpInitFile(void) { return 0; }
