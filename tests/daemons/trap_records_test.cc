// The scripted trap channel, seen from a plain reader: the bytes of its
// records, the pieces a split write arrives in, and each way it ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_test_util.h"
#include "support/log_capture.h"
#include "support/trap_records.h"

namespace daemons {
namespace {

using vesk::test::bytes;
using vesk::test::hex;
using vesk::test::Step;
using vesk::test::TrapChannel;

// Checks the ten bytes before a message: four of address and two of port in network order (162 is
// 00 A2), then a four-byte length in host order. The header cases carry lengths that match no
// body, such as -5, so that malformed records can be built.
TEST(TrapRecordEncoder, FieldsInTheirByteOrders) {
  const std::int32_t one = 1;
  // The first byte in memory of the integer 1 is 1 only on a little-endian machine; the literal
  // dump below holds only there.
  const bool little = *reinterpret_cast<const std::uint8_t *>(&one) == 1;
  const struct {
    Bytes got;
    std::string address_and_port;
    std::int32_t length;
  } cases[] = {
      {vesk::test::record("127.0.0.1", 162, bytes("30 00")), "7F 00 00 01 00 A2", 2},
      {vesk::test::record("10.1.2.3", 0xBEEF, {}), "0A 01 02 03 BE EF", 0},
      {vesk::test::header("192.168.0.1", 1, -5), "C0 A8 00 01 00 01", -5},
      {vesk::test::header("0.0.0.0", 65535, 9000), "00 00 00 00 FF FF", 9000},
  };
  for (const auto &c : cases) {
    // Stops before the copy below, which reads bytes 6 to 9.
    ASSERT_GE(c.got.size(), 10u);
    EXPECT_EQ(hex(c.got.data(), 6), c.address_and_port);
    std::int32_t length = 0;
    // Copied, not cast, since offset 6 is not aligned for a 32-bit integer.
    std::memcpy(&length, c.got.data() + 6, 4);
    EXPECT_EQ(length, c.length);
  }
  // Host order: on this (little-endian) machine 2 is written 02 00 00 00.
  if (little) {
    EXPECT_EQ(hex(vesk::test::record("127.0.0.1", 162, bytes("30 00"))),
              "7F 00 00 01 00 A2 02 00 00 00 30 00");
  }
  // Sizes 1 and 3 cover four of the five bytes; the remainder becomes a last piece.
  EXPECT_EQ(vesk::test::pieces(bytes("01 02 03 04 05"), {1, 3}),
            (std::vector<Bytes>{bytes("01"), bytes("02 03 04"), bytes("05")}));
  // Sizes past the end are cut short: 5 gets the one byte left, and 3 gets an empty piece.
  EXPECT_EQ(vesk::test::pieces(bytes("01 02"), {1, 5, 3}),
            (std::vector<Bytes>{bytes("01"), bytes("02"), Bytes{}}));
}

// read_once does one read, as a reader of the channel does.
ssize_t read_once(const Socket &s, Bytes *out, std::size_t capacity = 100) {
  pollfd p{s.get(), POLLIN, 0};
  // -2 keeps "nothing arrived within 5 s" apart from the -1 of a failed read, which the reset case
  // expects.
  if (poll(&p, 1, 5000) != 1) return -2;
  out->resize(capacity);
  const ssize_t n = read(s.get(), out->data(), capacity);
  // A result of -1 must not reach resize, where it would turn into a huge size.
  out->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

// The record has 15 bytes; cuts of 3, 1 and 4 leave 7 for the last piece. They fall inside the
// address and inside the length, where a reader that expects whole fields would go wrong.
TEST(TrapChannelFixture, SplitRecordArrivesPieceByPiece) {
  TrapChannel channel;
  ASSERT_TRUE(channel.ok()) << channel.error();
  // Connecting works before the Accept step is played, because the connection waits in the
  // listener's queue.
  Socket reader = ConnectUnix(channel.path());
  ASSERT_GE(reader.get(), 0);
  const Bytes whole = vesk::test::record("127.0.0.1", 162, bytes("30 03 02 01 07"));
  std::vector<Step> steps{Step::Accept()};
  for (Step &s : vesk::test::Split(whole, {3, 1, 4}, 2)) steps.push_back(std::move(s));
  channel.Play(std::move(steps));
  // Each read must return exactly one piece: two pieces merged into one read would fail the
  // comparison.
  for (const char *piece : {"7F 00 00", "01", "00 A2 05 00", "00 00 30 03 02 01 07"}) {
    Bytes got;
    ASSERT_GT(read_once(reader, &got), 0);
    EXPECT_EQ(hex(got), piece);
  }
  EXPECT_TRUE(channel.Finish()) << channel.error();
  EXPECT_EQ(channel.accepted(), 1);
}

// The script ends the connection after a header alone. An orderly close reads as 0 with errno
// untouched, a reset as -1 with ECONNRESET.
TEST(TrapChannelFixture, EndingsAsTheReaderSeesThem) {
  const struct {
    const char *name;
    Step ending;
    ssize_t result;
    int error;
  } cases[] = {
      {"orderly close", Step::Close(), 0, 0},
      {"reset", Step::Reset(), -1, ECONNRESET},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TrapChannel channel;
    ASSERT_TRUE(channel.ok()) << channel.error();
    Socket reader = ConnectUnix(channel.path());
    ASSERT_GE(reader.get(), 0);
    // The reader's side writes a byte, which a reset needs and a close
    // must not turn into a reset.
    ASSERT_EQ(write(reader.get(), "x", 1), 1);
    // The header announces four bytes that never follow, so each ending falls in the middle of a
    // record.
    const Bytes head = vesk::test::header("127.0.0.1", 162, 4);
    // Drained stands between the write and the ending so that the reader has taken the ten header
    // bytes before the connection ends.
    channel.Play({Step::Accept(), Step::Write(head), Step::Drained(), c.ending});
    Bytes got;
    ASSERT_EQ(read_once(reader, &got), 10);
    // A read that returns 0 leaves errno alone, so an old value would spoil the check for the
    // orderly close.
    errno = 0;
    EXPECT_EQ(read_once(reader, &got), c.result);
    EXPECT_EQ(errno, c.error);
    EXPECT_TRUE(channel.Finish()) << channel.error();
  }
}

// Run's result is checked before the path is looked at, so the listener's state is that after the
// last step. The count of accepted connections carries on across the new Listen, from 1 to 2.
TEST(TrapChannelFixture, StopsListeningAndListensAgain) {
  TrapChannel channel;
  ASSERT_TRUE(channel.ok()) << channel.error();
  Socket first = ConnectUnix(channel.path());
  ASSERT_GE(first.get(), 0);
  ASSERT_TRUE(channel.Run({Step::Accept(), Step::StopListening()})) << channel.error();
  EXPECT_FALSE(PathExists(channel.path()));
  EXPECT_LT(ConnectUnix(channel.path()).get(), 0);
  ASSERT_TRUE(channel.Run({Step::Listen()})) << channel.error();
  Socket second = ConnectUnix(channel.path());
  ASSERT_GE(second.get(), 0);
  const Bytes rec = vesk::test::record("127.0.0.1", 9, bytes("30 00"));
  ASSERT_TRUE(channel.Run({Step::Accept(), Step::Write(rec)})) << channel.error();
  // The record arrives on the second connection, the one accepted last, although the first is
  // still open.
  EXPECT_EQ(ReadExact(second, rec.size()), rec);
  EXPECT_EQ(channel.accepted(), 2);
}

// Three channels each fail in a different wait, cut to 50 ms to keep the test short. The error
// names the step that failed and why.
TEST(TrapChannelFixture, BoundedWaitsFailThePlay) {
  TrapChannel channel(TrapChannel::Options{.timeout_ms = 50});
  ASSERT_TRUE(channel.ok()) << channel.error();
  // Nobody connects.
  EXPECT_FALSE(channel.Run({Step::Accept(), Step::Write({1})}));
  // The error is that of Accept, although a Write follows it in the script.
  EXPECT_EQ(channel.error(), "accept: timed out");
  TrapChannel other(TrapChannel::Options{.timeout_ms = 50});
  Socket reader = ConnectUnix(other.path());
  ASSERT_GE(reader.get(), 0);
  // The reader never reads, and never writes the byte a reset needs.
  EXPECT_FALSE(other.Run({Step::Accept(), Step::Write({1}), Step::Drained()}));
  EXPECT_EQ(other.error(), "drained: the reader left bytes unread");
  TrapChannel third(TrapChannel::Options{.timeout_ms = 50});
  // Connected, so Accept succeeds and the failure comes from Reset; unlike the reader in the reset
  // case above, this one writes no byte.
  Socket quiet = ConnectUnix(third.path());
  EXPECT_FALSE(third.Run({Step::Accept(), Step::Reset()}));
  EXPECT_EQ(third.error(), "reset: the reader wrote nothing to leave unread");
}

}  // namespace
}  // namespace daemons
