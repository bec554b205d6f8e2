// MIB name resolution: the MIB description (format in orv.h), its table
// mib_oid_table, and the identifiers made from and rendered as text.
//
// A loaded description is one block: the entries of the table, then their
// arcs, the hash index of the names that serves the name lookups, and the
// names (NUL-terminated, one after the other); each entry gives the offsets
// of its name and arcs there.
//
// A file is read in one pass over the reader's buffer. A line written the
// plain way (read_plain) has its name checked and hashed, its identifier
// parsed and its words recognised as they are found; any other line is
// split as a text file's line and checked field by field, which gives the
// same object or finds the line's fault. The objects go to arrays sized
// once for each run of lines that the buffer holds, and from there into
// the block, of the size it needs.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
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

#define ORV_INLINE inline __attribute__((always_inline))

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
// Those of fewer than 16 characters are also kept as the 16 bytes that a
// word read 16 bytes at a time is compared with (the rest zero).
template <std::size_t N>
struct Words {
  static constexpr std::size_t kLongest = 32;
  static constexpr std::size_t kShort = 16;
  std::int8_t first[kLongest + 1][2];
  alignas(16) char patterns[kShort][2][16];
  int16_t values[kShort][2];
  explicit constexpr Words(const Word (&words)[N]) : first{}, patterns{}, values{} {
    for (auto &f : first) f[0] = f[1] = -1;
    // A pattern of no word begins with a blank, which no word read holds.
    for (auto &of_length : patterns)
      for (auto &pattern : of_length) pattern[0] = ' ';
    for (std::size_t i = 0; i < N; ++i) {
      auto &f = first[words[i].length];
      const int c = f[0] < 0 ? 0 : 1;
      f[c] = static_cast<std::int8_t>(i);
      if (words[i].length < kShort) values[words[i].length][c] = words[i].value;
      if (words[i].length < kShort)
        for (std::size_t k = 0; k < words[i].length; ++k) patterns[words[i].length][c][k] = words[i].text[k];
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
ORV_INLINE std::uint32_t hash_of(const char *name, std::size_t length) {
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

// The scans of a line below look at 16 bytes at a time while 16 remain
// before end, and at the rest one by one: none reads at or past end.
#if defined(__SSE2__)
ORV_INLINE __m128i load16(const char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
// The bytes of names among 16: letters, digits, "-" and "_". Unsigned
// ranges by signed comparisons: x - lo + 128 < hi - lo + 1 - 128.
ORV_INLINE unsigned name_mask(__m128i c) {
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(128 - 'a')),
                                        _mm_set1_epi8(26 - 128));
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(c, _mm_set1_epi8(128 - '0')),
                                       _mm_set1_epi8(10 - 128));
  const __m128i mark = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('-')),
                                    _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), mark)));
}
// The bytes of at most 0x20 among 16: space, the control characters, NUL.
ORV_INLINE unsigned low_mask(__m128i c) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(c, _mm_set1_epi8(0x20)), c)));
}
#endif

// name_run is the number of name characters from p on, before end.
ORV_INLINE std::size_t name_run(const char *p, const char *end) {
  const char *q = p;
#if defined(__SSE2__)
  for (; end - q >= 16; q += 16) {
    const unsigned other = ~name_mask(load16(q)) & 0xFFFFu;
    if (other != 0) return static_cast<std::size_t>(q - p) + static_cast<unsigned>(__builtin_ctz(other));
  }
#endif
  while (q != end && is_name_char(*q)) ++q;
  return static_cast<std::size_t>(q - p);
}

// skip_spaces is the first byte from p on that is not a space, or end.
ORV_INLINE const char *skip_spaces(const char *p, const char *end) {
#if defined(__SSE2__)
  // Blanks between columns are long: 32 bytes a step, then 16.
  for (; end - p >= 32; p += 32) {
    const __m128i space = _mm_set1_epi8(' ');
    const unsigned spaces =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), space))) |
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 16), space))) << 16;
    if (spaces != 0xFFFFFFFFu) return p + __builtin_ctz(~spaces);
  }
  for (; end - p >= 16; p += 16) {
    const unsigned other =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), _mm_set1_epi8(' ')))) &
        0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
  }
#endif
  while (p != end && *p == ' ') ++p;
  return p;
}

// word_end is the first byte from p on that is a space, a control
// character or NUL (a byte of at most 0x20), or end.
ORV_INLINE const char *word_end(const char *p, const char *end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const unsigned low = low_mask(load16(p));
    if (low != 0) return p + __builtin_ctz(low);
  }
