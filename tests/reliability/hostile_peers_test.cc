// The hostile peers speak the protocol the library reads: their messages
// decode with the codec, the agent answers and replays as scripted, and the
// trap sink frames records as the daemon does.

#include "reliability/hostile_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "vesk/codec.h"
#include "vesk/value.h"

namespace vesk::test {
namespace {

const Bytes kName = {0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00};

// Each message goes through both decoding stages, ParseAuthentication for the wrapper and then
// ParsePdu for what it holds.
TEST(HostilePeers, MessagesDecodeWithTheCodec) {
  struct Row {
    Bytes message;
    int type;
    // A response is checked by its request id and a trap by its generic code, so one column serves
    // both; the row with -1 checks that a negative id keeps its sign.
    std::int32_t id_or_generic;
  };
  const Row rows[] = {
      {Message(0xA2, 0x12340001, 0, 0, {{kName, 42}}), GET_RESPONSE_TYPE, 0x12340001},
      {Message(0xA2, -1, 0, 0, {{kName, -7}}), GET_RESPONSE_TYPE, -1},
      {TrapMessage(6, 17, {{kName, 5}}), TRAP_TYPE, 6},
  };
  for (const Row &row : rows) {
    Authentication *auth =
        ParseAuthentication(row.message.data(), static_cast<std::int32_t>(row.message.size()), nullptr);
    ASSERT_NE(auth, nullptr);
    Pdu *pdu = ParsePdu(auth);
    // Freed before the check on pdu, so a failed parse does not leak it; the PDU is read
    // afterwards and so must not depend on it.
    FreeAuthentication(auth);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->type, row.type);
    EXPECT_EQ(row.type == TRAP_TYPE ? pdu->generic_trap : pdu->request_id, row.id_or_generic);
    ASSERT_NE(pdu->vb_list, nullptr);
    EXPECT_EQ(pdu->vb_list->value.type, INTEGER_TYPE);
    FreePdu(pdu);
  }
}

TEST(HostilePeers, AgentAnswersAsScripted) {
  // One request draws two replies, with values 1 and 2, the second sent from a port other than the
  // agent's own.
  HostileAgent agent([](const Request &r, long) {
    return std::vector<Reply>{{Answer(r, 1)}, {Answer(r, 2), 0, /*other_port=*/true}};
  });
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(agent.port()));
  const Bytes request = Message(0xA0, 77, 0, 0, {{kName, 0}});
  ASSERT_EQ(::sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to),
            static_cast<ssize_t>(request.size()));
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    pollfd p{s, POLLIN, 0};
    // The bounded wait makes a missing reply fail the test instead of blocking in recvfrom.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    ASSERT_GT(n, 0);
    ports.push_back(ntohs(from.sin_port));
    // Both replies must echo request id 77, and arrive in script order: value 1 first, then 2.
    const Bytes expected = Message(0xA2, 77, 0, 0, {{kName, i + 1}});
    EXPECT_EQ(Bytes(buf, buf + n), expected);
  }
  EXPECT_EQ(ports[0], agent.port());
  EXPECT_NE(ports[1], agent.port());
  EXPECT_EQ(agent.requests(), 1);
  EXPECT_EQ(agent.ids(), std::vector<std::int32_t>{77});
  ::close(s);
}

TEST(HostilePeers, TrapSinkWritesRecords) {
  const Bytes message = TrapMessage(6, 1, {{kName, 9}});
  // Returning false makes the sink close the connection, which ends the read loop below. The
  // script holds message by reference, so message must outlive the sink.
  HostileTrapSink sink([&](int c, long) {
    WriteAll(c, TrapRecord(message), 1);
    return false;
  });
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path terminated.
  std::strncpy(a.sun_path, sink.path().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // A stream read may return any part of the record, so the pieces are gathered until the stream
  // ends.
  Bytes got;
  std::uint8_t buf[256];
  ssize_t n;
  while ((n = ::read(s, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  ASSERT_EQ(got.size(), 10 + message.size());
  std::int32_t length;
  // The length takes bytes 6 to 9 of the 10-byte header, in host byte order; memcpy avoids an
  // unaligned read.
  std::memcpy(&length, got.data() + 6, 4);
  EXPECT_EQ(length, static_cast<std::int32_t>(message.size()));
  EXPECT_EQ(Bytes(got.begin() + 10, got.end()), message);
  EXPECT_TRUE(sink.WaitConnections(1, 5000));
  ::close(s);
}

}  // namespace
}  // namespace vesk::test
