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

}  // namespace

const char *line_end(const char *p, const char *end, bool *nul) {
  *nul = false;
#if defined(__SSE2__)
  // 16 bytes at a time while 16 remain, LF and NUL in one mask.
  for (; end - p >= 16; p += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const auto lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('\n'))));
    const auto zero = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_setzero_si128())));
    if ((lf | zero) == 0) continue;
    if (lf == 0) {
      *nul = true;
      continue;
    }
    const auto at = static_cast<unsigned>(__builtin_ctz(lf));
    if ((zero & ((1u << at) - 1)) != 0) *nul = true;
    return p + at;
  }
#endif
  for (; p != end && *p != '\n'; ++p)
    if (*p == '\0') *nul = true;
  return p;
}

namespace {

#if defined(__SSE2__)

// field_bits is the mask of the 16 bytes at p that are neither blanks nor
// from a "#" on (*comment: one was found).
inline unsigned field_bits(const char *p, bool *comment) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const auto blank = static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\t')))));
  const auto hash = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('#'))));
  unsigned text = ~blank & 0xFFFFu;
  if (hash != 0) {
    text &= (hash & (0u - hash)) - 1;
    *comment = true;
  }
  return text;
}

}  // namespace

// split records the fields of [start, stop) 16 bytes at a time: the edges
// of each block's mask of field bytes against the byte before are where
// fields start and end. The last bytes (fewer than 16) are looked at as
// the end of the 16 that end the line (none of which before them holds a
// "#", or the split would have stopped), or in a copy of a shorter line,
// blank beyond.
void split(const char *start, const char *stop, Line &line) {
  line.count = 0;
  const char *field = start;  // where the open field started
  bool open = false;
  for (const char *p = start; p < stop; p += 16) {
    bool comment = false;
    unsigned text;
    const auto left = static_cast<unsigned>(stop - p < 16 ? stop - p : 16);
    if (left == 16) {
      text = field_bits(p, &comment);
    } else if (stop - start >= 16) {
      text = field_bits(stop - 16, &comment) >> (16 - left);
    } else {
      char tail[16];
      _mm_storeu_si128(reinterpret_cast<__m128i *>(tail), _mm_set1_epi8(' '));
      std::memcpy(tail, p, left);
      text = field_bits(tail, &comment);
    }
    unsigned edges = (text ^ (text << 1 | (open ? 1u : 0u))) & 0xFFFFu;
    while (edges != 0) {
      const char *const at = p + __builtin_ctz(edges);
      edges &= edges - 1;
      if (!open) {
        field = at;
        open = true;
        continue;
      }
      if (line.count < Line::kMaxFields)
        line.fields[line.count] = {field, static_cast<std::size_t>(at - field)};
      ++line.count;
      open = false;
    }
    if (comment) break;
  }
  if (open) {  // a field up to the line's end
    if (line.count < Line::kMaxFields)
      line.fields[line.count] = {field, static_cast<std::size_t>(stop - field)};
    ++line.count;
  }
}

#else

// What a byte is to the splitter: part of a field, a blank between fields,
// or the start of a comment.
enum : unsigned char { kText, kBlank, kComment };
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> c{};
  c[' '] = c['\t'] = kBlank;
  c['#'] = kComment;
  return c;
}();

}  // namespace

void split(const char *start, const char *stop, Line &line) {
  line.count = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(start);
  const auto *const end = reinterpret_cast<const unsigned char *>(stop);
  for (;;) {
    while (p != end && kClass[*p] == kBlank) ++p;
    if (p == end || kClass[*p] == kComment) return;
    const unsigned char *field = p;
    do ++p;
    while (p != end && kClass[*p] == kText);
    if (line.count < Line::kMaxFields)
      line.fields[line.count] = {reinterpret_cast<const char *>(field),
                                 static_cast<std::size_t>(p - field)};
    ++line.count;
  }
}

#endif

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
    buffer_ = static_cast<char *>(vesk::allocate(room_));
    if (buffer_ == nullptr) status = OpenStatus::kNoMemory;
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
    if (n == 0)
      eof_ = true;
    else
      end_ += n;
    return true;
  }
}

LineStatus TextFile::read_lines(Lines &run) {
  if (fd_ < 0) return LineStatus::kEnd;
  for (;;) {
    if (begin_ != end_) {
      const auto *last =
          static_cast<const char *>(::memrchr(begin_, '\n', static_cast<std::size_t>(end_ - begin_)));
      if (last != nullptr || eof_) {
        run = {begin_, last != nullptr ? last + 1 : end_, skipped_};
        skipped_ = false;
        begin_ += run.end - run.begin;
        return LineStatus::kLine;
      }
    } else if (eof_) {
      if (!skipped_) return LineStatus::kEnd;
      run = {end_, end_, true};  // a last line too long, and nothing of it left
      skipped_ = false;
      return LineStatus::kLine;
    }
    if (!fill()) return LineStatus::kError;
  }
}

LineStatus TextFile::read_line(Line &line) {
  if (run_.begin == run_.end && !run_.cut) {
    const LineStatus status = read_lines(run_);
    if (status != LineStatus::kLine) return status;
  }
  bool nul = false;
  const char *const start = run_.begin;
  const char *const stop = line_end(start, run_.end, &nul);
  const bool cut = run_.cut;
  run_.begin = stop == run_.end ? stop : stop + 1;
  run_.cut = false;
  ++line.number;
  return split_line(start, stop, cut, nul, line);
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
