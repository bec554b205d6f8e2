// MIB name resolution: the MIB description (format in orv.h), its table
// mib_oid_table, and the identifiers made from and rendered as text.
//
// A loaded description keeps its names (NUL-terminated, one after the
// other) and its arcs in two arrays of its own; each entry of the table
// gives the offsets of its name and arcs there. A hash index of the names
// serves the name lookups.

#include <algorithm>
#include <array>
#include <string_view>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/alloc.h"
#include "internal/diag.h"
#include "mib_control.h"
#include "orv.h"
#include "text_file.h"

extern "C" {
MibOidEntry *mib_oid_table = nullptr;
int32_t mib_oid_count = 0;
}

namespace {

constexpr char kModule[] = "orv_mib";
// The fault of the first object beyond the most a description may hold.
constexpr char kTooManyObjects[] = "more than 65536 objects";
static_assert(orv::TextFile::kMaxRecords == 65536);

static_assert(sizeof(MibOidEntry) == 20);
static_assert(offsetof(MibOidEntry, access) == 8);
static_assert(offsetof(MibOidEntry, syntax) == 10);

struct Word {
  const char *text;
  int16_t value;
  std::size_t length = std::string_view(text).size();
};
constexpr Word kSyntaxes[] = {
    {"INTEGER", INTEGER_TYPE},     {"OCTET-STRING", OCTET_STRING_TYPE},
    {"NULL", NULL_TYPE},           {"OBJECT-IDENTIFIER", OBJECT_ID_TYPE},
    {"IpAddress", IP_ADDRESS_TYPE}, {"Counter", COUNTER_TYPE},
    {"Gauge", GAUGE_TYPE},         {"TimeTicks", TIME_TICKS_TYPE},
    {"Opaque", OPAQUE_TYPE},
};
constexpr Word kAccesses[] = {
    {"not-accessible", ORV_ACCESS_NOT_ACCESSIBLE},
    {"read-only", ORV_ACCESS_READ_ONLY},
    {"read-write", ORV_ACCESS_READ_WRITE},
    {"write-only", ORV_ACCESS_WRITE_ONLY},
};

template <std::size_t N>
bool lookup_word(const Word (&words)[N], const orv::Field &field, int16_t *value) {
  for (const Word &w : words) {
    if (w.length == field.length && std::memcmp(field.text, w.text, w.length) == 0) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_name_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
constexpr std::array<bool, 256> kNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = is_name_char(static_cast<char>(c));
  return t;
}();

// The names' hash (FNV-1a), one step a character.
constexpr std::uint32_t kHashStart = 2166136261u;
constexpr std::uint32_t hash_step(std::uint32_t h, unsigned char c) {
  return (h ^ c) * 16777619u;
}
std::uint32_t hash_of(const char *name, std::size_t length) {
  std::uint32_t h = kHashStart;
  for (std::size_t i = 0; i < length; ++i) h = hash_step(h, static_cast<unsigned char>(name[i]));
  return h;
}

// A growing array of T, from the allocation seam.
template <class T>
struct Array {
  T *items = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;

  // reserve makes room for n more; false when that fails or would pass
  // what the entries' 32-bit offsets can address.
  bool reserve(std::size_t n) {
    if (count + n <= room) return true;
    std::size_t want = room == 0 ? 64 : room * 2;
    while (want < count + n) want *= 2;
    if (want > UINT32_MAX) {
      errno = EOVERFLOW;
      return false;
    }
    T *bigger = vesk::make_array<T>(want);
    if (bigger == nullptr) return false;
    if (count != 0) std::memcpy(bigger, items, count * sizeof(T));
    vesk::release(items);
    items = bigger;
    room = want;
    return true;
  }
  void release() {
    vesk::release(items);
    *this = {};
  }
};

// A loaded description.
struct Table {
  Array<MibOidEntry> entries;
  Array<char> names;
  Array<std::uint32_t> arcs;
  // The hash index: room (a power of two) slots of entry indexes, -1 for
  // a free slot; a name's probe starts at its hash.
  Array<std::int32_t> slots;
  void release() {
    entries.release();
    names.release();
    arcs.release();
    slots.release();
  }
};

Table g_table;

const char *name_of(const Table &t, std::int32_t index) {
  return t.names.items + t.entries.items[index].name_offset;
}

// find is the entry index of the name (hash its hash_of), or -1.
std::int32_t find(const Table &t, const char *name, std::size_t length, std::uint32_t hash) {
  if (t.slots.room == 0) return -1;
  const std::size_t mask = t.slots.room - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::int32_t index = t.slots.items[i];
    if (index < 0) return -1;
    const MibOidEntry &e = t.entries.items[index];
    if (static_cast<std::size_t>(e.name_length) == length &&
        std::memcmp(t.names.items + e.name_offset, name, length) == 0)
      return index;
  }
}

std::int32_t find(const Table &t, const char *name, std::size_t length) {
  return find(t, name, length, hash_of(name, length));
}

// check_object is null when the line describes an object (filling entry,
// arcs and the name's hash), else its fault.
const char *check_object(const orv::Line &line, MibOidEntry &entry, std::uint32_t *arcs,
                         std::uint32_t *hash) {
  if (line.count < 4) return "missing field";
  if (line.count > 4) return "extra field";
  const orv::Field &name = line.fields[0];
  if (!is_letter(name.text[0])) return "bad name";
  std::uint32_t h = kHashStart;
  for (std::size_t i = 0; i < name.length; ++i) {
    const auto c = static_cast<unsigned char>(name.text[i]);
    if (!kNameChar[c]) return "bad name";
    h = hash_step(h, c);
  }
  *hash = h;
  if (name.length > ORV_MIB_NAME_MAX) return "name too long";
  const int n = orv::parse_arcs(line.fields[1].text, line.fields[1].length, arcs, OID_MAX_SUBIDS);
  if (n < 1) return "bad identifier";
  if (!lookup_word(kSyntaxes, line.fields[2], &entry.syntax)) return "unknown syntax";
  if (!lookup_word(kAccesses, line.fields[3], &entry.access)) return "unknown access";
  entry.oid_length = n;
  entry.name_length = static_cast<int32_t>(name.length);
  return nullptr;
}

// add_object appends the checked object of line to t; false on a failed
// allocation.
bool add_object(Table &t, const orv::Line &line, MibOidEntry entry, const std::uint32_t *arcs) {
  const orv::Field &name = line.fields[0];
  const auto n = static_cast<std::size_t>(entry.oid_length);
  if (!t.entries.reserve(1) || !t.names.reserve(name.length + 1) || !t.arcs.reserve(n))
    return false;
  entry.name_offset = static_cast<std::uint32_t>(t.names.count);
  entry.oid_offset = static_cast<std::uint32_t>(t.arcs.count);
  std::memcpy(t.names.items + t.names.count, name.text, name.length);
  t.names.items[t.names.count + name.length] = '\0';
  t.names.count += name.length + 1;
  std::memcpy(t.arcs.items + t.arcs.count, arcs, n * sizeof *arcs);
  t.arcs.count += n;
  t.entries.items[t.entries.count++] = entry;
  return true;
}

// What the loader keeps of each entry while it reads: its line and the
// hash of its name.
struct Seen {
  int line;
  std::uint32_t hash;
};

// Faults of one load: the first TextFile::kMaxReported get an event each;
// the rest are counted, and the count is reported before the load's end.
struct Faults {
  const char *path;
  int count = 0;
  bool report() {
    ++count;
    return count <= orv::TextFile::kMaxReported;
  }
  void report_line(int line, const char *fault) {
    if (report()) VESK_LOG(4, "NewMIBFromFile: %s:%d: %s\n", path, line, fault);
  }
  void summarise() const {
    if (count > orv::TextFile::kMaxReported)
      VESK_LOG(4, "NewMIBFromFile: %s: %d more faults not reported\n", path,
               count - orv::TextFile::kMaxReported);
  }
};

// report_duplicates warns about each duplicate name of t in name order (the
// names that are equal in file order, the first of them the original); false
// on a failed allocation.
bool report_duplicates(const Table &t, const Array<Seen> &seen, Faults &faults) {
  Array<std::int32_t> sorted;
  if (!sorted.reserve(t.entries.count)) return false;
  for (std::size_t i = 0; i < t.entries.count; ++i)
    sorted.items[i] = static_cast<std::int32_t>(i);
  std::int32_t *const begin = sorted.items;
  std::int32_t *const end = begin + t.entries.count;
  std::sort(begin, end, [&t](std::int32_t a, std::int32_t b) {
    const int c = std::strcmp(name_of(t, a), name_of(t, b));
    return c != 0 ? c < 0 : a < b;
  });
  for (std::int32_t *p = begin; p != end;) {
    std::int32_t *q = p + 1;
    while (q != end && std::strcmp(name_of(t, *p), name_of(t, *q)) == 0) {
      if (faults.report())
        VESK_LOG(4, "NewMIBFromFile: %s:%d: duplicate name %s (first on line %d)\n", faults.path,
                 seen.items[*q].line, name_of(t, *q), seen.items[*p].line);
      ++q;
    }
    p = q;
  }
  sorted.release();
  return true;
}

// index_names builds the hash index of t's entries and reports each
// duplicate name as a fault; false on a failed allocation.
bool index_names(Table &t, const Array<Seen> &seen, Faults &faults) {
  // At most half the slots are taken.
  if (!t.slots.reserve(t.entries.count * 2 == 0 ? 1 : t.entries.count * 2)) return false;
  std::fill(t.slots.items, t.slots.items + t.slots.room, -1);
  const std::size_t mask = t.slots.room - 1;
  bool duplicates = false;
  for (std::size_t e = 0; e < t.entries.count; ++e) {
    const MibOidEntry &entry = t.entries.items[e];
    const char *name = t.names.items + entry.name_offset;
    std::size_t i = seen.items[e].hash & mask;
    for (;; i = (i + 1) & mask) {
      const std::int32_t other = t.slots.items[i];
      if (other < 0) break;
      const MibOidEntry &o = t.entries.items[other];
      if (o.name_length == entry.name_length &&
          std::memcmp(t.names.items + o.name_offset, name,
                      static_cast<std::size_t>(entry.name_length)) == 0) {
        duplicates = true;
        break;
      }
    }
    if (t.slots.items[i] < 0) t.slots.items[i] = static_cast<std::int32_t>(e);
  }
  return !duplicates || report_duplicates(t, seen, faults);
}

int fail_allocation(Table &t, Array<Seen> &seen) {
  const int saved = errno;
  VESK_LOG(3, "NewMIBFromFile: malloc: %s\n", std::strerror(saved));
  t.release();
  seen.release();
  errno = saved;
  return -1;
}

// load reads path into t; the number of faults, or -1 (logged, errno) when
// the file cannot be read or memory runs out.
int load(const char *path, Table &t) {
  Array<Seen> seen;
  orv::TextFile file;
  const orv::OpenStatus opened = file.open(path);
  if (opened == orv::OpenStatus::kNoMemory) return fail_allocation(t, seen);
  if (opened != orv::OpenStatus::kOpen) {
    const int saved = errno;
    VESK_LOG(3, "NewMIBFromFile: cannot open %s: %s\n", path,
             opened == orv::OpenStatus::kNotRegular ? orv::kNotRegularText : std::strerror(saved));
    errno = saved;
    return -1;
  }
  orv::Line line;
  line.number = 0;
  Faults faults{path};
  std::uint32_t arcs[OID_MAX_SUBIDS];
  for (;;) {
    const orv::LineStatus status = file.read_line(line);
    if (status == orv::LineStatus::kEnd) break;
    const char *fault = nullptr;
    MibOidEntry entry{};
    std::uint32_t hash = 0;
    if (status == orv::LineStatus::kError) {
      const int saved = errno;
      VESK_LOG(3, "NewMIBFromFile: cannot read %s: %s\n", path, std::strerror(saved));
      t.release();
      seen.release();
      errno = saved;
      return -1;
    } else if (status == orv::LineStatus::kTooLong) {
      fault = "line too long";
    } else if (status == orv::LineStatus::kNulByte) {
      fault = "NUL byte in line";
    } else if (line.count == 0) {
      continue;
    } else {
      fault = check_object(line, entry, arcs, &hash);
    }
    if (fault == nullptr && faults.count == 0 &&
        t.entries.count == static_cast<std::size_t>(orv::TextFile::kMaxRecords))
      fault = kTooManyObjects;
    if (fault != nullptr) {
      faults.report_line(line.number, fault);
      continue;
    }
    if (faults.count != 0) continue;  // the load fails: only the faults matter now
    if (!seen.reserve(1) || !add_object(t, line, entry, arcs)) return fail_allocation(t, seen);
    seen.items[seen.count++] = {line.number, hash};
  }
  if (faults.count == 0 && !index_names(t, seen, faults)) return fail_allocation(t, seen);
  faults.summarise();
  seen.release();
  return faults.count;
}

// decimal_digits is the number of decimal digits of value: 1 to 10.
std::size_t decimal_digits(std::uint32_t value) {
  std::size_t n = 1;
  for (std::uint64_t bound = 10; value >= bound; bound *= 10) ++n;
  return n;
}

// put_decimal writes value in decimal as the digits characters that end
// before end.
void put_decimal(char *end, std::uint32_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
}

}  // namespace