#endif
  while (p != end && static_cast<unsigned char>(*p) > 0x20) ++p;
  return p;
}

// read_word recognises the word of words at p, ended at *after by a byte
// of at most 0x20 or by end: 1 with its value, or 0 when it is none of
// them. A short word with 16 bytes to look at is compared in one step.
template <std::size_t N>
ORV_INLINE int read_word(const Word (&words)[N], const Words<N> &by_length, const char *p,
                         const char *end, int16_t *value, const char **after) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i c = load16(p);
    const unsigned low = low_mask(c);
    if (low != 0) {
      const auto length = static_cast<unsigned>(__builtin_ctz(low));
      *after = p + length;
      if (length == 0) return 0;
      const unsigned want = (1u << length) - 1;
      const auto *patterns = reinterpret_cast<const __m128i *>(by_length.patterns[length]);
      if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_load_si128(patterns)))) &
           want) == want) {
        *value = by_length.values[length][0];
        return 1;
      }
      if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_load_si128(patterns + 1)))) &
           want) == want) {
        *value = by_length.values[length][1];
        return 1;
      }
      return 0;
    }
  }
#endif
  const char *const stop = word_end(p, end);
  *after = stop;
  return lookup_word(words, by_length, {p, static_cast<std::size_t>(stop - p)}, value) ? 1 : 0;
}

// A growing array of T, from the allocation seam.
template <class T>
struct Array {
  T *items = nullptr;
  std::size_t count = 0;
  std::size_t room = 0;

  // reserve makes room for n more; false when that fails or would pass
  // what the entries' 32-bit offsets can address.
  ORV_INLINE bool reserve(std::size_t n) { return count + n <= room || grow(n); }
  // The first room is what is asked for (the loader asks for all a run of
  // lines can need); later it at least doubles.
  __attribute__((noinline)) bool grow(std::size_t n) {
    const std::size_t want = room == 0 ? count + n : std::max(room * 2, count + n);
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

// A slot of the hash index: an entry's index (-1 for a free slot) and the
// hash of its name, compared before the name.
struct Slot {
  std::int32_t index;
  std::uint32_t hash;
};
static_assert(sizeof(Slot) == 8);

// A loaded description: one block of the entries, their arcs, the hash
// index and the names, each of the size it needs.
struct Table {
  void *block = nullptr;
  MibOidEntry *entries = nullptr;  // the start of block
  std::size_t count = 0;
  const std::uint32_t *arcs = nullptr;
  // The hash index: slot_count (a power of two) slots of entries and their
  // names' hashes; a name's probe starts at its hash.
  Slot *slots = nullptr;
  std::size_t slot_count = 0;
  const char *names = nullptr;
  void release() {
    vesk::release(block);
    *this = {};
  }
};

Table g_table;
// The loaded description is read by any number of threads at once and
// replaced under the writer's side: a lookup never sees a table half
// replaced or released. (mib_oid_table, exported for direct reading, is
// outside the lock: it stays valid until the next load or unload.)
std::shared_mutex g_table_lock;

const char *name_of(const Table &t, std::int32_t index) {
  return t.names + t.entries[index].name_offset;
}

// find is the entry index of the name (hash its hash_of), or -1.
std::int32_t find(const Table &t, const char *name, std::size_t length, std::uint32_t hash) {
  if (t.slot_count == 0) return -1;
  const std::size_t mask = t.slot_count - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot slot = t.slots[i];
    if (slot.index < 0) return -1;
    if (slot.hash != hash) continue;
    const std::int32_t index = slot.index;
    const MibOidEntry &e = t.entries[index];
    if (static_cast<std::size_t>(e.name_length) == length &&
        std::memcmp(t.names + e.name_offset, name, length) == 0)
      return index;
  }
}

std::int32_t find(const Table &t, const char *name, std::size_t length) {
  return find(t, name, length, hash_of(name, length));
}

// The identifier of the last object read, for the next: in a description
// neighbours share most of their arcs (a table's columns), and the arcs of
// a shared prefix that ends at a dot are those already parsed. Its text is
// where it lies in the reader's buffer, so it is forgotten (count 0)
// whenever the buffer is read again.
struct LastIdentifier {
  const char *text = nullptr;
  std::size_t length = 0;
  int count = 0;                         // 0: none to share
  std::uint16_t starts[OID_MAX_SUBIDS];  // where each arc begins in text
};

// shared_arcs is how many of last's arcs the identifier at text (before
// end) begins with, as far as its text shows: those whose text, up to the
// dot after them, it shares.
ORV_INLINE int shared_arcs(const char *text, const char *end, const LastIdentifier &last) {
  if (last.count < 2) return 0;
#if defined(__SSE2__)
  // Most often all but the last arc are shared (the columns of a table):
  // the text up to the last arc, of up to 32 bytes, compared in one step.
  const std::size_t stem = last.starts[last.count - 1];
  if (stem <= 32 && end - text >= 32) {
    const std::uint64_t same =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(text), load16(last.text)))) |
        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(load16(text + 16), load16(last.text + 16))))) << 16;
    const std::uint64_t want = (std::uint64_t{1} << stem) - 1;
    if ((same & want) == want) return last.count - 1;
  }
