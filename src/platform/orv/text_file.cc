#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/alloc.h"

namespace orv {
namespace {

constexpr std::size_t kMax = ORV_CONF_LINE_MAX;
// The buffer holds a whole file of up to this many bytes; a longer file is
// read through it in blocks of this size.
constexpr std::size_t kWindow = 64 * 1024;
// At the least it holds the longest line kept (one character more than a
// line may have, for a CR before its LF), the LF, and the spare byte.
constexpr std::size_t kLeast = kMax + 3;
static_assert(kLeast <= kWindow);

// Bytes the buffer has beyond its data and spare byte: a line may be read
// in blocks of 64 bytes from anywhere before its end.
constexpr std::size_t kPadding = 64;

#if defined(__SSE2__)

// classify16 sets *field_bytes to the mask of the 16 bytes at p that are
// not blanks, and returns the mask of those that are "#".
inline unsigned classify16(const unsigned char *p, unsigned *field_bytes) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i blank =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')));
  *field_bytes = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('#'))));
}

// split records the fields of the n characters at start, 64 at a time: for
// each block a mask of the bytes of fields (neither blank nor from a "#"
// on), whose edges against the byte before are where fields start and end.
// It reads up to 63 bytes beyond the n (the buffer's padding).
void split(const unsigned char *start, std::size_t n, Line &line) {
  line.count = 0;
  const unsigned char *field = start;  // where the open field started
  bool open = false;                    // a field runs on from the block before
  const unsigned char *const end = start + n;
  for (const unsigned char *p = start;; p += 64) {
    unsigned t0, t1, t2, t3;
    const unsigned h0 = classify16(p, &t0), h1 = classify16(p + 16, &t1),
                   h2 = classify16(p + 32, &t2), h3 = classify16(p + 48, &t3);
    std::uint64_t text = t0 | std::uint64_t{t1} << 16 | std::uint64_t{t2} << 32 |
                         std::uint64_t{t3} << 48;
    std::uint64_t hashes = h0 | std::uint64_t{h1} << 16 | std::uint64_t{h2} << 32 |
                           std::uint64_t{h3} << 48;
    bool last = end - p <= 64;
    if (last && end - p < 64) {
      const std::uint64_t valid = (std::uint64_t{1} << (end - p)) - 1;
      text &= valid;
      hashes &= valid;
    }
    if (hashes != 0) {  // the comment: nothing from its "#" on
      text &= (hashes & (0 - hashes)) - 1;
      last = true;
    }
    // Bit i: byte i starts or ends a field (differs from byte i - 1). They
    // alternate, an end first when a field is open.
    std::uint64_t edges = text ^ (text << 1 | (open ? 1 : 0));
    auto close = [&](const unsigned char *at) {
      if (line.count < Line::kMaxFields)
        line.fields[line.count] = {reinterpret_cast<const char *>(field),
                                   static_cast<std::size_t>(at - field)};
      ++line.count;
    };
    if (open && edges != 0) {
      close(p + __builtin_ctzll(edges));
      edges &= edges - 1;
      open = false;
    }
    while (edges != 0) {
      field = p + __builtin_ctzll(edges);
      edges &= edges - 1;
      if (edges == 0) {
        open = true;
        break;
      }
      close(p + __builtin_ctzll(edges));
      edges &= edges - 1;
    }
    if (last) {
      if (open) close(p + 64);  // a field up to the block's end
      return;
    }
  }
}

#else

// What a byte is to the splitter: part of a field, a blank between fields,
// or the end of the fields ("#" and the line end).
enum : unsigned char { kText, kBlank, kStop };
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> c{};
  c[' '] = c['\t'] = kBlank;
  c['#'] = c['\n'] = kStop;
  return c;
}();

// split records the fields of the n characters at start; the byte after
// them is the splitter's to overwrite.
void split(unsigned char *start, std::size_t n, Line &line) {
  unsigned char *const stop = start + n;
  *stop = '\n';  // the end the loops below stop at
  line.count = 0;
  const unsigned char *p = start;
  for (;;) {
    while (kClass[*p] == kBlank) ++p;
    if (kClass[*p] == kStop) return;
    const unsigned char *field = p;
    do ++p;
    while (kClass[*p] == kText);
    if (line.count < Line::kMaxFields)
      line.fields[line.count] = {reinterpret_cast<const char *>(field),
                                 static_cast<std::size_t>(p - field)};
    ++line.count;
  }
}

