// MIB name resolution: the MIB description (format in orv.h), its table
// mib_oid_table, and the identifiers made from and rendered as text.
//
// A loaded description keeps its names (NUL-terminated, one after the
// other) and its arcs in two arrays of its own; each entry of the table
// gives the offsets of its name and arcs there. A hash index of the names
// serves the name lookups.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// equal_text is whether the n characters at a and b are the same, a word
// at a time (reading none beyond them).
inline bool equal_text(const char *a, const char *b, std::size_t n) {
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  if (n < 8) {
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  std::uint64_t x, y;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  std::memcpy(&x, a + n - 8, 8);
  std::memcpy(&y, b + n - 8, 8);
  return x == y;
}

// A table of words found by their length: at most two words of a table
// have the same length.
template <std::size_t N>
struct Words {
  static constexpr std::size_t kLongest = 32;
  std::int8_t first[kLongest + 1][2];
  explicit constexpr Words(const Word (&words)[N]) : first{} {
    for (auto &f : first) f[0] = f[1] = -1;
    for (std::size_t i = 0; i < N; ++i) {
      auto &f = first[words[i].length];
      f[f[0] < 0 ? 0 : 1] = static_cast<std::int8_t>(i);
    }
  }
};

template <std::size_t N>
bool lookup_word(const Word (&words)[N], const Words<N> &by_length, const orv::Field &field,
                 int16_t *value) {
  if (field.length > Words<N>::kLongest) return false;
  for (const std::int8_t i : by_length.first[field.length]) {
    if (i >= 0 && equal_text(field.text, words[i].text, field.length)) {
      *value = words[i].value;
      return true;
    }
  }
  return false;
}
constexpr Words kSyntaxesByLength(kSyntaxes);
constexpr Words kAccessesByLength(kAccesses);

template <std::size_t N>
constexpr bool found_by_length(const Word (&words)[N]) {
  const Words<N> by_length(words);
  for (std::size_t i = 0; i < N; ++i) {
    const auto &f = by_length.first[words[i].length];
    if (f[0] != static_cast<std::int8_t>(i) && f[1] != static_cast<std::int8_t>(i)) return false;
  }
  return true;
}
static_assert(found_by_length(kSyntaxes) && found_by_length(kAccesses),
              "each word within Words::kLongest, at most two of one length");

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_name_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// The names' hash, a word at a time (reading none beyond the name).
std::uint32_t hash_of(const char *name, std::size_t length) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  std::uint64_t h = length * kMultiplier;
  std::uint64_t word = 0;
  if (length >= 8) {
    for (std::size_t i = 0; i + 8 < length; i += 8) {
      std::memcpy(&word, name + i, 8);
      h = (h ^ word) * kMultiplier;
    }
    std::memcpy(&word, name + length - 8, 8);
  } else if (length >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, name, 4);
    std::memcpy(&tail, name + length - 4, 4);
    word = head | std::uint64_t{tail} << 32;
  } else if (length != 0) {
    word = static_cast<unsigned char>(name[0]) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(name[length / 2])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(name[length - 1])) << 16;
  }
  h = (h ^ word) * kMultiplier;
  return static_cast<std::uint32_t>(h >> 32 ^ h);
}

// all_name_chars is whether the n characters of a field are all of names;
// it reads a field's line 16 bytes at a time, into the reader's padding.
bool all_name_chars(const char *text, std::size_t n) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
    // Unsigned ranges by signed comparisons: x - lo + 128 < hi - lo + 1 - 128.
    const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(128 - 'a')),
                                          _mm_set1_epi8(26 - 128));
    const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(128 - '0')),
                                         _mm_set1_epi8(10 - 128));
    const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('-')),
                                      _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
    const auto good = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), mark)));
    const std::size_t left = n - i;
    const unsigned want = left >= 16 ? 0xFFFFu : (1u << left) - 1;
    if ((good & want) != want) return false;
  }
  return true;
#else
  return std::all_of(text, text + n, is_name_char);
#endif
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
// The loaded description is read by any number of threads at once and
// replaced under the writer's side: a lookup never sees a table half
// replaced or released. (mib_oid_table, exported for direct reading, is
// outside the lock: it stays valid until the next load or unload.)
std::shared_mutex g_table_lock;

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

