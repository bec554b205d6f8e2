// PDU decoder: every element parser on tables of encodings (accepted forms,
// refusals and the exact events of each), every proper prefix of every
// valid encoding decoded from an exact-size heap copy, and ParsePdu with
// each of its allocations failed in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/log_capture.h"
#include "vesk/codec.h"
#include "vesk/value.h"

namespace {

using vesk::test::bytes;
using vesk::test::Event;
using vesk::test::Events;
using vesk::test::ForEachAllocationFailure;
using vesk::test::hex;
using vesk::test::kNoMemory;
using vesk::test::TakeEvents;

// An expected event is compared whole, so the level, the source name and the text all have to
// match, trailing newline included. pp builds events logged under "prse_pkt".
Event pp(int level, const std::string &text) { return {level, "prse_pkt", text}; }
// Events logged under "make_lib" appear in the tables where a parser asks MakeOctetString for a
// copy and that fails. They come before the parser's own event, because the inner call logs first.
Event ml(int level, const std::string &text) { return {level, "make_lib", text}; }

// Data is an exact-size heap copy of an encoding, so that the sanitizer's
// redzone starts right at end.
class Data {
 public:
  // An empty encoding still gets a zero-length array, so begin() is a real pointer equal to end()
  // and not null. The copy is skipped then, because data() of an empty vector may be null and
  // memcpy must not be given a null pointer.
  explicit Data(const std::vector<uint8_t> &b) : n_(b.size()), buf_(new unsigned char[b.size()]) {
    if (n_ != 0) std::memcpy(buf_.get(), b.data(), n_);
  }
  explicit Data(const std::string &text) : Data(bytes(text)) {}
  const unsigned char *begin() const { return buf_.get(); }
  const unsigned char *end() const { return buf_.get() + n_; }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::unique_ptr<unsigned char[]> buf_;
};

// Call runs parse on a copy of text and reports how far the position went;
// the position never leaves the data.
template <class Parse>
auto Call(const std::string &text, Parse parse, std::size_t *consumed) {
  // The copy lives only until Call returns, while the tests look at the result afterwards. A
  // parser that returned a record pointing into its input would therefore be read after the input
  // was freed, which a sanitizer reports.
  Data d(text);
  const unsigned char *p = d.begin();
  auto result = parse(&p, d.end());
  // Both bounds are checked for refused input as well, so a parser may stop anywhere inside the
  // data on an error but may not step outside it.
  EXPECT_GE(p, d.begin());
  EXPECT_LE(p, d.end());
  *consumed = static_cast<std::size_t>(p - d.begin());
  return result;
}

// Each octet is followed by a blank, the last one too, so more hex text can be joined on directly,
// as in repeat("01", 125) + "81 01".
std::string repeat(const std::string &octet, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += octet + " ";
  return out;
}

// A null OID gives "null" and an OID of length 0 gives an empty text, so a refusal and an empty
// identifier stay apart in comparisons. With length 0 the loop does not touch oid_ptr, which is
// null for an OID decoded from "06 00".
std::string Sids(const OID *o) {
  if (o == nullptr) return "null";
  std::string out;
  for (int32_t i = 0; i < o->length; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(o->oid_ptr[i]);
  }
  return out;
}

// The length is cast to an unsigned size, so it must not be negative here. A string of no octets
// gives an empty text, unlike a null record.
std::string Bytes(const OctetString *os) {
  return os == nullptr ? "null" : hex(os->octet_ptr, static_cast<std::size_t>(os->length));
}

// The mask keeps the text at two digits even for a negative tag: -1 gives "FF". The text is valid
// input for bytes() too, and the ParseType test uses it to make its one-octet encodings.
std::string Tag(int tag) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", tag & 0xFF);
  return buf;
}

// Value writes a tagged value as "tag:value".
std::string Value(const ObjectSyntax &v) {
  // The tag selects which member of the value is read, so a binding decoded under one tag but
  // stored in another member shows up as a wrong text. For example 41 01 FF gives "41:255" through
  // ul_value, while 02 01 FF gives "02:-1" through sl_value.
  switch (v.type) {
    case INTEGER_TYPE:
      return "02:" + std::to_string(v.sl_value);
    case COUNTER_TYPE:
    case GAUGE_TYPE:
    case TIME_TICKS_TYPE:
      return Tag(v.type) + ":" + std::to_string(v.ul_value);
    case OCTET_STRING_TYPE:
    case IP_ADDRESS_TYPE:
    case OPAQUE_TYPE:
      return Tag(v.type) + ":" + Bytes(v.os_value);
    case OBJECT_ID_TYPE:
      return "06:" + Sids(v.oid_value);
    case NULL_TYPE:
      // A null value must also leave ul_value at zero. The longer text makes any leftover there
      // fail the comparison with the expected "05".
      return v.ul_value == 0 ? "05" : "05 with a value word";
    default:
      return "type " + std::to_string(v.type);
  }
}

// Binding writes "name=value (name size+value size)"; a decoded binding has
// no content_length yet.
std::string Binding(const VarBind *vb) {
  EXPECT_EQ(vb->content_length, 0);
  // The two sizes count whole elements as they were received, tag and length octets included. For
  // 06 01 2B and 04 04 61 62 63 64 they are 3 and 6; with needless length octets, 06 81 01 2B and
  // 05 81 00, they are 4 and 3.
  return Sids(vb->name) + "=" + Value(vb->value) + " (" + std::to_string(vb->name_tlv_size) + "+" +
         std::to_string(vb->value_tlv_size) + ")";
}

// Describe writes a decoded PDU in one line and checks its list links.
std::string Describe(const Pdu *pdu) {
  if (pdu == nullptr) return "null";
  // The decoded PDU must not carry an encoded form: packlet stays null after decoding.
  EXPECT_EQ(pdu->packlet, nullptr);
  std::string out = Tag(pdu->type);
  // A trap has its own header fields in place of the request id, error status and error index, so
  // only the fields that belong to the type are written and compared.
  if (pdu->type == TRAP_TYPE) {
    out += " ent=" + Sids(pdu->enterprise) + " addr=" + Bytes(pdu->agent_addr) +
           " gen=" + std::to_string(pdu->generic_trap) +
           " specific=" + std::to_string(pdu->specific_trap) +
           " ticks=" + std::to_string(pdu->time_ticks);
  } else {
    out += " id=" + std::to_string(pdu->request_id) + " es=" + std::to_string(pdu->error_status) +
           " ei=" + std::to_string(pdu->error_index);
  }
  int n = 0;
  const VarBind *last = nullptr;
  // The walk counts the bindings and remembers the last one, so that vb_count and vb_tail can be
  // checked against the links themselves. For an empty list this demands a count of 0 and a null
  // tail.
  for (const VarBind *vb = pdu->vb_list; vb != nullptr; vb = vb->next, ++n) {
    out += " | " + Binding(vb);
    last = vb;
  }
  EXPECT_EQ(pdu->vb_count, n);
  EXPECT_EQ(pdu->vb_tail, last);
  return out;
}

