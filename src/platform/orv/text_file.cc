#include "text_file.h"

#include <cstring>

namespace orv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void split(Line &line, std::size_t length) {
  line.count = 0;
  char *p = line.text;
  char *const end = line.text + length;
  char *hash = static_cast<char *>(std::memchr(p, '#', length));
  char *const stop = hash != nullptr ? hash : end;
  while (p < stop) {
    while (p < stop && is_blank(*p)) ++p;
    if (p == stop) break;
    char *start = p;
    while (p < stop && !is_blank(*p)) ++p;
    if (line.count < Line::kMaxFields)
      line.fields[line.count] = {start, static_cast<std::size_t>(p - start)};
    ++line.count;
  }
}

}  // namespace

LineStatus read_line(std::FILE *file, Line &line) {
  constexpr std::size_t kMax = ORV_CONF_LINE_MAX;
  std::size_t length = 0;
  bool too_long = false;
  bool nul = false;
  int c = std::getc(file);
  if (c == EOF) return std::ferror(file) ? LineStatus::kError : LineStatus::kEnd;
  ++line.number;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (c == '\0') nul = true;
    // One character more than a line may hold is kept, so that a CR before
    // the LF of a line of the greatest length can still be dropped.
    if (length < kMax + 1)
      line.text[length++] = static_cast<char>(c);
    else
      too_long = true;
  }
  if (c == EOF && std::ferror(file)) return LineStatus::kError;
  if (length > 0 && line.text[length - 1] == '\r') --length;
  if (too_long || length > kMax) return LineStatus::kTooLong;
  if (nul) return LineStatus::kNulByte;
  line.text[length] = '\0';
  split(line, length);
  return LineStatus::kLine;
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