#endif
  // Else the shared prefix, 16 bytes at a time while 16 remain at text (and
  // so at last.text, which lies before it); bytes beyond last's identifier
  // may agree too, and do not count.
  const std::size_t both = std::min(static_cast<std::size_t>(end - text), last.length);
  std::size_t common = 0;
#if defined(__SSE2__)
  for (; common < both && end - (text + common) >= 16; common += 16) {
    const unsigned differ =
        ~static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(load16(text + common), load16(last.text + common)))) &
        0xFFFFu;
    if (differ != 0) {
      common += static_cast<unsigned>(__builtin_ctz(differ));
      break;
    }
  }
  common = std::min(common, both);
#endif
  while (common < both && text[common] == last.text[common]) ++common;
  // Arcs 0 .. count-1 are shared when arc count starts within the prefix
  // (its dot is shared too).
  int count = last.count - 1;
  while (count > 0 && last.starts[count] > common) --count;
  return count;
}

// parse_identifier reads the arcs of an identifier from text on, before
// end, into arcs (which hold the last identifier's arcs), reusing those it
// shares with last, and makes it the last one. It stops at the first byte
// after an arc that is not a dot (*stop), and is the number of arcs, or -1
// for an empty arc, an arc above 4294967295 or more than OID_MAX_SUBIDS
// arcs.
ORV_INLINE int parse_identifier(const char *text, const char *end, std::uint32_t *arcs,
                                LastIdentifier &last, const char **stop) {
  int count = shared_arcs(text, end, last);
  const char *p = text + (count == 0 ? 0 : last.starts[count]);
  last.count = 0;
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
    if (p == end || *p != '.') break;
    ++p;
  }
  *stop = p;
  last.text = text;
  last.length = static_cast<std::size_t>(p - text);
  last.count = count;
  return count;
}

// An object read from a line: its name where it lies in the buffer, the
// name's hash, and its entry but for the offsets (its arcs are the
// loader's arcs).
struct Object {
  const char *name;
  const char *end;  // of the data the name lies in
  std::uint32_t hash;
  MibOidEntry entry;
};

// check_object is null when the split line describes an object (filling
// object and arcs), else its fault.
const char *check_object(const orv::Line &line, Object &object, std::uint32_t *arcs,
                         LastIdentifier &last) {
  if (line.count < 4) return "missing field";
  if (line.count > 4) return "extra field";
  const orv::Field &name = line.fields[0];
  if (!is_letter(name.text[0]) || name_run(name.text, name.text + name.length) != name.length)
    return "bad name";
  if (name.length > ORV_MIB_NAME_MAX) return "name too long";
  const orv::Field &id = line.fields[1];
  const char *const id_end = id.text + id.length;
  const char *stop = nullptr;
  const int n = parse_identifier(id.text, id_end, arcs, last, &stop);
  if (n < 1 || stop != id_end) return "bad identifier";
  if (!lookup_word(kSyntaxes, kSyntaxesByLength, line.fields[2], &object.entry.syntax))
    return "unknown syntax";
  if (!lookup_word(kAccesses, kAccessesByLength, line.fields[3], &object.entry.access))
    return "unknown access";
  object.name = name.text;
  object.end = name.text + name.length;
  object.hash = hash_of(name.text, name.length);
  object.entry.oid_length = n;
  object.entry.name_length = static_cast<int32_t>(name.length);
  return nullptr;
}

