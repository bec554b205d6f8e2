// MIB name resolution: the MIB description (format in orv.h), its table
// mib_oid_table, and the identifiers made from and rendered as text.
//
// A loaded description keeps its names (NUL-terminated, one after the
// other) and its arcs in two arrays of its own; each entry of the table
// gives the offsets of its name and arcs there. A sorted index of the
// entries serves the name lookups.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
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

static_assert(sizeof(MibOidEntry) == 20);
static_assert(offsetof(MibOidEntry, access) == 8);
static_assert(offsetof(MibOidEntry, syntax) == 10);

struct Word {
  const char *text;
  int16_t value;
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
    if (orv::same(field, w.text)) {
      *value = w.value;
      return true;
    }
  }
  return false;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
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
  Array<std::int32_t> sorted;  // entry indexes in name order
  void release() {
    entries.release();
    names.release();
    arcs.release();
    sorted.release();
  }
};

Table g_table;

const char *name_of(const Table &t, std::int32_t index) {
  return t.names.items + t.entries.items[index].name_offset;
}

// compare orders a name of length characters against a loaded one.
int compare(const char *name, std::size_t length, const char *loaded) {
  const int c = std::strncmp(name, loaded, length);
  if (c != 0) return c;
  return loaded[length] == '\0' ? 0 : -1;
}

// find is the entry index of the name, or -1.
std::int32_t find(const Table &t, const char *name, std::size_t length) {
  std::size_t lo = 0;
  std::size_t hi = t.sorted.count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::int32_t index = t.sorted.items[mid];
    const int c = compare(name, length, name_of(t, index));
    if (c == 0) return index;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

// check_object is null when the line describes an object (filling entry and
// arcs), else its fault.
const char *check_object(const orv::Line &line, MibOidEntry &entry, std::uint32_t *arcs) {
  if (line.count < 4) return "missing field";
  if (line.count > 4) return "extra field";
  const orv::Field &name = line.fields[0];
  if (!is_letter(name.text[0]) || !std::all_of(name.text, name.text + name.length, is_name_char))
    return "bad name";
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

// index_names sorts t's entries by name and warns about each duplicate;
// the number of duplicates, or -1 on a failed allocation. lines holds the
// line of each entry.
int index_names(Table &t, const Array<int> &lines, const char *path) {
  if (!t.sorted.reserve(t.entries.count == 0 ? 1 : t.entries.count)) return -1;
  for (std::size_t i = 0; i < t.entries.count; ++i)
    t.sorted.items[i] = static_cast<std::int32_t>(i);
  t.sorted.count = t.entries.count;
  std::int32_t *const begin = t.sorted.items;
  std::int32_t *const end = begin + t.sorted.count;
  // Equal names stay in file order, so the first of them is the original.
  std::sort(begin, end, [&t](std::int32_t a, std::int32_t b) {
    const int c = std::strcmp(name_of(t, a), name_of(t, b));
    return c != 0 ? c < 0 : a < b;
  });
  int duplicates = 0;
  for (std::int32_t *p = begin; p != end;) {
    std::int32_t *q = p + 1;
    while (q != end && std::strcmp(name_of(t, *p), name_of(t, *q)) == 0) {
      VESK_LOG(4, "NewMIBFromFile: %s:%d: duplicate name %s (first on line %d)\n", path,
               lines.items[*q], name_of(t, *q), lines.items[*p]);
      ++duplicates;
      ++q;
    }
    p = q;
  }
  return duplicates;
}

int fail_allocation(Table &t, Array<int> &lines, std::FILE *file, orv::Line *line) {
  const int saved = errno;
  VESK_LOG(3, "NewMIBFromFile: malloc: %s\n", std::strerror(saved));
  t.release();
  lines.release();
  vesk::release(line);
  if (file != nullptr) std::fclose(file);
  errno = saved;
  return -1;
}

// load reads path into t; the number of faults, or -1 (logged, errno) when
// the file cannot be read or memory runs out.
int load(const char *path, Table &t) {
  Array<int> lines;
  auto *line = static_cast<orv::Line *>(vesk::allocate(sizeof(orv::Line)));
  if (line == nullptr) return fail_allocation(t, lines, nullptr, nullptr);
  std::FILE *file = std::fopen(path, "r");
  if (file == nullptr) {
    const int saved = errno;
    VESK_LOG(3, "NewMIBFromFile: cannot open %s: %s\n", path, std::strerror(saved));
    vesk::release(line);
    errno = saved;
    return -1;
  }
  line->number = 0;
  int faults = 0;
  std::uint32_t arcs[OID_MAX_SUBIDS];
  for (;;) {
    const orv::LineStatus status = orv::read_line(file, *line);
    if (status == orv::LineStatus::kEnd) break;
    const char *fault = nullptr;
    MibOidEntry entry{};
    if (status == orv::LineStatus::kError) {
      const int saved = errno;
      VESK_LOG(3, "NewMIBFromFile: cannot read %s: %s\n", path, std::strerror(saved));
      t.release();
      lines.release();
      vesk::release(line);
      std::fclose(file);
      errno = saved;
      return -1;
    } else if (status == orv::LineStatus::kTooLong) {
      fault = "line too long";
    } else if (status == orv::LineStatus::kNulByte) {
      fault = "NUL byte in line";
    } else if (line->count == 0) {
      continue;
    } else {
      fault = check_object(*line, entry, arcs);
    }
    if (fault != nullptr) {
      VESK_LOG(4, "NewMIBFromFile: %s:%d: %s\n", path, line->number, fault);
      ++faults;
      continue;
    }
    if (faults != 0) continue;  // the load fails: only the faults matter now
    if (!lines.reserve(1) || !add_object(t, *line, entry, arcs))
      return fail_allocation(t, lines, file, line);
    lines.items[lines.count++] = line->number;
  }
  std::fclose(file);
  vesk::release(line);
  if (faults == 0) {
    const int duplicates = index_names(t, lines, path);
    if (duplicates < 0) return fail_allocation(t, lines, nullptr, nullptr);
    faults = duplicates;
  }
  lines.release();
  return faults;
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
