#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What a byte is to the splitter: part of a field, a blank between fields,
// or the end of the fields ("#" and the line end).
enum : unsigned char { kText, kBlank, kStop };
constexpr std::array<unsigned char, 256> kClass = [] {
  std::array<unsigned char, 256> c{};
  c[' '] = c['\t'] = kBlank;
  c['#'] = c['\n'] = kStop;
  return c;
}();

constexpr std::uint64_t kEightBlanks = 0x2020202020202020u;

// split records the fields of the characters [start, stop), whose byte at
// stop is the splitter's to overwrite.
void split(unsigned char *start, unsigned char *stop, Line &line) {
  *stop = '\n';  // the end the loops below stop at
  line.count = 0;
  const unsigned char *p = start;
  for (;;) {
    // Runs of spaces (the padding of a column) a word at a time.
    for (std::uint64_t word; p + 8 <= stop; p += 8) {
      std::memcpy(&word, p, 8);
      if (word != kEightBlanks) break;
    }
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
  split(reinterpret_cast<unsigned char *>(start), reinterpret_cast<unsigned char *>(stop), line);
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
