// The platform configuration: get_platform_port, get_domain_config and
// get_cb_config read "$ORVETC/platform.conf" (format in orv.h) on every
// call.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/alloc.h"
#include "internal/diag.h"
#include "orv.h"
#include "text_file.h"

namespace {

constexpr char kModule[] = "orv_conf";

// The records of get_domain_config and get_cb_config.
struct RecordKind {
  const char *keyword;
  std::size_t size;
  // Where the platform type starts; its room runs from here to size.
  std::size_t type_offset;
};
constexpr RecordKind kDomain = {"domain", ORV_DOMAIN_RECORD_SIZE, ORV_DOMAIN_TYPE_OFFSET};
constexpr RecordKind kControlBoard = {"control-board", ORV_CB_RECORD_SIZE, ORV_CB_TYPE_OFFSET};
constexpr char kAgentPort[] = "agent-port";

// Where the configuration lies.
struct Path {
  char text[PATH_MAX];
};

// conf_path fills path from ORVETC; false (with errno and an event) when
// ORVETC is unset, empty or too long.
bool conf_path(const char *caller, Path &path) {
  const char *etc = std::getenv("ORVETC");
  if (etc == nullptr || *etc == '\0') {
    VESK_LOG(3, "%s: ORVETC is not set\n", caller);
    errno = ENOENT;
    return false;
  }
  // snprintf returns the length the whole path needs, so n equal to the buffer's size already
  // means a cut path: the NUL had no room.
  const int n = std::snprintf(path.text, sizeof path.text, "%s/%s", etc, ORV_CONF_FILE);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path.text) {
    VESK_LOG(3, "%s: ORVETC is too long\n", caller);
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

void warn(const char *caller, const Path &path, const orv::Line &line, const char *fault) {
  VESK_LOG(4, "%s: %s:%d: %s\n", caller, path.text, line.number, fault);
}

// check_line is null when the line is a well-formed record (or blank), else
// the fault that makes it skipped.
const char *check_line(const orv::Line &line, int *port) {
  // Each line is checked in full whichever function is reading, so get_domain_config also warns
  // about a bad agent-port line. The keyword is judged first, so an unknown one is reported as
  // such even when fields are missing too. port is written only for a valid agent-port record.
  if (line.count == 0) return nullptr;
  const orv::Field &keyword = line.fields[0];
  const bool agent = orv::same(keyword, kAgentPort);
  const RecordKind *kind = orv::same(keyword, kDomain.keyword)         ? &kDomain
                           : orv::same(keyword, kControlBoard.keyword) ? &kControlBoard
                                                                       : nullptr;
  if (!agent && kind == nullptr) return "unknown keyword";
  if (line.count < 3) return "missing field";
  if (line.count > 3) return "extra field";
  const orv::Field &host = line.fields[1];
  const orv::Field &value = line.fields[2];
  if (agent) {
    // The value must be exactly one number from 1 to 65535; 0 and 65536 are both refused. The
    // lower bound also lets get_platform_port use -1 for "not found".
    std::uint32_t arc = 0;
    if (orv::parse_arcs(value.text, value.length, &arc, 1) != 1 || arc < 1 || arc > 65535)
      return "port out of range";
    *port = static_cast<int>(arc);
    return nullptr;
  }
  if (host.length >= kind->type_offset) return "host too long";
  // The bound is strict to keep a byte for the NUL: with a size of 96 and a type_offset of 64, for
  // instance, 31 characters fit and 32 do not. add_record copies without checking lengths and
  // relies on this.
  if (value.length >= kind->size - kind->type_offset) return "platform type too long";
  return nullptr;
}

// Reporting of skipped lines: the first TextFile::kMaxReported get an
// event each; the rest are counted, and the count is reported once the
// reading ends.
struct Skipped {
  const char *caller;
  const Path &path;
  int unreported = 0;
  int reported = 0;

  void report(const orv::Line &line, const char *fault) {
    // Past the limit a fault is only counted, so a badly broken file cannot flood the log.
    if (reported == orv::TextFile::kMaxReported) {
      ++unreported;
      return;
    }
    ++reported;
    warn(caller, path, line, fault);
  }
  // Runs as for_each_record returns, after a failure path has set errno, so errno is kept across
  // the log call.
  ~Skipped() {
    if (unreported == 0) return;
    const int saved = errno;
    VESK_LOG(4, "%s: %s: %d more malformed lines not reported\n", caller, path.text, unreported);
    errno = saved;
  }
};

// for_each_record reads the configuration and calls take(line, port, path)
// for each well-formed record, warning about the others. take returns
// false to fail the read (it logged why). False with errno on failure.
template <class Take>
bool for_each_record(const char *caller, Take take) {
  // path is declared before skipped, which holds a reference to it, and so outlives the summary
  // that skipped logs when destroyed.
  Path path;
  if (!conf_path(caller, path)) return false;
  orv::TextFile file;
  const orv::OpenStatus opened = file.open(path.text);
  if (opened != orv::OpenStatus::kOpen) {
    const int saved = errno;
    if (opened == orv::OpenStatus::kNoMemory)
      VESK_LOG(3, "%s: malloc: %s\n", caller, std::strerror(saved));
    else
      VESK_LOG(3, "%s: cannot open %s: %s\n", caller, path.text,
               opened == orv::OpenStatus::kNotRegular ? orv::kNotRegularText
                                                      : std::strerror(saved));
    errno = saved;
    return false;
  }
  orv::Line line;
  line.number = 0;
  Skipped skipped{caller, path};
  for (;;) {
    const orv::LineStatus status = file.read_line(line);
    if (status == orv::LineStatus::kEnd) break;
    if (status == orv::LineStatus::kError) {
      const int saved = errno;
      VESK_LOG(3, "%s: cannot read %s: %s\n", caller, path.text, std::strerror(saved));
      errno = saved;
      return false;
    }
    // A line that is too long or holds a NUL is skipped like any malformed record; only a read
    // error or a false from take ends the read early.
    if (status == orv::LineStatus::kTooLong) {
      skipped.report(line, "line too long");
      continue;
    }
    if (status == orv::LineStatus::kNulByte) {
      skipped.report(line, "NUL byte in line");
      continue;
    }
    // Stays 0 for records other than agent-port.
    int port = 0;
    if (const char *fault = check_line(line, &port)) {
      skipped.report(line, fault);
      continue;
    }
    // A blank line passes check_line but stops here, so take can rely on exactly three checked
    // fields.
    if (line.count != 0 && !take(line, port, path)) return false;
  }
  return true;
}

// Records for free(), grown as they come, from room for as many as a large
// platform has.
constexpr int kFirstRoom = 64;
// bytes has space for room records, of which the first count are filled; both are in records, not
// bytes.
struct Records {
  unsigned char *bytes = nullptr;
  int count = 0;
  int room = 0;
};

bool add_record(const char *caller, const RecordKind &kind, Records &records,
                const orv::Line &line) {
  // Returns true because reaching the limit must not fail the read: the records already gathered
  // are still returned.
  if (records.count == orv::TextFile::kMaxRecords) return true;  // reported once, skipped
  if (records.count == records.room) {
    if (records.room > INT_MAX / 2) {
      VESK_LOG(3, "%s: too many records\n", caller);
      errno = EOVERFLOW;
      return false;
    }
    // Room goes 0, 64, 128 and so on, so the 65th record is the first to cause a copy.
    const int room = records.room == 0 ? kFirstRoom : records.room * 2;
    auto *bytes = static_cast<unsigned char *>(
        vesk::allocate_c(static_cast<std::size_t>(room) * kind.size));
    if (bytes == nullptr) {
      const int saved = errno;
      VESK_LOG(3, "%s: malloc: %s\n", caller, std::strerror(saved));
      errno = saved;
      return false;
    }
    // On the first growth records.bytes is still null and there is nothing to copy.
    if (records.count != 0)
      std::memcpy(bytes, records.bytes, static_cast<std::size_t>(records.count) * kind.size);
    // The old block is released only after its records are copied. If the allocation above fails,
    // it stays in records and read_records releases it.
    vesk::release_c(records.bytes);
    records.bytes = bytes;
    records.room = room;
  }
  unsigned char *record = records.bytes + static_cast<std::size_t>(records.count) * kind.size;
  // Clearing the whole record supplies the NULs after both texts, which are copied without one,
  // and leaves no stray bytes in the unused space.
  std::memset(record, 0, kind.size);
  const orv::Field &host = line.fields[1];
  const orv::Field &type = line.fields[2];
  std::memcpy(record + ORV_HOST_OFFSET, host.text, host.length);
  std::memcpy(record + kind.type_offset, type.text, type.length);
  ++records.count;
  return true;
}

// Gathers the records of one kind into a single block that passes to the caller. On failure it
// returns null with errno set and leaves *count untouched.
void *read_records(const char *caller, const RecordKind &kind, int *count) {
  if (count == nullptr) {
    VESK_LOG(4, "%s: null count\n", caller);
    errno = EINVAL;
    return nullptr;
  }
  Records records;
  bool full = false;
  const bool ok = for_each_record(caller, [&](const orv::Line &line, int, const Path &path) {
    if (!orv::same(line.fields[0], kind.keyword)) return true;
    // Warns at the first record over the limit only. Reading still goes on to the end, so
    // malformed lines further down are reported as well.
    if (records.count == orv::TextFile::kMaxRecords && !full) {
      full = true;
      VESK_LOG(4, "%s: %s:%d: more than %d %s records: this and later ones skipped\n", caller,
               path.text, line.number, orv::TextFile::kMaxRecords, kind.keyword);
    }
    return add_record(caller, kind, records, line);
  });
  // Records gathered before the failure are dropped: the caller gets the whole configuration or
  // nothing.
  if (!ok) {
    const int saved = errno;
    vesk::release_c(records.bytes);
    errno = saved;
    return nullptr;
  }
  // A file without records of this kind is a success with a count of 0. The one-byte block keeps
  // the result non-null, since null means failure.
  if (records.bytes == nullptr) {
    records.bytes = static_cast<unsigned char *>(vesk::allocate_c(1));
    if (records.bytes == nullptr) {
      const int saved = errno;
      VESK_LOG(3, "%s: malloc: %s\n", caller, std::strerror(saved));
      errno = saved;
      return nullptr;
    }
  }
  *count = records.count;
  return records.bytes;
}

}  // namespace

extern "C" {

int get_platform_port(int selector, const char *host) {
  if (selector != ORV_PORT_AGENT) {
    VESK_LOG(4, "get_platform_port: unknown selector %d\n", selector);
    errno = EINVAL;
    return -1;
  }
  if (host == nullptr) {
    VESK_LOG(4, "get_platform_port: null host\n");
    errno = EINVAL;
    return -1;
  }
  // The whole file is read before choosing, so a record for the host itself wins over a "*" record
  // wherever it stands. With "agent-port * 161" followed by "agent-port a 1161", host a gets 1161
  // and other hosts 161.
  int own = -1;
  int any = -1;
  const bool ok = for_each_record("get_platform_port", [&](const orv::Line &line, int port,
                                                          const Path &) {
    if (!orv::same(line.fields[0], kAgentPort)) return true;
    // The -1 test makes the first matching record win; later duplicates are ignored without a
    // warning.
    if (own == -1 && orv::same(line.fields[1], host)) own = port;
    if (any == -1 && orv::same(line.fields[1], "*")) any = port;
    return true;
  });
  // A read that fails part way gives -1 even if a matching record was already found.
  if (!ok) return -1;
  if (own != -1) return own;
  if (any != -1) return any;
  // The precision caps how much of the caller's host string goes into the log.
  VESK_LOG(4, "get_platform_port: no agent-port record for %.255s\n", host);
  errno = ENOENT;
  return -1;
}

void *get_domain_config(int *count) { return read_records("get_domain_config", kDomain, count); }

void *get_cb_config(int *count) { return read_records("get_cb_config", kControlBoard, count); }

}  // extern "C"