// PacketOf is a parsed-message record whose packlet holds exactly the given
// octets.
struct PacketOf {
  Authentication auth{};
  explicit PacketOf(const std::vector<uint8_t> &b) {
    // The packlet is allocated here, when the record is made. Tests that fail allocations in turn
    // build their PacketOf first, so that these allocations are not among those counted for
    // ParsePdu.
    auth.packlet = MakeOctetString(b.data(), static_cast<int32_t>(b.size()));
  }
  explicit PacketOf(const std::string &text) : PacketOf(bytes(text)) {}
  ~PacketOf() { FreeOctetString(auth.packlet); }
};

// ExpectEveryPrefixRefused decodes each proper prefix of text from an
// exact-size copy with refused, which releases what it decoded and tells
// whether the decoding was refused, and expects a refusal with nothing left
// allocated.
template <class Refused>
void ExpectEveryPrefixRefused(const std::string &text, Refused refused) {
  const std::vector<uint8_t> all = bytes(text);
  // The lengths run from 0 to one less than the whole, so the empty input is tried and the
  // complete encoding is not. For "05 00" the prefixes are the empty one and "05".
  for (std::size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "prefix of " << n << " octets");
    // The count is taken before Data is made and compared while Data still exists, so it has to
    // leave out memory obtained with plain new. What it must show is that the refused decoding
    // released each record it had made.
    const long live = vesk::seam::live();
    Data d(std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(n)));
    const unsigned char *p = d.begin();
    EXPECT_TRUE(refused(&p, d.end()));
    EXPECT_LE(p, d.end());
    EXPECT_EQ(vesk::seam::live(), live);
    // The events of a prefix are dropped, since their exact text is pinned by the tables. Left in
    // place, they would be returned by the next TakeEvents call and break that comparison.
    TakeEvents();
  }
}

// --- ParseType and ParseLength ---

TEST(ParseType, AcceptsExactlyTheKnownTags) {
  const std::vector<int> known = {0x02, 0x04, 0x05, 0x06, 0x30, 0x40, 0x41, 0x42,
                                  0x43, 0x44, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4};
  // All 256 octets are tried, so adding a tag to the parser without adding it to the list above
  // fails here. The tags from 0xA0 up must come back as positive numbers, because -1 is the
  // refusal.
  for (int octet = 0; octet < 256; ++octet) {
    SCOPED_TRACE(octet);
    std::size_t used;
    const int tag = Call(Tag(octet), ParseType, &used);
    EXPECT_EQ(used, 1u);  // consumed even when refused
    if (std::find(known.begin(), known.end(), octet) != known.end()) {
      EXPECT_EQ(tag, octet);
      EXPECT_EQ(TakeEvents(), Events{});
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "no such type in ParseType (%d) (0x%x)\n", octet, octet);
      EXPECT_EQ(tag, -1);
      EXPECT_EQ(TakeEvents(), Events{pp(4, text)});
    }
  }
  std::size_t used;
  EXPECT_EQ(Call("", ParseType, &used), -1);
  EXPECT_EQ(TakeEvents(), Events{pp(4, "ParseType, past end of packet.\n")});
}

TEST(ParseLength, Table) {
  // The same event serves an absent first length octet and length octets that run past the data,
  // so the rows below share it.
  const Events past_end = {pp(4, "ParseLength, past end of packet.\n")};
  // A first octet below 0x80 is the length itself. Otherwise its low seven bits count the length
  // octets that follow, and 1 to 4 are accepted: 82 01 00 gives 1 * 256 + 0 = 256. The counts 0, 5
  // and 127, from 80, 85 and FF, are refused.
  const struct {
    const char *in;
    int32_t length;
    std::size_t used;
    Events events;
  } rows[] = {
      {"05", 5, 1, {}},
      {"7F 00", 127, 1, {}},
      {"81 80", 128, 2, {}},
      {"82 01 00", 256, 3, {}},
      {"82 00 05", 5, 3, {}},  // needless length octets are accepted
      {"84 00 00 00 05", 5, 5, {}},
      {"83 FF FF FF", 0xFFFFFF, 4, {}},
      {"84 7F FF FF FF", INT32_MAX, 5, {}},
      // The count 4294967294 comes back negative; callers take it unsigned.
      {"84 FF FF FF FE", -2, 5, {}},
      {"84 FF FF FF FF", -1, 5, {}},  // reads as the failure value, silently
      {"", -1, 0, past_end},
      {"80", -1, 1, {pp(7, "ParseLength: lenlen invalid: (0).\n")}},
      {"85 00 00 00 00 05", -1, 1, {pp(7, "ParseLength: lenlen invalid: (5).\n")}},
      {"FF", -1, 1, {pp(7, "ParseLength: lenlen invalid: (127).\n")}},
      {"82 01", -1, 1, past_end},
      {"84 00 00 00", -1, 1, past_end},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    std::size_t used;
    EXPECT_EQ(Call(row.in, ParseLength, &used), row.length);
    // The consumed count is compared only for rows without events, so this test does not pin where
    // the position stands after a logged refusal. The silent -1 from 84 FF FF FF FF is compared,
    // and all five octets are consumed.
    if (row.events.empty()) {
      EXPECT_EQ(used, row.used);
    }
    EXPECT_EQ(TakeEvents(), row.events);
  }
}

// --- ParseSequence and ParseNull ---