#endif

}  // namespace

TextFile::~TextFile() {
  if (fd_ >= 0) ::close(fd_);
  vesk::release(buffer_);
}

OpenStatus TextFile::open(const char *path) {
  // O_NONBLOCK: opening a FIFO for reading waits for a writer otherwise.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OpenStatus::kCannotOpen;
  struct stat st;
  OpenStatus status = OpenStatus::kOpen;
  if (::fstat(fd, &st) != 0) {
    status = OpenStatus::kCannotOpen;
  } else if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    status = OpenStatus::kNotRegular;
  } else {
    const auto size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    // The data, the spare byte, and one more so that the read that finds
    // the end has room.
    room_ = size < kWindow - 2 ? size + 2 : kWindow;
    if (room_ < kLeast) room_ = kLeast;
    buffer_ = static_cast<char *>(vesk::allocate(room_ + kPadding));
    if (buffer_ == nullptr)
      status = OpenStatus::kNoMemory;
    else
      std::memset(buffer_ + room_, 0, kPadding);
  }
  if (status != OpenStatus::kOpen) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return status;
  }
  fd_ = fd;
  begin_ = end_ = buffer_;
  return status;
}

bool TextFile::fill() {
  if (begin_ == end_) {
    begin_ = end_ = buffer_;
    nul_ = false;
  } else if (begin_ != buffer_) {
    const auto kept = static_cast<std::size_t>(end_ - begin_);
    std::memmove(buffer_, begin_, kept);
    begin_ = buffer_;
    end_ = buffer_ + kept;
  }
  char *const limit = buffer_ + room_ - 1;  // the spare byte stays free
  if (end_ == limit) {
    // A whole buffer without a line end: the line is too long, and what of
    // it is here is not needed.
    skipped_ = true;
    begin_ = end_ = buffer_;
    nul_ = false;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, end_, static_cast<std::size_t>(limit - end_));
    if (n < 0 && errno == EINTR) continue;
    // A regular file does not refuse a read for want of data, whatever
    // O_NONBLOCK says; should one ever do so, it is read waiting from then on.
    if (n < 0 && errno == EAGAIN && !blocking_) {
      blocking_ = true;
      if (::fcntl(fd_, F_SETFL, 0) == 0) continue;
    }
    if (n < 0) return false;
    if (n == 0) {
      eof_ = true;
    } else {
      if (!nul_ && std::memchr(end_, '\0', static_cast<std::size_t>(n)) != nullptr) nul_ = true;
      end_ += n;
    }
    return true;
  }
}

LineStatus TextFile::finish(char *start, char *stop, Line &line) {
  ++line.number;
  if (stop != start && stop[-1] == '\r') --stop;
  const auto length = static_cast<std::size_t>(stop - start);
  const bool skipped = skipped_;
  skipped_ = false;
  if (skipped || length > kMax) return LineStatus::kTooLong;
  if (nul_ && std::memchr(start, '\0', length) != nullptr) return LineStatus::kNulByte;
  split(reinterpret_cast<unsigned char *>(start), length, line);
  return LineStatus::kLine;
}

LineStatus TextFile::read_line(Line &line) {
  if (fd_ < 0) return LineStatus::kEnd;
  for (;;) {
    auto *newline =
        static_cast<char *>(std::memchr(begin_, '\n', static_cast<std::size_t>(end_ - begin_)));
    if (newline != nullptr) {
      char *const start = begin_;
      begin_ = newline + 1;
      return finish(start, newline, line);
    }
    if (eof_) {
      if (begin_ == end_ && !skipped_) return LineStatus::kEnd;
      char *const start = begin_;
      begin_ = end_;
      return finish(start, end_, line);
    }
    if (!fill()) return LineStatus::kError;
  }
}

bool same(const Field &field, const char *text) {
  return std::strlen(text) == field.length && std::memcmp(field.text, text, field.length) == 0;
}

int parse_arcs(const char *text, std::size_t length, std::uint32_t *out, int max) {
  const char *p = text;
  const char *const end = text + length;
  int count = 0;
  if (p == end) return -1;
  for (;;) {
    if (p == end || *p < '0' || *p > '9') return -1;
    std::uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
      if (value > UINT32_MAX) return -1;
      ++p;
    }
    if (count == max) return -1;
    out[count++] = static_cast<std::uint32_t>(value);
    if (p == end) return count;
    if (*p != '.') return -1;
    ++p;
  }
}

}  // namespace orv