void orv::mib::unload() {
  g_table.release();
  mib_oid_table = nullptr;
  mib_oid_count = 0;
}

extern "C" {

int NewMIBFromFile(const char *path) {
  if (path == nullptr) {
    VESK_LOG(4, "NewMIBFromFile: null path\n");
    errno = EINVAL;
    return -1;
  }
  Table loaded;
  const int faults = load(path, loaded);
  if (faults < 0) return -1;
  if (faults > 0) {
    VESK_LOG(3, "NewMIBFromFile: %s not loaded: %d faults\n", path, faults);
    loaded.release();
    errno = EINVAL;
    return -1;
  }
  g_table.release();
  g_table = loaded;
  mib_oid_table = g_table.entries.items;
  mib_oid_count = static_cast<int32_t>(g_table.entries.count);
  return 0;
}

int GetMIBTableIndex(const char *name) {
  if (name == nullptr) return -1;
  return find(g_table, name, std::strlen(name));
}

OID *MakeOIDFromDot(const char *text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const std::size_t length = std::strlen(text);
  std::uint32_t sids[OID_MAX_SUBIDS];
  if (text[0] >= '0' && text[0] <= '9') {
    const int n = orv::parse_arcs(text, length, sids, OID_MAX_SUBIDS);
    if (n < 0) {
      errno = EINVAL;
      return nullptr;
    }
    return MakeOID(sids, n);
  }
  // NAME or NAME.ARCS: check the whole text before looking the name up.
  if (!is_letter(text[0])) {
    errno = EINVAL;
    return nullptr;
  }
  const char *dot = std::strchr(text, '.');
  const std::size_t name_length = dot != nullptr ? static_cast<std::size_t>(dot - text) : length;
  if (!std::all_of(text, text + name_length, is_name_char)) {
    errno = EINVAL;
    return nullptr;
  }
  std::uint32_t suffix[OID_MAX_SUBIDS];
  int suffix_count = 0;
  if (dot != nullptr) {
    suffix_count = orv::parse_arcs(dot + 1, length - name_length - 1, suffix, OID_MAX_SUBIDS);
    if (suffix_count < 0) {
      errno = EINVAL;
      return nullptr;
    }
  }
  const std::int32_t index = find(g_table, text, name_length);
  if (index < 0) {
    errno = ENOENT;
    return nullptr;
  }
  const MibOidEntry &entry = g_table.entries.items[index];
  if (entry.oid_length + suffix_count > OID_MAX_SUBIDS) {
    errno = EINVAL;
    return nullptr;
  }
  std::memcpy(sids, g_table.arcs.items + entry.oid_offset,
              static_cast<std::size_t>(entry.oid_length) * sizeof *sids);
  std::memcpy(sids + entry.oid_length, suffix, static_cast<std::size_t>(suffix_count) * sizeof *sids);
  return MakeOID(sids, entry.oid_length + suffix_count);
}

int MakeDotFromOID(const OID *oid, char *buffer) {
  if (oid == nullptr || buffer == nullptr || oid->length < 0 ||
      (oid->length > 0 && oid->oid_ptr == nullptr)) {
    if (buffer != nullptr) buffer[0] = '\0';
    errno = EINVAL;
    return -1;
  }
  // Rendered in place. An identifier whose every arc fits at its longest
  // (ten digits and a dot) is written without further checks, most arcs
  // (those below 10) the short way; a longer one writes each arc only when
  // it fits with the NUL.
  constexpr std::size_t kLongestArc = 11;
  const auto arcs = static_cast<std::size_t>(oid->length);
  if (arcs < ORV_DOT_BUFFER_SIZE / kLongestArc) {
    char *out = buffer;
    for (std::size_t i = 0; i < arcs; ++i) {
      const std::uint32_t value = oid->oid_ptr[i];
      *out = '.';
      out += i != 0 ? 1 : 0;
      if (value < 10) {
        *out++ = static_cast<char>('0' + value);
        continue;
      }
      out += decimal_digits(value);
      put_decimal(out, value);
    }
    *out = '\0';
    return 0;
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < arcs; ++i) {
    const std::uint32_t value = oid->oid_ptr[i];
    const std::size_t n = (i != 0 ? 1 : 0) + decimal_digits(value);
    if (used + n + 1 > ORV_DOT_BUFFER_SIZE) {
      buffer[0] = '\0';
      errno = ERANGE;
      return -1;
    }
    buffer[used] = '.';
    used += n;
    put_decimal(buffer + used, value);
  }
  buffer[used] = '\0';
  return 0;
}

}  // extern "C"
