// Reading of the stand-in's text files (the platform configuration and the
// MIB description): one line at a time into a fixed buffer, "#" comments,
// fields separated by blanks or tabs.

#ifndef ORV_TEXT_FILE_H
#define ORV_TEXT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orv.h"

namespace orv {

// A field of a line: where it starts and how many characters it has.
struct Field {
  const char *text;
  std::size_t length;
};

// What one read gave.
enum class LineStatus {
  kLine,     // a line (fields in Line)
  kTooLong,  // a line longer than ORV_CONF_LINE_MAX characters (consumed)
  kNulByte,  // a line holding a NUL byte (consumed)
  kEnd,      // the end of the file
  kError,    // a read error (errno)
};

// The fields of a line, up to kMaxFields; count tells how many the line had
// (it may exceed kMaxFields, whose excess is not recorded).
struct Line {
  static constexpr std::size_t kMaxFields = 4;
  char text[ORV_CONF_LINE_MAX + 2];
  Field fields[kMaxFields];
  std::size_t count;
  int number;  // 1 for the first line of the file
};

// read_line reads the next line of file into line (number counts on); a
// comment and the line end (LF, or CR LF) are not part of it.
LineStatus read_line(std::FILE *file, Line &line);

// same is whether field holds exactly text.
bool same(const Field &field, const char *text);

// parse_arcs reads dotted decimal from text (length characters): arcs of 0
// to 4294967295 separated by single dots, no signs, blanks or empty arcs.
// The arcs go to out (room for max); the result is their number, or -1 when
// the text is malformed or has more than max arcs.
int parse_arcs(const char *text, std::size_t length, std::uint32_t *out, int max);

}  // namespace orv

#endif  // ORV_TEXT_FILE_H