TEST(ParseSequence, Table) {
  // The type is -1 when the tag is refused, and the log then shows the tag that was read, or
  // ffffffff when ParseType itself gave -1. Once 0x30 has been read, the type stays 0x30 even if
  // the length fails. Only the length -1 counts as a failure, so 84 80 00 00 00 passes as
  // INT32_MIN and callers must deal with negative lengths themselves.
  const struct {
    const char *in;
    int32_t length;
    int16_t type;
    std::size_t used;
    Events events;
  } rows[] = {
      {"30 05 06 01 2B 05 00", 5, 0x30, 2, {}},
      {"30 00", 0, 0x30, 2, {}},
      // The content length is not compared with the data here.
      {"30 7F", 127, 0x30, 2, {}},
      {"30 84 80 00 00 00", INT32_MIN, 0x30, 6, {}},
      {"02 01 00", -1, -1, 1, {pp(7, "ParseSequence, Unexpected type: 2\n")}},
      {"A0 00", -1, -1, 1, {pp(7, "ParseSequence, Unexpected type: a0\n")}},
      {"",
       -1,
       -1,
       0,
       {pp(4, "ParseType, past end of packet.\n"),
        pp(7, "ParseSequence, Unexpected type: ffffffff\n")}},
      {"45 00",
       -1,
       -1,
       1,
       {pp(4, "no such type in ParseType (69) (0x45)\n"),
        pp(7, "ParseSequence, Unexpected type: ffffffff\n")}},
      {"30 80",
       -1,
       0x30,
       2,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseSequence, length error.\n")}},
      {"30",
       -1,
       0x30,
       1,
       {pp(4, "ParseLength, past end of packet.\n"), pp(7, "ParseSequence, length error.\n")}},
      {"30 84 FF FF FF FF", -1, 0x30, 6, {pp(7, "ParseSequence, length error.\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    std::size_t used;
    // No row expects 99, so a parser that returns without writing the type is caught on the
    // refused rows as well.
    int16_t type = 99;
    // Call passes only a position and an end, so the lambda supplies the third argument, the place
    // for the type.
    EXPECT_EQ(Call(
                  row.in, [&](auto p, auto e) { return ParseSequence(p, e, &type); }, &used),
              row.length);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(used, row.used);
    EXPECT_EQ(TakeEvents(), row.events);
  }
}

TEST(ParseNull, Table) {
  // The content must be empty, but the length may be written in the long form, as in 05 81 00.
  // After a bad length the type stays 5, so callers must go by the result and not by the type to
  // learn of a refusal.
  const struct {
    const char *in;
    int result;
    int16_t type;
    Events events;
  } rows[] = {
      {"05 00", 0, 5, {}},
      {"05 81 00", 0, 5, {}},
      {"05 01 00", -1, 5, {pp(7, "ParseNull, length nonzero.\n")}},
      {"04 00", -1, -1, {pp(7, "ParseNull, Unexpected type: 4\n")}},
      {"",
       -1,
       -1,
       {pp(4, "ParseType, past end of packet.\n"),
        pp(7, "ParseNull, Unexpected type: ffffffff\n")}},
      {"05 80",
       -1,
       5,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseNull, length error.\n")}},
      {"05",
       -1,
       5,
       {pp(4, "ParseLength, past end of packet.\n"), pp(7, "ParseNull, length error.\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    std::size_t used;
    int16_t type = 99;
    EXPECT_EQ(Call(
                  row.in, [&](auto p, auto e) { return ParseNull(p, e, &type); }, &used),
              row.result);
    EXPECT_EQ(type, row.type);
    // Only an accepted null has to consume its whole encoding; the position after a refusal is not
    // compared.
    if (row.result == 0) {
      EXPECT_EQ(used, bytes(row.in).size());
    }
    EXPECT_EQ(TakeEvents(), row.events);
  }
}

// --- ParseUInt and ParseInt ---

struct IntRow {
  const char *in;
  // Sixty-four bits hold the range of both parsers, from INT32_MIN to 4294967295, so one row type
  // serves both.
  int64_t value;  // as the parser's result type reads it
  // A type of -1 marks a refusal. The value cannot do so, because a refusal gives 0 and so does
  // the accepted 41 00.
  int16_t type;
  Events events;
};

template <class Parse>
void RunIntRows(const std::vector<IntRow> &rows, Parse parse) {
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    std::size_t used;
    int16_t type = 99;
    // The result is widened from the parser's own type, which keeps signed and unsigned readings
    // apart: four octets of FF are -1 from ParseInt and 4294967295 from ParseUInt.
    const int64_t value = Call(
        row.in, [&](auto p, auto e) { return parse(p, e, &type); }, &used);
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(type, row.type);
    if (row.type != -1) {
      EXPECT_EQ(used, bytes(row.in).size());
    }
    EXPECT_EQ(TakeEvents(), row.events);
  }
}

// Up to four octets are taken as they are, and five only if the first is 00: 41 05 00 FF FF FF FF
// is 4294967295, but 41 05 01 FF FF FF FF is refused. A length of 6 is refused even when the
// leading octets are zeros. The size limit is applied before the data is measured, so the length
// 4294967294 is a length error and not "past end". A length of 5 with no octets is "past end", as
// there is no first octet to judge.
TEST(ParseUInt, Table) {
  const Events past_end = {pp(4, "ParseUInt, past end of packet.\n")};
  RunIntRows(
      {
          {"41 01 FF", 255, 0x41, {}},
          {"41 05 00 FF FF FF FF", 4294967295, 0x41, {}},
          {"43 04 FF FF FF FF", 4294967295, 0x43, {}},
          {"41 04 80 00 00 01", 2147483649, 0x41, {}},  // no leading 0x00 needed
          {"42 03 00 00 07", 7, 0x42, {}},              // leading zeros
          {"02 01 05", 5, 0x02, {}},                    // any known tag
          {"41 00", 0, 0x41, {}},
          {"41 81 02 01 00", 256, 0x41, {}},
          {"41 05 01 FF FF FF FF", 0, -1, {pp(7, "ParseUInt, length error: 5\n")}},
          {"41 06 00 00 00 00 00 01", 0, -1, {pp(7, "ParseUInt, length error: 6\n")}},
          {"41 84 FF FF FF FE", 0, -1, {pp(7, "ParseUInt, length error: 4294967294\n")}},
          {"41 80",
           0,
           -1,
           {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseUInt, length error.\n")}},
          {"41 84 FF FF FF FF", 0, -1, {pp(7, "ParseUInt, length error.\n")}},
          {"45 01 00",
           0,
           -1,
           {pp(4, "no such type in ParseType (69) (0x45)\n"), pp(7, "ParseUInt, type error.\n")}},
          {"",
           0,
           -1,
           {pp(4, "ParseType, past end of packet.\n"), pp(7, "ParseUInt, type error.\n")}},
          {"41 02 01", 0, -1, past_end},
          {"41 05", 0, -1, past_end},  // five octets, none of them there
          {"41 05 00 FF FF FF", 0, -1, past_end},
      },
      ParseUInt);
}

// The top bit of the first content octet gives the sign: FF 7F is -1 * 256 + 127 = -129, while 00
// 80 is 128. At most four octets are taken, so 00 80 00 00 00 is refused although ParseUInt
// accepts a fifth octet of that kind. The log texts differ by stage: type errors and oversized
// lengths are reported as "parsed_signedinteger", the other refusals as "ParseInt".
TEST(ParseInt, Table) {
  RunIntRows(
      {
          {"02 01 FF", -1, 2, {}},
          {"02 01 7F", 127, 2, {}},
          {"02 01 80", -128, 2, {}},
          {"02 02 FF 7F", -129, 2, {}},
          {"02 02 00 80", 128, 2, {}},
          {"02 04 80 00 00 00", INT32_MIN, 2, {}},
          {"02 04 7F FF FF FF", INT32_MAX, 2, {}},
          {"02 03 FF FF 05", -251, 2, {}},
          {"02 04 FF FF FF FF", -1, 2, {}},
          {"02 00", 0, 2, {}},
          {"41 01 80", -128, 0x41, {}},
          {"02 05 00 80 00 00 00", 0, -1, {pp(7, "parsed_signedinteger, length error: 5\n")}},
          {"02 84 80 00 00 00", 0, -1, {pp(7, "parsed_signedinteger, length error: 2147483648\n")}},
          {"02 02 01", 0, -1, {pp(4, "ParseInt, past end of packet.\n")}},
          {"02 80",
           0,
           -1,
           {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseInt, length error.\n")}},
          {"45",
           0,
           -1,
           {pp(4, "no such type in ParseType (69) (0x45)\n"),
            pp(7, "parsed_signedinteger, type error.\n")}},
          {"",
           0,
           -1,
           {pp(4, "ParseType, past end of packet.\n"),
            pp(7, "parsed_signedinteger, type error.\n")}},
      },
      ParseInt);
}

// --- ParseOctetString ---

TEST(ParseOctetString, Table) {
  // The length is compared with the remaining data as an unsigned number before a copy is made, so
  // FF FF FF F0 is "past end" and not a small negative size. The type is reset to -1 on refusals
  // other than a length error, so callers must test the returned pointer. The 8193-octet row has
  // all its data, which leaves the limit in MakeOctetString as the reason for its refusal.
  const struct {
    std::string in;
    const char *value;  // null: refused
    int16_t type;
    Events events;
  } rows[] = {
      {"04 03 61 62 63", "61 62 63", 4, {}},
      {"40 04 0A 00 00 01", "0A 00 00 01", 0x40, {}},
      {"44 81 02 AA BB", "AA BB", 0x44, {}},
      {"04 00", "", 4, {}},
      {"02 01 07", "07", 2, {}},
      {"04 05 01 02", nullptr, -1, {pp(4, "ParseOctetString, past end of packet.\n")}},
      {"04 84 FF FF FF F0 01", nullptr, -1, {pp(4, "ParseOctetString, past end of packet.\n")}},
      {"04 80",
       nullptr,
       4,  // the tag stays after a length error
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseOctetString, length error.\n")}},
      {"45 00",
       nullptr,
       -1,
       {pp(4, "no such type in ParseType (69) (0x45)\n"),
        pp(7, "ParseOctetString, type error.\n")}},
      {"04 82 20 01 " + repeat("5A", 8193),
       nullptr,
       -1,
       {ml(4, "MakeOctetString: Bad octetstring length: 8193\n"),
        pp(7, "ParseOctetString, os_ptr\n")}},
  };
  for (const auto &row : rows) {
    // The trace is cut to 40 characters because one row holds thousands of octets.
    SCOPED_TRACE(row.in.substr(0, 40));
    std::size_t used;
    int16_t type = 99;
    OctetString *os = Call(
        row.in, [&](auto p, auto e) { return ParseOctetString(p, e, &type); }, &used);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(TakeEvents(), row.events);
    if (row.value == nullptr) {
      EXPECT_EQ(os, nullptr);
      continue;
    }
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(Bytes(os), row.value);
    // An empty string is still an accepted result with a non-null octet_ptr, unlike an empty OID,
    // whose oid_ptr is null.
    EXPECT_NE(os->octet_ptr, nullptr);
    EXPECT_EQ(used, bytes(row.in).size());
    FreeOctetString(os);
  }

  std::size_t used;
  int16_t type;
  // This is the longest string accepted, one octet below the refused row above: 82 20 00 is 0x20 *
  // 256 = 8192 octets of content, and with the tag and three length octets 8196 are consumed.
  OctetString *full = Call(
      "04 82 20 00 " + repeat("5A", 8192),
      [&](auto p, auto e) { return ParseOctetString(p, e, &type); }, &used);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->length, 8192);
  EXPECT_EQ(used, 8196u);
  FreeOctetString(full);
}

// --- ParseOID ---

TEST(ParseOID, Table) {
  // The first content octet holds two sub-identifiers, the quotient and the remainder by 40: 2B is
  // 43, giving 1 and 3, and 77 is 119, giving 2 and 39. The quotient is not held to 2, so 7F gives
  // 3.7. Later sub-identifiers take seven bits from each octet while the top bit is set: 81 80 00
  // is 1 * 128 * 128 = 16384.
  const Events past_end = {pp(4, "ParseOID, past end of packet.\n")};
  const Events too_big = {pp(4, "ParseOID, sid value too big.\n")};
  // Two limits of 128 apply, one on the content octets and one on the sub-identifiers. A length of
  // 129 is refused at once. A length of 128 made of 2B and 127 single octets passes that check but
  // would give 129 sub-identifiers, so it is refused by their number. The length is judged as a
  // signed number here, so FF FF FF FE is reported as -2.
  const struct {
    std::string in;
    const char *sids;  // null: refused
    Events events;
  } rows[] = {
      {"06 03 2B 06 01", "1.3.6.1", {}},
      {"06 08 2B 06 01 02 01 01 01 00", "1.3.6.1.2.1.1.1.0", {}},
      {"06 01 00", "0.0", {}},
      {"06 01 27", "0.39", {}},
      {"06 01 28", "1.0", {}},
      {"06 01 50", "2.0", {}},
      {"06 01 77", "2.39", {}},
      {"06 01 7F", "3.7", {}},
      {"06 04 2B 81 80 00", "1.3.16384", {}},
      {"06 05 2B 81 80 80 00", "1.3.2097152", {}},
      {"06 06 2B 8F FF FF FF 7F", "1.3.4294967295", {}},
      {"06 06 2B FF FF FF FF 7F", "1.3.4294967295", {}},     // kept modulo 2^32
      {"06 07 2B 80 8F FF FF FF 7F", "1.3.4294967295", {}},  // six octets after 0x80
      {"06 03 2B 06 81", "1.3.6", {}},  // an incomplete last sub-identifier is dropped
      {"06 81 03 2B 06 01", "1.3.6.1", {}},
      {"06 07 2B 90 80 80 80 80 00", nullptr, too_big},
      {"06 08 2B 80 80 80 80 80 80 01", nullptr, too_big},
      // Refused at the fifth continuation octet, before running out of data.
      {"06 09 2B 90 80 80 80 80", nullptr, too_big},
      {"06 02 81 01", nullptr, {pp(3, "ParseOID, more bit set in first subidentifier.\n")}},
      {"06 81 81 2B " + repeat("01", 128), nullptr, {pp(3, "ParseOID, length error 129\n")}},
      {"06 84 FF FF FF FE 2B", nullptr, {pp(3, "ParseOID, length error -2\n")}},
      {"06 81 80 2B " + repeat("01", 127),
       nullptr,
       {pp(7, "ParseOID: Bad sid string length: 129\n")}},
      {"06 05 2B 06 01", nullptr, past_end},
      {"06 01", nullptr, past_end},
      {"06 02 2B", nullptr, past_end},
      {"04 01 00", nullptr, {pp(3, "ParseOID, type 4 not OBJECT_ID_TYPE\n")}},
      {"", nullptr, {pp(4, "ParseType, past end of packet.\n"), pp(3, "ParseOID, type error.\n")}},
      {"06 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(3, "ParseOID, length error -1\n")}},
      {"06 84 FF FF FF FF", nullptr, {pp(3, "ParseOID, length error -1\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in.substr(0, 40));
    std::size_t used;
    OID *o = Call(row.in, ParseOID, &used);
    EXPECT_EQ(TakeEvents(), row.events);
    if (row.sids == nullptr) {
      EXPECT_EQ(o, nullptr);
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Sids(o), row.sids);
    // An accepted OID consumes its full length even when its last sub-identifier is incomplete and
    // dropped: 06 03 2B 06 81 gives 1.3.6 and uses all five octets.
    EXPECT_EQ(used, bytes(row.in).size());
    FreeOID(o);
  }
}

TEST(ParseOID, EmptyAndLongest) {
  std::size_t used;
  // The octet after the empty OID must be left for the next element, hence two octets consumed out
  // of three. The result is a record with no sub-identifiers, which callers must keep apart from
  // the null pointer of a refusal.
  OID *empty = Call("06 00 05", ParseOID, &used);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(empty->oid_ptr, nullptr);
  EXPECT_EQ(used, 2u);
  FreeOID(empty);

  // Both limits are met exactly. The content is 1 + 125 + 2 = 128 octets, and the sub-identifiers
  // are 2 from 2B, 125 ones and the last, 81 01, which is 1 * 128 + 1 = 129, making 128 in all.
  OID *longest = Call("06 81 80 2B " + repeat("01", 125) + "81 01", ParseOID, &used);
  ASSERT_NE(longest, nullptr);
  ASSERT_EQ(longest->length, 128);
  EXPECT_EQ(longest->oid_ptr[0], 1u);
  EXPECT_EQ(longest->oid_ptr[1], 3u);
  EXPECT_EQ(longest->oid_ptr[126], 1u);
  EXPECT_EQ(longest->oid_ptr[127], 129u);
  FreeOID(longest);
  EXPECT_EQ(TakeEvents(), Events{});
}

// --- ParseVarBind ---

TEST(ParseVarBind, Table) {
  // A refusal logs the inner parser's events first and then the binding's own event, which names
  // the part that failed. The value's tag is examined before a value parser runs: 45 is reported
  // as illegal without the event ParseType would log, and 30 and A2 are refused although ParseType
  // knows them.
  const struct {
    const char *in;
    const char *binding;  // null: refused
    Events events;
  } rows[] = {
      {"30 05 06 01 2B 05 00", "1.3=05 (3+2)", {}},
      {"30 00 06 01 2B 05 00", "1.3=05 (3+2)", {}},  // the binding's length is not used
      {"30 7F 06 01 2B 05 00", "1.3=05 (3+2)", {}},
      {"30 84 00 00 00 05 06 81 01 2B 05 81 00", "1.3=05 (4+3)", {}},
      {"30 09 06 01 2B 04 04 61 62 63 64", "1.3=04:61 62 63 64 (3+6)", {}},
      {"30 09 06 01 2B 40 04 0A 00 00 01", "1.3=40:0A 00 00 01 (3+6)", {}},
      {"30 06 06 01 2B 44 01 00", "1.3=44:00 (3+3)", {}},
      {"30 06 06 01 2B 02 01 FF", "1.3=02:-1 (3+3)", {}},
      {"30 06 06 01 2B 41 01 FF", "1.3=41:255 (3+3)", {}},
      {"30 0A 06 01 2B 42 05 00 FF FF FF FF", "1.3=42:4294967295 (3+7)", {}},
      {"30 06 06 01 2B 43 01 64", "1.3=43:100 (3+3)", {}},
      {"30 07 06 01 2B 06 02 2B 06", "1.3=06:1.3.6 (3+4)", {}},
      {"30 05 06 01 2B 06 00", "1.3=06: (3+2)", {}},
      {"30 05 06 01 2B 45 00", nullptr, {pp(7, "ParseVarBind, value: Illegal type: 0x45\n")}},
      {"30 05 06 01 2B 30 00", nullptr, {pp(7, "ParseVarBind, value: Illegal type: 0x30\n")}},
      {"30 05 06 01 2B A2 00", nullptr, {pp(7, "ParseVarBind, value: Illegal type: 0xa2\n")}},
      {"04 00",
       nullptr,
       {pp(7, "ParseSequence, Unexpected type: 4\n"),
        pp(7, "ParseVarBind, ParseSequence failure\n")}},
      {"30 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseSequence, length error.\n"),
        pp(7, "ParseVarBind, ParseSequence failure\n")}},
      {"30 03 04 01 00",
       nullptr,
       {pp(3, "ParseOID, type 4 not OBJECT_ID_TYPE\n"), pp(7, "ParseVarBind, vb_ptr->name\n")}},
      {"30 03 06 01 2B", nullptr, {pp(4, "ParseVarBind, past end of packet.\n")}},
      {"30 05 06 01 2B 41 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseUInt, length error.\n"),
        pp(7, "ParseVarBind, vb_ptr->value.ul_value\n")}},
      {"30 05 06 01 2B 02 05 00 00 00 00 00",
       nullptr,
       {pp(7, "parsed_signedinteger, length error: 5\n"),
        pp(7, "ParseVarBind, vb_ptr->value.sl_value\n")}},
      {"30 05 06 01 2B 06 02 81 01",
       nullptr,
       {pp(3, "ParseOID, more bit set in first subidentifier.\n"),
        pp(7, "ParseVarBind, vb_ptr->value.oid_value\n")}},
      {"30 05 06 01 2B 04 02 61",
       nullptr,
       {pp(4, "ParseOctetString, past end of packet.\n"),
        pp(7, "ParseVarBind, vb_ptr->value.os_value\n")}},
      {"30 05 06 01 2B 40 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseOctetString, length error.\n"),
        pp(7, "ParseVarBind, vb_ptr->value.os_value\n")}},
      {"30 05 06 01 2B 05 01 00",
       nullptr,
       {pp(7, "ParseNull, length nonzero.\n"), pp(7, "ParseVarBind, ParseNull\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    std::size_t used;
    VarBind *vb = Call(row.in, ParseVarBind, &used);
    EXPECT_EQ(TakeEvents(), row.events);
    if (row.binding == nullptr) {
      EXPECT_EQ(vb, nullptr);
      continue;
    }
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(Binding(vb), row.binding);
    EXPECT_EQ(vb->next, nullptr);
    // The elements decide how much is consumed. The rows whose sequence length says 00 or 7F still
    // use up exactly the name and the value.
    EXPECT_EQ(used, bytes(row.in).size());
    FreeVarBind(vb);
  }
}

// --- ParsePdu ---

const char kGetResponse[] = "A2 12 02 01 01 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 00";
// The header's length 0x19 is the exact content: 8 + 6 + 3 + 3 + 3 + 2 = 25 octets. The prefix
// test depends on this, so change the length together with the content.
const char kTrap[] =
    "A4 19 06 06 2B 06 01 02 01 0B 40 04 0A 00 00 01 02 01 06 02 01 4D 43 01 64 30 00";
// A GetResponse with a 4-byte string binding and an identifier binding.
const char kStringAndOid[] =
    "A2 22 02 02 30 39 02 01 00 02 01 00 30 16 30 09 06 01 2B 04 04 61 62 63 64 "
    "30 09 06 01 2C 06 04 2B 06 01 04";

TEST(ParsePdu, Table) {
  // The PDU's length is only a lower bound on the data: A2 20 asks for 32 octets where 18 follow
  // and is refused, while extra data is accepted and read as further bindings. The type selects
  // the header, and each failing field logs its parser's events and then one of ParsePdu's own
  // that names the field. Records decoded before the failure have to be released, since the caller
  // gets only null.
  const struct {
    std::string in;
    const char *pdu;  // null: refused
    Events events;
  } rows[] = {
      {kGetResponse, "A2 id=1 es=0 ei=0 | 1.3=05 (3+2)", {}},
      // Bindings are read to the end of the data, past the PDU's length.
      {std::string(kGetResponse) + " 30 05 06 01 2C 05 00",
       "A2 id=1 es=0 ei=0 | 1.3=05 (3+2) | 1.4=05 (3+2)",
       {}},
      // Nor is the list's length used.
      {"A2 0E 02 01 01 02 01 00 02 01 00 30 00 30 05 06 01 2B 05 00",
       "A2 id=1 es=0 ei=0 | 1.3=05 (3+2)",
       {}},
      {kStringAndOid,
       "A2 id=12345 es=0 ei=0 | 1.3=04:61 62 63 64 (3+6) | 1.4=06:1.3.6.1.4 (3+6)",
       {}},
      {"A0 1A 02 02 30 39 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00",
       "A0 id=12345 es=0 ei=0 | 1.3.6.1.2.1.1.1.0=05 (10+2)",
       {}},
      {"A1 0B 02 01 01 02 01 00 02 01 00 30 00", "A1 id=1 es=0 ei=0", {}},
      {"A3 0E 02 04 80 00 00 00 02 01 05 02 01 02 30 00", "A3 id=-2147483648 es=5 ei=2", {}},
      {"A2 0B 41 01 07 02 01 00 02 01 00 30 00", "A2 id=7 es=0 ei=0", {}},  // any integer tag
      {kTrap, "A4 ent=1.3.6.1.2.1.11 addr=0A 00 00 01 gen=6 specific=77 ticks=100", {}},
      {"A2 20 02 01 01 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 00",
       nullptr,
       {pp(7, "ParsePdu, bad length:\n")}},
      {"A2 84 FF FF FF FE 02 01 01", nullptr, {pp(7, "ParsePdu, bad length:\n")}},
      {"30 12 02 01 01 02 01 00 02 01 00 30 07 30 05 06 01 2B 05 00",
       nullptr,
       {pp(7, "ParsePdu, bad pdu_type: 30\n")}},
      {"A5 00",
       nullptr,
       {pp(4, "no such type in ParseType (165) (0xa5)\n"), pp(7, "ParsePdu, pdu_type\n")}},
      {"A2 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParsePdu, length\n")}},
      {"A2", nullptr, {pp(4, "ParseLength, past end of packet.\n"), pp(7, "ParsePdu, length\n")}},
      {"A0 0B 02 80 01 02 01 00 02 01 00 30 00",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseInt, length error.\n"),
        pp(7, "ParsePdu, request_id\n")}},
      {"A0 0B 02 01 01 02 05 00 02 01 00 30 00",
       nullptr,
       {pp(7, "parsed_signedinteger, length error: 5\n"), pp(7, "ParsePdu, error_status\n")}},
      {"A0 0B 02 01 01 02 01 00 45 01 00 30 00",
       nullptr,
       {pp(4, "no such type in ParseType (69) (0x45)\n"),
        pp(7, "parsed_signedinteger, type error.\n"), pp(7, "ParsePdu, error_index\n")}},
      {"A1 09 02 01 01 02 01 00 02 01 00",
       nullptr,
       {pp(4, "ParseType, past end of packet.\n"),
        pp(7, "ParseSequence, Unexpected type: ffffffff\n"),
        pp(7, "ParsePdu, ParseSequence failure\n")}},
      {"A2 0F 02 01 01 02 01 00 02 01 00 30 04 30 02 06 01",
       nullptr,
       {pp(4, "ParseOID, past end of packet.\n"), pp(7, "ParseVarBind, vb_ptr->name\n"),
        pp(7, "ParsePdu, vb_ptr\n")}},
      // A bad second binding releases the first.
      {std::string(kGetResponse) + " 30 05 06 01 2C 45 00",
       nullptr,
       {pp(7, "ParseVarBind, value: Illegal type: 0x45\n"), pp(7, "ParsePdu, vb_ptr\n")}},
      {"A4 02 04 00",
       nullptr,
       {pp(3, "ParseOID, type 4 not OBJECT_ID_TYPE\n"), pp(7, "ParsePdu, enterprise\n")}},
      {"A4 05 06 01 2B 40 02 0A",
       nullptr,
       {pp(4, "ParseOctetString, past end of packet.\n"), pp(7, "ParsePdu, agent_addr\n")}},
      {"A4 07 06 01 2B 40 00 02 80",
       nullptr,
       {pp(7, "ParseLength: lenlen invalid: (0).\n"), pp(7, "ParseInt, length error.\n"),
        pp(7, "ParsePdu, generic_trap\n")}},
      {"A4 09 06 01 2B 40 00 02 01 06 02",
       nullptr,
       {pp(4, "ParseLength, past end of packet.\n"), pp(7, "ParseInt, length error.\n"),
        pp(7, "ParsePdu, specific_trap\n")}},
      {"A4 13 06 01 2B 40 00 02 01 06 02 01 00 43 06 00 00 00 00 00 00",
       nullptr,
       {pp(7, "ParseUInt, length error: 6\n"), pp(7, "ParsePdu, time-ticks\n")}},
      {"A4 18 06 01 2B 40 00 02 01 06 02 01 00 43 01 00 30 08 30 06 06 01 2B 05 01 00",
       nullptr,
       {pp(7, "ParseNull, length nonzero.\n"), pp(7, "ParseVarBind, ParseNull\n"),
        pp(7, "ParsePdu, vb_ptr\n")}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.in);
    // The pointer is declared outside the block so that it outlives the packet, whose destructor
    // frees the packlet before the PDU is described.
    Pdu *pdu;
    {
      PacketOf in(row.in);
      pdu = ParsePdu(&in.auth);
    }  // the input is gone: the PDU must not point into it
    EXPECT_EQ(TakeEvents(), row.events);
    if (row.pdu == nullptr)
      EXPECT_EQ(pdu, nullptr);
    else
      EXPECT_EQ(Describe(pdu), row.pdu);
    // On refused rows this call receives null, so FreePdu has to accept it.
    FreePdu(pdu);
  }
}

TEST(ParsePdu, RefusesAMissingPacklet) {
  const Events bad = {pp(7, "ParsePdu, bad packlet in auth_ptr->packlet:\n")};
  EXPECT_EQ(ParsePdu(nullptr), nullptr);
  EXPECT_EQ(TakeEvents(), bad);
  Authentication auth{};
  EXPECT_EQ(ParsePdu(&auth), nullptr);
  EXPECT_EQ(TakeEvents(), bad);
  // This record and the ones below are on the stack, so ParsePdu must neither free nor keep the
  // packlet it is given. A positive length with no bytes is refused before anything is read.
  OctetString no_bytes{nullptr, 5};
  auth.packlet = &no_bytes;
  EXPECT_EQ(ParsePdu(&auth), nullptr);
  EXPECT_EQ(TakeEvents(), bad);
  // The octet is a valid PDU tag, so the two cases below are refused for their lengths, 0 and -1.
  // Reading the tag anyway would lead to a different event and fail the comparison.
  unsigned char one = 0xA2;
  OctetString empty{&one, 0};
  auth.packlet = &empty;
  EXPECT_EQ(ParsePdu(&auth), nullptr);
  EXPECT_EQ(TakeEvents(), bad);
  OctetString negative{&one, -1};
  auth.packlet = &negative;
  EXPECT_EQ(ParsePdu(&auth), nullptr);
  EXPECT_EQ(TakeEvents(), bad);
}

TEST(ParsePdu, EachAllocationFails) {
  // A std::string is needed so that the literals below can be joined to it with +.
  const std::string no_memory = kNoMemory;
  // ParsePdu logs this last for any failure within a binding, so it ends each expected list except
  // that of the PDU record itself.
  const Event vb_ptr = pp(7, "ParsePdu, vb_ptr\n");
  const Event oid_malloc = pp(4, "ParseOID, oid_ptr malloc " + no_memory + "\n");
  const Events name = {oid_malloc, pp(7, "ParseVarBind, vb_ptr->name\n"), vb_ptr};
  const Events binding = {pp(4, "ParseVarBind, vb_ptr malloc: " + no_memory + "\n"), vb_ptr};
  PacketOf in(kStringAndOid);
  // The rows follow the order of the allocations: the PDU, then for the first binding its record,
  // two for the name and two for the string, then for the second binding its record, two for the
  // name and two for the identifier, 11 in all. ParseOID logs the same text for either of its two,
  // hence the repeated rows. A change in the number or order of allocations in the decoder needs
  // the same change here.
  ForEachAllocationFailure(
      [&] { return ParsePdu(&in.auth); }, FreePdu,
      {
          {pp(3, "ParsePdu, pdu_ptr malloc: " + no_memory + "\n")},
          binding,
          name,
          name,
          {ml(3, "MakeOctetString, os_ptr malloc: " + no_memory + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), pp(7, "ParseVarBind, vb_ptr->value.os_value\n"),
           vb_ptr},
          {ml(3, "MakeOctetString, octet_ptr malloc " + no_memory + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), pp(7, "ParseVarBind, vb_ptr->value.os_value\n"),
           vb_ptr},
          binding,
          name,
          name,
          {oid_malloc, pp(7, "ParseVarBind, vb_ptr->value.oid_value\n"), vb_ptr},
          {oid_malloc, pp(7, "ParseVarBind, vb_ptr->value.oid_value\n"), vb_ptr},
      });
}

TEST(ParsePdu, EachAllocationOfATrapFails) {
  const std::string no_memory = kNoMemory;
  const Events enterprise = {pp(4, "ParseOID, oid_ptr malloc " + no_memory + "\n"),
                             pp(7, "ParsePdu, enterprise\n")};
  PacketOf in(kTrap);
  // A trap with an empty binding list makes five allocations: the PDU, two for the enterprise and
  // two for the agent address. The integers and the empty list add none.
  ForEachAllocationFailure(
      [&] { return ParsePdu(&in.auth); }, FreePdu,
      {
          {pp(3, "ParsePdu, pdu_ptr malloc: " + no_memory + "\n")},
          enterprise,
          enterprise,
          {ml(3, "MakeOctetString, os_ptr malloc: " + no_memory + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), pp(7, "ParsePdu, agent_addr\n")},
          {ml(3, "MakeOctetString, octet_ptr malloc " + no_memory + "\n"),
           pp(7, "ParseOctetString, os_ptr\n"), pp(7, "ParsePdu, agent_addr\n")},
      });
}

// --- Every proper prefix is refused, with nothing left behind ---

TEST(Prefixes, EveryProperPrefixIsRefused) {
  // The refusal is read from the type, because the value 0 is also a valid result. The variable
  // starts unset, so the parser has to write it on every path these prefixes reach.
  auto no_uint = [](auto p, auto e) {
    int16_t t;
    ParseUInt(p, e, &t);
    return t == -1;
  };
  auto no_int = [](auto p, auto e) {
    int16_t t;
    ParseInt(p, e, &t);
    return t == -1;
  };
  // The result is released whether or not the prefix was refused. A prefix accepted by mistake
  // then fails only the refusal check and does not also upset the count of live allocations. On
  // the expected refusal the release function is called with null.
  auto no_string = [](auto p, auto e) {
    int16_t t;
    OctetString *os = ParseOctetString(p, e, &t);
    FreeOctetString(os);
    return os == nullptr;
  };
  auto no_null = [](auto p, auto e) {
    int16_t t;
    return ParseNull(p, e, &t) == -1;
  };
  auto no_oid = [](auto p, auto e) {
    OID *o = ParseOID(p, e);
    FreeOID(o);
    return o == nullptr;
  };
  auto no_binding = [](auto p, auto e) {
    VarBind *vb = ParseVarBind(p, e);
    FreeVarBind(vb);
    return vb == nullptr;
  };
  // The packlet is laid directly over the given octets and not copied, so the packet's end is
  // still the end of the exact-size block and a read beyond it is seen. The empty prefix becomes a
  // packlet of length 0. ParsePdu does not move the position p here.
  auto no_pdu = [](const unsigned char **p, const unsigned char *e) {
    Authentication auth{};
    OctetString packlet{const_cast<unsigned char *>(*p), static_cast<int32_t>(e - *p)};
    auth.packlet = &packlet;
    Pdu *pdu = ParsePdu(&auth);
    FreePdu(pdu);
    return pdu == nullptr;
  };
  for (const char *in : {"41 05 00 FF FF FF FF", "43 81 01 64", "42 00"})
    ExpectEveryPrefixRefused(in, no_uint);
  for (const char *in : {"02 04 80 00 00 00", "02 82 00 01 FF"})
    ExpectEveryPrefixRefused(in, no_int);
  for (const char *in : {"04 03 61 62 63", "40 81 04 0A 00 00 01"})
    ExpectEveryPrefixRefused(in, no_string);
  ExpectEveryPrefixRefused("05 00", no_null);
  for (const char *in : {"06 08 2B 06 01 02 01 01 01 00", "06 07 2B 80 8F FF FF FF 7F", "06 01 2B"})
    ExpectEveryPrefixRefused(in, no_oid);
  // The binding's own length is not checked, so these prefixes must be refused by the name or the
  // value: each cut leaves one of them absent or shorter than its length says.
  for (const char *in : {"30 05 06 01 2B 05 00", "30 09 06 01 2B 04 04 61 62 63 64",
                         "30 07 06 01 2B 06 02 2B 06", "30 06 06 01 2B 43 01 64"})
    ExpectEveryPrefixRefused(in, no_binding);
  // Bindings are read to the end of the data, so kStringAndOid cut right after its first binding
  // would pass as a shorter PDU. Comparing the PDU's length with the data is what refuses it.
  for (const char *in : {kGetResponse, kTrap, kStringAndOid}) ExpectEveryPrefixRefused(in, no_pdu);
}

// --- The cursor contract ---

TEST(Cursor, NullAndMisplacedPositionsReadNothing) {
  const Events past_end = {pp(4, "ParseType, past end of packet.\n")};
  // Here the pointer to the position is itself null, and the parser must notice that before it
  // reads the position.
  EXPECT_EQ(ParseType(nullptr, nullptr), -1);
  EXPECT_EQ(TakeEvents(), past_end);

  Data d("02 01 05");
  const unsigned char *p = d.end();
  int16_t type = 0;
  // A position past end is no data at all.
  const unsigned char *beyond = d.begin() + 2;
  // The position is one octet past the given end, though still inside the block. A test for
  // equality with the end would miss this and read on, so the parser has to compare the order of
  // the two.
  EXPECT_EQ(ParseInt(&beyond, d.begin() + 1, &type), 0);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(TakeEvents(), (Events{pp(4, "ParseType, past end of packet.\n"),
                                  pp(7, "parsed_signedinteger, type error.\n")}));
  // A position exactly at the end is refused too, and unlike an unknown tag, which is consumed, it
  // leaves the position where it was.
  EXPECT_EQ(ParseType(&p, d.end()), -1);
  EXPECT_EQ(p, d.end());
  TakeEvents();

  // A null type is allowed.
  p = d.begin();
  EXPECT_EQ(ParseInt(&p, d.end(), nullptr), 5);
  EXPECT_EQ(p, d.end());
  p = d.begin();
  // The same octets are read again after the position is set back, since ParseUInt takes the tag
  // 02 as well. Both calls must work without a place for the type.
  EXPECT_EQ(ParseUInt(&p, d.end(), nullptr), 5u);
  EXPECT_EQ(TakeEvents(), Events{});
}

// A null position before a real end is no data either: nothing is read
// from it, and the position stays null.
TEST(Cursor, NullPositionBeforeAnEndReadsNothing) {
  Data d("02 01 05");
  const unsigned char *p = nullptr;
  int16_t type = 0;
  // A null position is not equal to the end and would normally compare below it, so the end check
  // alone does not stop the read; null needs a check of its own. The type starts at 0, so the -1
  // shows that it was written.
  EXPECT_EQ(ParseInt(&p, d.end(), &type), 0);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(p, nullptr);
  // This is the other null, a missing pointer to the position, now with a real end. It logs the
  // same event as a null position.
  EXPECT_EQ(ParseType(nullptr, d.end()), -1);
  EXPECT_EQ(TakeEvents(), (Events{pp(4, "ParseType, past end of packet.\n"),
                                  pp(7, "parsed_signedinteger, type error.\n"),
                                  pp(4, "ParseType, past end of packet.\n")}));
}

}  // namespace
