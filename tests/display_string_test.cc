// Display strings: the check, the conversions both ways, the guarantee that
// a failed conversion leaves the string alone, and a round-trip property
// over generated local texts.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/value.h"

namespace {

using vesk::test::bytes;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::hex;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

using Bytes = std::vector<uint8_t>;

OctetString *str(const Bytes &b) {
  return MakeOctetString(b.data(), static_cast<int32_t>(b.size()));
}

Bytes bytes_of(const OctetString *os) { return Bytes(os->octet_ptr, os->octet_ptr + os->length); }

TEST(IsDisplayString, Table) {
  struct Row {
    const char *bytes;
    int want;
  } rows[] = {
      {"", 1},
      {"20 41 7E", 1},
      {"61 0D 0A 62", 1},
      {"61 0D 00 62", 1},
      {"0D 0A 0D 00", 1},
      {"61 0A 62", 0},     // lone LF
      {"61 0D 62", 0},     // CR before another byte
      {"61 0D", 0},        // CR at the end
      {"0D 0D 0A", 0},     // CR before CR
      {"0D 00 0A", 0},     // the LF after a pair is alone
      {"00", 0},           // NUL not after CR
      {"09", 0},           // tab
      {"7F", 0},
      {"80", 0},
      {"41 1F", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.bytes);
    OctetString *os = str(bytes(row.bytes));
    EXPECT_EQ(IsDisplayString(os), row.want);
    FreeOctetString(os);
  }
  unsigned char a = 'a';
  OctetString no_buffer{nullptr, 3}, negative{&a, -1};
  EXPECT_EQ(IsDisplayString(nullptr), 0);
  EXPECT_EQ(IsDisplayString(&no_buffer), 0);
  EXPECT_EQ(IsDisplayString(&negative), 1);  // no bytes to refuse
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(ConvertToDisplayString, Table) {
  struct Row {
    const char *in;
    const char *out;  // null: the conversion fails
  } rows[] = {
      {"", ""},
      {"20 7E", "20 7E"},
      {"61 0A 62", "61 0D 0A 62"},
      {"61 0D 62", "61 0D 00 62"},
      {"61 62 0D", "61 62 0D 00"},
      {"0D", "0D 00"},
      {"0D 0A", "0D 0A"},
      {"0D 00", "0D 00"},
      {"0D 0D", "0D 00 0D 00"},
      {"0D 0D 0A", "0D 00 0D 0A"},
      {"0A 0A", "0D 0A 0D 0A"},
      {"61 09 62", nullptr},
      {"7F", nullptr},
      {"80", nullptr},
      {"00", nullptr},        // NUL not after CR
      {"0D 0A 00", nullptr},  // the NUL after a pair is alone
      {"61 0A FF", nullptr},  // after output was written
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.in);
    OctetString *os = str(bytes(row.in));
    if (row.out != nullptr) {
      EXPECT_EQ(ConvertToDisplayString(os), 1);
      EXPECT_EQ(hex(bytes_of(os)), hex(bytes(row.out)));
      EXPECT_EQ(IsDisplayString(os), 1);
    } else {
      unsigned char *buffer = os->octet_ptr;
      EXPECT_EQ(ConvertToDisplayString(os), 0);
      EXPECT_EQ(os->octet_ptr, buffer);
      EXPECT_EQ(hex(bytes_of(os)), hex(bytes(row.in)));
    }
    FreeOctetString(os);
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(ConvertToDisplayString, RefusesWhatItCannotRead) {
  EXPECT_EQ(ConvertToDisplayString(nullptr), 0);
  EXPECT_EQ(TakeEvents(), (Events{{4, "nvt_chk", "ConvertToDisplayString: NULL input\n"}}));
  OctetString no_buffer{nullptr, 3};
  EXPECT_EQ(ConvertToDisplayString(&no_buffer), 0);
  EXPECT_EQ(TakeEvents(), (Events{{4, "nvt_chk", "ConvertToDisplayString: NULL input\n"}}));
  EXPECT_EQ(no_buffer.length, 3);

  unsigned char a = 'a';
  for (int32_t length : {-1, INT32_MAX}) {
    OctetString bad{&a, length};
    EXPECT_EQ(ConvertToDisplayString(&bad), 0);
    EXPECT_EQ(TakeEvents(),
              (Events{{4, "nvt_chk",
                       "ConvertToDisplayString: Bad octetstring length: " + std::to_string(length) +
                           "\n"}}));
    EXPECT_EQ(bad.octet_ptr, &a);
    EXPECT_EQ(bad.length, length);
  }
}

TEST(ConvertToDisplayString, FailedAllocationLeavesTheString) {
  OctetString *os = str(bytes("61 0A 62"));
  unsigned char *buffer = os->octet_ptr;
  ForEachAllocationFailure(
      [&] {
        const int converted = ConvertToDisplayString(os);
        if (converted == 0) {
          EXPECT_EQ(os->octet_ptr, buffer);
          EXPECT_EQ(hex(bytes_of(os)), "61 0A 62");
        }
        return converted == 1;
      },
      [](bool) {},
      {{{3, "nvt_chk", "ConvertToDisplayString: octet_ptr malloc: " + kNoMemory + "\n"}}});
  EXPECT_EQ(hex(bytes_of(os)), "61 0D 0A 62");
  FreeOctetString(os);
}

TEST(ConvertFromDisplayString, Table) {
  struct Row {
    const char *in;
    const char *out;  // null: not a display string
  } rows[] = {
      {"", ""},
      {"61 0D 0A 62", "61 0A 62"},
      {"61 0D 00 62", "61 0D 62"},
      {"0D 00", "0D"},
      {"0D 0A 0D 00 0D 0A", "0A 0D 0A"},
      {"61 0A 62", nullptr},
      {"61 0D", nullptr},
      {"09", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.in);
    OctetString *os = str(bytes(row.in));
    unsigned char *buffer = os->octet_ptr;
    EXPECT_EQ(ConvertFromDisplayString(os), row.out != nullptr ? 1 : 0);
    EXPECT_EQ(os->octet_ptr, buffer);  // rewritten in place
    EXPECT_EQ(hex(bytes_of(os)), hex(bytes(row.out != nullptr ? row.out : row.in)));
    FreeOctetString(os);
  }
  EXPECT_EQ(ConvertFromDisplayString(nullptr), 0);

  // A negative length is no string to convert: refused, the record as it was.
  unsigned char a = 'a';
  for (int32_t length : {-1, INT32_MIN}) {
    OctetString negative{&a, length};
    EXPECT_EQ(ConvertFromDisplayString(&negative), 0);
    EXPECT_EQ(negative.octet_ptr, &a);
    EXPECT_EQ(negative.length, length);
    EXPECT_EQ(a, 'a');
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

TEST(DisplayString, LoneCrComesBack) {
  OctetString *os = str({0x0D});
  ASSERT_EQ(ConvertToDisplayString(os), 1);
  EXPECT_EQ(hex(bytes_of(os)), "0D 00");
  ASSERT_EQ(ConvertFromDisplayString(os), 1);
  EXPECT_EQ(hex(bytes_of(os)), "0D");
  FreeOctetString(os);
}

// local_back is what a local text becomes after conversion to display form
// and back: itself, except that a CR LF pair already in it comes back as LF
// and a CR NUL pair as CR.
Bytes local_back(const Bytes &text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 0x0D && i + 1 < text.size() && (text[i + 1] == 0x0A || text[i + 1] == 0x00)) {
      out.push_back(text[i + 1] == 0x0A ? 0x0A : 0x0D);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TEST(DisplayString, LocalTextRoundTrip) {
  std::mt19937 gen(20261223);
  std::uniform_int_distribution<int> pick(0, 9), printable(0x20, 0x7E), units(0, 24);
  for (int round = 0; round < 5000; ++round) {
    Bytes text;
    for (int n = units(gen); n > 0; --n) {
      switch (pick(gen)) {
        case 0: text.push_back(0x0D); break;
        case 1: text.push_back(0x0A); break;
        case 2: text.insert(text.end(), {0x0D, 0x0A}); break;
        case 3: text.insert(text.end(), {0x0D, 0x00}); break;
        default: text.push_back(static_cast<uint8_t>(printable(gen)));
      }
    }
    if (round % 4 == 0) text.push_back(0x0D);
    SCOPED_TRACE(hex(text));

    OctetString *os = str(text);
    ASSERT_EQ(ConvertToDisplayString(os), 1);
    const Bytes display = bytes_of(os);
    EXPECT_EQ(IsDisplayString(os), 1);
    EXPECT_LE(display.size(), 2 * text.size());
    // A display string is its own display form.
    ASSERT_EQ(ConvertToDisplayString(os), 1);
    EXPECT_EQ(bytes_of(os), display);
    ASSERT_EQ(ConvertFromDisplayString(os), 1);
    EXPECT_EQ(bytes_of(os), local_back(text));
    FreeOctetString(os);
  }
  EXPECT_EQ(TakeEvents(), Events{});
}

}  // namespace