// read_plain reads the line at p (before end) when it is an object written
// the plain way: a letter first, its four fields apart by spaces alone and
// the last ended by LF, perhaps after spaces, in at most ORV_CONF_LINE_MAX
// characters. Then it fills object and arcs and is the line's LF; else it
// is null, and the line is read the exact way (which finds the same object
// in such a line, and what else a line may be).
const char *read_plain(const char *p, const char *end, Object &object, std::uint32_t *arcs,
                       LastIdentifier &last) {
  if (!is_letter(*p)) return nullptr;
  const std::size_t name_length = name_run(p, end);
  const char *q = p + name_length;
  if (q == end || *q != ' ' || name_length > ORV_MIB_NAME_MAX) return nullptr;
  const char *stop = nullptr;
  const int n = parse_identifier(skip_spaces(q, end), end, arcs, last, &stop);
  if (n < 1 || stop == end || *stop != ' ') return nullptr;
  if (read_word(kSyntaxes, kSyntaxesByLength, skip_spaces(stop, end), end, &object.entry.syntax,
                &q) == 0 ||
      q == end || *q != ' ')
    return nullptr;
  if (read_word(kAccesses, kAccessesByLength, skip_spaces(q, end), end, &object.entry.access,
                &q) == 0)
    return nullptr;
  if (q != end && *q == ' ') q = skip_spaces(q, end);
  if (q == end || *q != '\n' || q - p > ORV_CONF_LINE_MAX) return nullptr;
  object.name = p;
  object.end = end;
  object.hash = hash_of(p, name_length);
  object.entry.oid_length = n;
  object.entry.name_length = static_cast<int32_t>(name_length);
  return q;
}

// What the loader keeps of each entry while it reads: its line and the
// hash of its name.
struct Seen {
  int line;
  std::uint32_t hash;
};

// The shortest line of an object (a one-character name and identifier,
// the shortest words, single blanks), with its LF.
constexpr std::size_t shortest(const Word *words, std::size_t n) {
  std::size_t s = words[0].length;
  for (std::size_t i = 1; i < n; ++i) s = std::min(s, words[i].length);
  return s;
}
constexpr std::size_t kShortestObjectLine =
    1 + 1 + 1 + 1 + shortest(kSyntaxes, std::size(kSyntaxes)) + 1 +
    shortest(kAccesses, std::size(kAccesses)) + 1;
static_assert(kShortestObjectLine == 19);

// The objects of a load as they are read, in arrays with room for all that
// the lines read so far can hold.
struct Objects {
  Array<MibOidEntry> entries;
  Array<Seen> seen;
  Array<char> names;
  Array<std::uint32_t> arcs;

  // reserve_for makes room for every object that a run of bytes can hold:
  // each takes a line of kShortestObjectLine bytes at the least (the last
  // line of a file one less, without its LF), of which its name and NUL
  // take at most all, and its arcs at most one in two (an arc has a digit
  // and a dot or blank after it). False on a failed allocation.
  bool reserve_for(std::size_t bytes) {
    const std::size_t most = static_cast<std::size_t>(orv::TextFile::kMaxRecords) - entries.count;
    const std::size_t n = std::min((bytes + 1) / kShortestObjectLine, most);
    if (n == 0) return true;
    return entries.reserve(n) && seen.reserve(n) &&
           names.reserve(std::min(bytes, n * (ORV_MIB_NAME_MAX + 1))) &&
           arcs.reserve(std::min(bytes / 2, n * OID_MAX_SUBIDS));
  }

  // add appends object (of the arcs given, from line); false on a failed
  // allocation (the room made by reserve_for suffices: this only checks).
  ORV_INLINE bool add(const Object &object, const std::uint32_t *object_arcs, int line) {
    const auto name_length = static_cast<std::size_t>(object.entry.name_length);
    const auto n = static_cast<std::size_t>(object.entry.oid_length);
    // seen grows with entries: the same room.
    if (!((entries.count < entries.room) & (names.count + name_length < names.room) &
          (arcs.count + n <= arcs.room)) &&
        !(entries.reserve(1) && seen.reserve(1) && names.reserve(name_length + 1) &&
          arcs.reserve(n)))
      return false;
    // Counts and places first, then the bytes (whose stores may alias them).
    const std::size_t name_at = names.count;
    const std::size_t arcs_at = arcs.count;
    MibOidEntry entry = object.entry;
    entry.name_offset = static_cast<std::uint32_t>(name_at);
    entry.oid_offset = static_cast<std::uint32_t>(arcs_at);
    entries.items[entries.count++] = entry;
    seen.items[seen.count++] = {line, object.hash};
    names.count = name_at + name_length + 1;
    arcs.count = arcs_at + n;
    char *const name = names.items + name_at;
    std::uint32_t *const to = arcs.items + arcs_at;
    const std::size_t name_room = names.room - name_at;
    const std::size_t arc_room = arcs.room - arcs_at;
#if defined(__SSE2__)
    // A short name is moved as 32 bytes when they are there to read and to
    // write (the next name overwrites what is beyond it), few arcs as 16.
    if (name_length < 32 && object.end - object.name >= 32 && name_room >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(name), load16(object.name));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(name + 16), load16(object.name + 16));
    } else {
      std::memcpy(name, object.name, name_length);
    }
    if (n <= 16 && arc_room >= 16) {
      const auto *from = reinterpret_cast<const __m128i *>(object_arcs);
      auto *into = reinterpret_cast<__m128i *>(to);
      _mm_storeu_si128(into, _mm_loadu_si128(from));
      _mm_storeu_si128(into + 1, _mm_loadu_si128(from + 1));
      _mm_storeu_si128(into + 2, _mm_loadu_si128(from + 2));
      _mm_storeu_si128(into + 3, _mm_loadu_si128(from + 3));
    } else {
      std::memcpy(to, object_arcs, n * sizeof *object_arcs);
    }
