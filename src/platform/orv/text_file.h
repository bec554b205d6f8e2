// Reading of the stand-in's text files (the platform configuration and the
// MIB description): "#" comments, fields separated by blanks or tabs.
//
// A file is opened without blocking and refused unless it is a regular
// file (a FIFO, a device or a directory in its place would hang the reader
// or feed it without end). It is read in large blocks into one buffer,
// sized by the file's length and bounded, and read there in place: a whole
// file of up to 64 KiB at once, a longer one a window at a time. Nothing
// reads past the data read, and nothing writes into it.

#ifndef ORV_TEXT_FILE_H
#define ORV_TEXT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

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
  Field fields[kMaxFields];
  std::size_t count;
  int number;  // 1 for the first line of the file
};

// How opening went.
enum class OpenStatus {
  kOpen,        // ready to read
  kCannotOpen,  // open or fstat failed (errno)
  kNotRegular,  // not a regular file (errno EISDIR for a directory, else EINVAL)
  kNoMemory,    // the buffer was not allocated (errno)
};

// A run of whole lines of a file, as they lie in the reader's buffer:
// [begin, end), end just after the last LF, or at the end of the file when
// its last line has none. cut: the start of the first line was discarded
// (it did not fit the buffer); that line is too long, however much of it
// remains. An empty run is that one line. The run stays valid until the
// next read.
struct Lines {
  const char *begin;
  const char *end;
  bool cut;
};

// The text of kNotRegular in the readers' events.
inline constexpr char kNotRegularText[] = "not a regular file";

// A text file being read, line by line.
class TextFile {
 public:
  // Records kept from one file, at most, of each kind a reader keeps.
  static constexpr int kMaxRecords = 65536;
  // Malformed lines reported one by one, at most, by one reading of a file;
  // the rest are counted in one event.
  static constexpr int kMaxReported = 100;

  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile &) = delete;
  TextFile &operator=(const TextFile &) = delete;

  // open opens path for reading (without blocking, close-on-exec, never as
  // a controlling terminal), refuses anything but a regular file, and
  // allocates the buffer. Anything but kOpen leaves nothing open.
  OpenStatus open(const char *path);

  // read_line reads the next line into line (number counts on); a comment
  // and the line end (LF, or CR LF) are not part of it. A line's fields
  // stay valid until the next call.
  LineStatus read_line(Line &line);

  // read_lines gives the next run of whole lines (kLine), kEnd, or kError
  // (errno). A reader uses either this or read_line.
  LineStatus read_lines(Lines &run);

 private:
  // fill reads more of the file behind what is buffered; false on a read
  // error (errno).
  bool fill();

  int fd_ = -1;
  char *buffer_ = nullptr;
  std::size_t room_ = 0;    // bytes of buffer_; data and one spare byte
  char *begin_ = nullptr;   // the unread data: [begin_, end_)
  char *end_ = nullptr;
  bool eof_ = false;
  bool skipped_ = false;    // the start of the current line was discarded (too long)
  bool blocking_ = false;   // O_NONBLOCK has been cleared
  Lines run_{};             // read_line's run: the lines not yet read
};

// line_end is the first LF in [p, end), or end; *nul is whether a NUL
// byte lies before it.
const char *line_end(const char *p, const char *end, bool *nul);

// split records the fields of the characters [start, stop) in line.
void split(const char *start, const char *stop, Line &line);

// split_line reads the line [start, stop) (stop at its LF or the end of the
// file; cut and nul as Lines and line_end tell) into line, which keeps its
// number: kTooLong or kNulByte for such a line, else kLine with its fields.
inline LineStatus split_line(const char *start, const char *stop, bool cut, bool nul, Line &line) {
  if (stop != start && stop[-1] == '\r') --stop;
  if (cut || static_cast<std::size_t>(stop - start) > ORV_CONF_LINE_MAX) return LineStatus::kTooLong;
  if (nul) return LineStatus::kNulByte;
  if (stop != start && *start == '#') {
    line.count = 0;  // a comment from the start
  } else {
    split(start, stop, line);
  }
  return LineStatus::kLine;
}

// same is whether field holds exactly text (inline, so that a literal's
// length is known where it is compiled).
inline bool same(const Field &field, const char *text) {
  return std::strlen(text) == field.length && std::memcmp(field.text, text, field.length) == 0;
}

// parse_arcs reads dotted decimal from text (length characters): arcs of 0
// to 4294967295 separated by single dots, no signs, blanks or empty arcs.
// The arcs go to out (room for max); the result is their number, or -1 when
// the text is malformed or has more than max arcs.
int parse_arcs(const char *text, std::size_t length, std::uint32_t *out, int max);

}  // namespace orv

#endif  // ORV_TEXT_FILE_H