// The identifier of the last object read, for the next: in a description
// neighbours share most of their arcs (a table's columns), and the arcs of
// a shared prefix that ends at a dot are those already parsed.
struct LastIdentifier {
  char text[ORV_CONF_LINE_MAX];
  std::size_t length = 0;
  int count = 0;                         // 0: none to share
  std::uint16_t starts[OID_MAX_SUBIDS];  // where each arc begins in text
};

// parse_identifier is orv::parse_arcs on the identifier field into arcs
// (which hold the last identifier's arcs), reusing those of the prefix it
// shares with last, and makes it the last one.
int parse_identifier(const orv::Field &field, std::uint32_t *arcs, LastIdentifier &last) {
  const char *const text = field.text;
  const std::size_t length = field.length;
  // The shared prefix, a word at a time.
  const std::size_t both = std::min(length, last.length);
  std::size_t common = 0;
  for (std::uint64_t a, b; common + 8 <= both; common += 8) {
    std::memcpy(&a, text + common, 8);
    std::memcpy(&b, last.text + common, 8);
    if (a != b) {
      if constexpr (std::endian::native == std::endian::little)
        common += static_cast<std::size_t>(__builtin_ctzll(a ^ b)) / 8;
      break;
    }
  }
  while (common < both && text[common] == last.text[common]) ++common;
  // Arcs 0 .. count-1 are reused when arc count starts within the prefix
  // (its dot is shared too).
  int count = last.count == 0 ? 0 : last.count - 1;
  while (count > 0 && last.starts[count] > common) --count;
  last.count = 0;
  const char *p = text + (count == 0 ? 0 : last.starts[count]);
  const char *const end = text + length;
  for (;;) {
    if (p == end) return -1;
    unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9) return -1;
    if (count == OID_MAX_SUBIDS) return -1;
    last.starts[count] = static_cast<std::uint16_t>(p - text);
    std::uint64_t value = digit;
    while (++p != end && (digit = static_cast<unsigned char>(*p) - '0') <= 9) {
      value = value * 10 + digit;
      if (value > UINT32_MAX) return -1;
    }
    arcs[count++] = static_cast<std::uint32_t>(value);
    if (p == end) break;
    if (*p != '.') return -1;
    ++p;
  }
  std::memcpy(last.text, text, length);
  last.length = length;
  last.count = count;
  return count;
}

// check_object is null when the line describes an object (filling entry,
// arcs and the name's hash), else its fault.
const char *check_object(const orv::Line &line, MibOidEntry &entry, std::uint32_t *arcs,
                         LastIdentifier &last, std::uint32_t *hash) {
  if (line.count < 4) return "missing field";
  if (line.count > 4) return "extra field";
  const orv::Field &name = line.fields[0];
  if (!is_letter(name.text[0]) || !all_name_chars(name.text, name.length)) return "bad name";
  *hash = hash_of(name.text, name.length);
  if (name.length > ORV_MIB_NAME_MAX) return "name too long";
  const int n = parse_identifier(line.fields[1], arcs, last);
  if (n < 1) return "bad identifier";
  if (!lookup_word(kSyntaxes, kSyntaxesByLength, line.fields[2], &entry.syntax))
    return "unknown syntax";
  if (!lookup_word(kAccesses, kAccessesByLength, line.fields[3], &entry.access))
    return "unknown access";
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
  LastIdentifier last;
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
      fault = check_object(line, entry, arcs, last, &hash);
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
  std::unique_lock<std::shared_mutex> writing(g_table_lock);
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
  std::unique_lock<std::shared_mutex> writing(g_table_lock);
  g_table.release();
  g_table = loaded;
  mib_oid_table = g_table.entries.items;
  mib_oid_count = static_cast<int32_t>(g_table.entries.count);
  return 0;
}

int GetMIBTableIndex(const char *name) {
  if (name == nullptr) return -1;
  std::shared_lock<std::shared_mutex> reading(g_table_lock);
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
  std::shared_lock<std::shared_mutex> reading(g_table_lock);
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