#else
    (void)name_room;
    (void)arc_room;
    std::memcpy(name, object.name, name_length);
    std::memcpy(to, object_arcs, n * sizeof *object_arcs);
#endif
    name[name_length] = '\0';
    return true;
  }

  void release() {
    entries.release();
    seen.release();
    names.release();
    arcs.release();
  }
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
  if (!sorted.reserve(t.count)) return false;
  for (std::size_t i = 0; i < t.count; ++i) sorted.items[i] = static_cast<std::int32_t>(i);
  std::int32_t *const begin = sorted.items;
  std::int32_t *const end = begin + t.count;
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

// copy copies n bytes from from to to, 16 at a time while 16 remain.
void copy(void *to, const void *from, std::size_t n) {
  auto *d = static_cast<unsigned char *>(to);
  const auto *f = static_cast<const unsigned char *>(from);
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= 64; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i + 48), e);
  }
  for (; n - i >= 16; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + i)));
#endif
  if (i != n) std::memcpy(d + i, f + i, n - i);
}

// fill_free marks the n slots (a multiple of 8) free.
void fill_free(Slot *slots, std::size_t n) {
#if defined(__SSE2__)
  const __m128i free = _mm_set1_epi32(-1);
  for (std::size_t i = 0; i < n; i += 8) {
    auto *at = reinterpret_cast<__m128i *>(slots + i);
    _mm_storeu_si128(at, free);
    _mm_storeu_si128(at + 1, free);
    _mm_storeu_si128(at + 2, free);
    _mm_storeu_si128(at + 3, free);
  }
#else
  std::fill(slots, slots + n, Slot{-1, 0});
#endif
}

// build makes t of the objects read: their entries, arcs and names copied
// into one block with the hash index of the names, each duplicate name a
// fault; false on a failed allocation.
bool build(const Objects &o, Table &t, Faults &faults) {
  const std::size_t count = o.entries.count;
  // At most half the slots are taken.
  std::size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  const std::size_t arcs_at = count * sizeof(MibOidEntry);
  const std::size_t slots_at = arcs_at + o.arcs.count * sizeof(std::uint32_t);
  const std::size_t names_at = slots_at + slots * sizeof(Slot);
  static_assert(alignof(MibOidEntry) == 4 && alignof(Slot) == 4);
  auto *block = static_cast<unsigned char *>(vesk::allocate(names_at + o.names.count));
  if (block == nullptr) return false;
  t.block = block;
  t.entries = reinterpret_cast<MibOidEntry *>(block);
  t.count = count;
  auto *arcs = reinterpret_cast<std::uint32_t *>(block + arcs_at);
  t.arcs = arcs;
  t.slots = reinterpret_cast<Slot *>(block + slots_at);
  t.slot_count = slots;
  auto *names = reinterpret_cast<char *>(block + names_at);
  t.names = names;
  copy(t.entries, o.entries.items, count * sizeof(MibOidEntry));
  copy(arcs, o.arcs.items, o.arcs.count * sizeof(std::uint32_t));
  copy(names, o.names.items, o.names.count);
  fill_free(t.slots, slots);
  const std::size_t mask = slots - 1;
  bool duplicates = false;
  for (std::size_t e = 0; e < count; ++e) {
    const MibOidEntry &entry = t.entries[e];
    const char *name = t.names + entry.name_offset;
    const std::uint32_t hash = o.seen.items[e].hash;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const Slot slot = t.slots[i];
      if (slot.index < 0) break;
      if (slot.hash != hash) continue;
      const MibOidEntry &x = t.entries[slot.index];
      if (x.name_length == entry.name_length &&
          equal_text(t.names + x.name_offset, name, static_cast<std::size_t>(entry.name_length))) {
        duplicates = true;
        break;
      }
    }
    if (t.slots[i].index < 0) t.slots[i] = {static_cast<std::int32_t>(e), hash};
  }
  return !duplicates || report_duplicates(t, o.seen, faults);
}

