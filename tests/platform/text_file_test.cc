// The text files' reading: a line's fields wherever they fall in the
// 16-byte blocks of the splitter, a line's status, and a file read in runs
// of whole lines (one longer than the buffer's window included).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform_dir.h"
#include "text_file.h"

namespace vesk::test {
namespace {

// The rule the splitter follows: fields are apart by blanks and tabs, and
// nothing from a "#" on is part of the line.
std::vector<std::string> rule_fields(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == '#') return fields;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '#') ++i;
    fields.push_back(line.substr(start, i - start));
  }
}

// split splits text held alone in a block of its own size (so that a
// sanitizer sees any read outside it); its fields, or the status.
struct Split {
  orv::LineStatus status;
  std::size_t count;
  std::vector<std::string> fields;
};
Split split(const std::string &text, bool cut = false) {
  std::vector<char> block(text.begin(), text.end());
  const char *start = block.data();
  const char *stop = start + block.size();
  bool nul = false;
  EXPECT_EQ(orv::line_end(start, stop, &nul), stop);
  orv::Line line{};
  line.number = 7;
  Split s{orv::split_line(start, stop, cut, nul, line), 0, {}};
  EXPECT_EQ(line.number, 7);
  if (s.status != orv::LineStatus::kLine) return s;
  s.count = line.count;
  for (std::size_t i = 0; i < line.count && i < orv::Line::kMaxFields; ++i) {
    const orv::Field &f = line.fields[i];
    EXPECT_TRUE(f.text >= start && f.text + f.length <= stop);
    s.fields.emplace_back(f.text, f.length);
  }
  return s;
}

// Lines of fields of 1 to 17 characters apart by runs of blanks, from
// every place of a first block on, with and without a comment, make every
// edge fall at every place of a block, and lines end at every place too.
TEST(TextFile, FieldsAtEveryPlaceOfABlock) {
  const char *const fields[] = {"a", "bb", "dotted.1.3", "x-y_z", "0123456789abcdef", "q"};
  const char *const blanks[] = {" ", "\t", " \t ", "                 "};
  const char *const ends[] = {"", " ", "#", " # a comment", "\t#", "c#d e"};
  int lines = 0;
  for (int lead = 0; lead < 18; ++lead) {
    for (std::size_t n = 0; n <= std::size(fields); ++n) {
      for (const char *end : ends) {
        std::string text(static_cast<std::size_t>(lead % 3 == 0 ? lead : 0), ' ');
        if (lead % 3 != 0) text = std::string(static_cast<std::size_t>(lead), 'L');
        for (std::size_t i = 0; i < n; ++i)
          text += std::string(fields[(i + static_cast<std::size_t>(lead)) % std::size(fields)]) +
                  blanks[(i + n) % std::size(blanks)];
        text += end;
        SCOPED_TRACE("\"" + text + "\"");
        const std::vector<std::string> want = rule_fields(text);
        const Split got = split(text);
        ASSERT_EQ(got.status, orv::LineStatus::kLine);
        EXPECT_EQ(got.count, want.size());
        EXPECT_EQ(got.fields, std::vector<std::string>(
                                  want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  want.size(), orv::Line::kMaxFields))));
        ++lines;
      }
    }
  }
  EXPECT_EQ(lines, 18 * 7 * 6);
}

TEST(TextFile, TheStatusOfALine) {
  struct Case {
    std::string text;
    bool cut;
    orv::LineStatus status;
    std::vector<std::string> fields;
  } const cases[] = {
      {"", false, orv::LineStatus::kLine, {}},
      {"\r", false, orv::LineStatus::kLine, {}},
      {"a b\r", false, orv::LineStatus::kLine, {"a", "b"}},
      {"a b\r\r", false, orv::LineStatus::kLine, {"a", "b\r"}},  // one CR only
      {"a\rb", false, orv::LineStatus::kLine, {"a\rb"}},
      {std::string(2047, 'x'), false, orv::LineStatus::kLine, {std::string(2047, 'x')}},
      {std::string(2047, 'x') + "\r", false, orv::LineStatus::kLine, {std::string(2047, 'x')}},
      {std::string(2048, 'x'), false, orv::LineStatus::kTooLong, {}},
      {"a b", true, orv::LineStatus::kTooLong, {}},
      {std::string("a \0 b", 5), false, orv::LineStatus::kNulByte, {}},
      {std::string("# \0", 3), false, orv::LineStatus::kNulByte, {}},
      {std::string(2048, 'x') + std::string(1, '\0'), false, orv::LineStatus::kTooLong, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    const Split got = split(c.text, c.cut);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.fields, c.fields);
  }
}

// A file longer than the window is read in runs that end at a line's end;
// a line longer than the window comes as one too long line, and the last
// line needs no LF. read_line sees the same lines.
TEST(TextFile, RunsOfWholeLines) {
  PlatformDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  text += std::string(70000, 'y') + "\n" + "after it\n" + "last";
  const std::string path = dir.write("runs.txt", text);

  orv::TextFile file;
  ASSERT_EQ(file.open(path.c_str()), orv::OpenStatus::kOpen);
  std::string kept;
  int runs = 0;
  int cut = 0;
  orv::Lines run;
  while (file.read_lines(run) == orv::LineStatus::kLine) {
    ++runs;
    if (run.cut) ++cut;
    const std::string bytes(run.begin, run.end);
    if (run.cut) kept += "<cut>";
    kept += bytes;
  }
  EXPECT_GE(runs, 3);
  EXPECT_EQ(cut, 1);
  const std::size_t at = text.find('y');
  // What was discarded of the long line is its start; the rest of it comes
  // as the cut run's first line.
  const std::size_t cut_at = kept.find("<cut>");
  ASSERT_NE(cut_at, std::string::npos);
  EXPECT_EQ(kept.substr(0, cut_at), text.substr(0, at));
  const std::string rest = kept.substr(cut_at + 5);
  EXPECT_EQ(rest.find_first_not_of('y'), rest.find('\n'));
  EXPECT_EQ(rest.substr(rest.find('\n')), "\nafter it\nlast");

  orv::TextFile again;
  ASSERT_EQ(again.open(path.c_str()), orv::OpenStatus::kOpen);
  orv::Line line{};
  line.number = 0;
  std::vector<std::string> tail;
  for (orv::LineStatus s; (s = again.read_line(line)) != orv::LineStatus::kEnd;) {
    ASSERT_NE(s, orv::LineStatus::kError);
    if (line.number <= 5000) {
      ASSERT_EQ(s, orv::LineStatus::kLine);
      ASSERT_EQ(line.count, 2u);
      continue;
    }
    tail.push_back(s == orv::LineStatus::kTooLong
                       ? "too long"
                       : std::to_string(line.number) + ":" +
                             std::string(line.fields[0].text, line.fields[0].length));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"too long", "5002:after", "5003:last"}));
}

}  // namespace
}  // namespace vesk::test