int fail_allocation(Table &t, Objects &objects) {
  const int saved = errno;
  VESK_LOG(3, "NewMIBFromFile: malloc: %s\n", std::strerror(saved));
  t.release();
  objects.release();
  errno = saved;
  return -1;
}

// load reads path into t; the number of faults, or -1 (logged, errno) when
// the file cannot be read or memory runs out.
//
// Each line is first read the plain way (read_plain), in which the lines
// of a description are written; any other line, or one that is not an
// object that way, is split as a text file's line is and checked field by
// field, which finds its fault.
int load(const char *path, Table &t) {
  Objects objects;
  orv::TextFile file;
  const orv::OpenStatus opened = file.open(path);
  if (opened == orv::OpenStatus::kNoMemory) return fail_allocation(t, objects);
  if (opened != orv::OpenStatus::kOpen) {
    const int saved = errno;
    VESK_LOG(3, "NewMIBFromFile: cannot open %s: %s\n", path,
             opened == orv::OpenStatus::kNotRegular ? orv::kNotRegularText : std::strerror(saved));
    errno = saved;
    return -1;
  }
  Faults faults{path};
  // The arcs of the last identifier read; add moves them 16 at a time.
  std::uint32_t arcs[OID_MAX_SUBIDS] = {};
  LastIdentifier last;
  int number = 0;  // of the line read
  for (;;) {
    orv::Lines run;
    const orv::LineStatus status = file.read_lines(run);
    if (status == orv::LineStatus::kEnd) break;
    if (status == orv::LineStatus::kError) {
      const int saved = errno;
      VESK_LOG(3, "NewMIBFromFile: cannot read %s: %s\n", path, std::strerror(saved));
      objects.release();
      errno = saved;
      return -1;
    }
    if (faults.count == 0 && !objects.reserve_for(static_cast<std::size_t>(run.end - run.begin)))
      return fail_allocation(t, objects);
    last.count = 0;  // the buffer was read again
    last.length = 0;
    const char *p = run.begin;
    bool cut = run.cut;
    while (p != run.end || cut) {
      ++number;
      Object object;
      const char *fault = nullptr;
      if (const char *lf = cut ? nullptr : read_plain(p, run.end, object, arcs, last)) {
        p = lf + 1;
      } else if (!cut && *p == '\n') {
        ++p;  // an empty line
        continue;
      } else {
        bool nul = false;
        const char *const stop = orv::line_end(p, run.end, &nul);
        orv::Line line;
        const orv::LineStatus split = orv::split_line(p, stop, cut, nul, line);
        cut = false;
        p = stop == run.end ? stop : stop + 1;
        if (split == orv::LineStatus::kTooLong)
          fault = "line too long";
        else if (split == orv::LineStatus::kNulByte)
          fault = "NUL byte in line";
        else if (line.count == 0)
          continue;
        else
          fault = check_object(line, object, arcs, last);
      }
      if (fault == nullptr && faults.count == 0 &&
          objects.entries.count == static_cast<std::size_t>(orv::TextFile::kMaxRecords))
        fault = kTooManyObjects;
      if (fault != nullptr) {
        faults.report_line(number, fault);
        continue;
      }
      if (faults.count != 0) continue;  // the load fails: only the faults matter now
      if (!objects.add(object, arcs, number)) return fail_allocation(t, objects);
    }
  }
  if (faults.count == 0 && !build(objects, t, faults)) return fail_allocation(t, objects);
  faults.summarise();
  objects.release();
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
  mib_oid_table = g_table.entries;
  mib_oid_count = static_cast<int32_t>(g_table.count);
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
  const MibOidEntry &entry = g_table.entries[index];
  if (entry.oid_length + suffix_count > OID_MAX_SUBIDS) {
    errno = EINVAL;
    return nullptr;
  }
  std::memcpy(sids, g_table.arcs + entry.oid_offset,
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
