// A stand-in for the trap sink's end of the trap channel, for tests of the
// readers: it listens on a UNIX-domain stream socket, accepts the reader's
// connection and writes whatever records, fragments and endings a test
// scripts, well formed or not.
//
// The record the sink writes for one trap, no padding between the fields:
//   4 bytes  sender's IPv4 address (network order)
//   2 bytes  sender's port (network order)
//   4 bytes  signed count N of message bytes (host order)
//   N bytes  the message
//
// Typical use, in the same process as the reader:
//
//   vesk::test::TrapChannel channel;             // listens at channel.path()
//   ... reader connects to channel.path() ...
//   channel.Play({Step::Accept(),
//                 Step::Write(record("127.0.0.1", 162, message))});
//   ... reader reads ...
//   ASSERT_TRUE(channel.Finish()) << channel.error();
//
// The usual abuses, as steps:
//
//   whole records         Step::Write(record(a, p, m1)), Step::Write(record(a, p, m2))
//   split with pauses     Split(record(a, p, m), {4, 2, 3}, 20)  (4, 2, 3 bytes, rest)
//   N = 0                 Step::Write(record(a, p, {}))
//   negative N            Step::Write(header(a, p, -5))
//   N > 8192              Step::Write(record(a, p, Bytes(9000, 0x30)))
//   header, then end      Step::Write(header(a, p, 40)), Step::Close()
//   reset                 Step::Reset()   (see below)
//   orderly close         Step::Close()
//   sink gone, then back  Step::StopListening(), ..., Step::Listen(), Step::Accept()
//
// Play runs the steps on a thread of the channel, so that the reader can
// block in a read while the pieces arrive; Finish waits for them. Every wait
// of the channel is bounded (Options::timeout_ms); a step that cannot be done
// in time fails the play, and the later steps are skipped.
//
// Resets: Linux reports ECONNRESET to a UNIX-domain stream reader only when
// its peer closes with data unread in its own receive queue (SO_LINGER has
// no effect there). Step::Reset therefore waits until the reader's side has
// written at least one byte to the channel (a test writes one through the
// reader's descriptor, e.g. write(trap_fd, "x", 1)), then closes with
// SO_LINGER 0 as well.

#ifndef VESK_TESTS_SUPPORT_TRAP_RECORDS_H
#define VESK_TESTS_SUPPORT_TRAP_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

// The size of a record before its message.
inline constexpr std::size_t kTrapHeaderSize = 10;

// record returns the framed record for a trap of `message` from the dotted
// IPv4 `address` and `port` (host order; written in network order).
Bytes record(std::string_view address, std::uint16_t port, const Bytes &message);

// header returns only the 10-byte front of a record that announces
// `length` message bytes: any count, negative and oversized ones included.
Bytes header(std::string_view address, std::uint16_t port, std::int32_t length);

// pieces cuts bytes into consecutive parts of the given sizes; what is left
// after the last size is one more part. Sizes beyond the end are cut short.
std::vector<Bytes> pieces(const Bytes &bytes, std::initializer_list<std::size_t> sizes);

// Step is one action of the channel's writer.
struct Step {
  enum class Kind {
    kAccept,         // take the next connection (replaces the current one)
    kWrite,          // write bytes, all of them (one write unless the socket is full)
    kPause,          // sleep ms
    kDrained,        // wait until the reader has read everything written so far
    kClose,          // orderly close: the reader sees the end of the stream
    kReset,          // close with unread input: the reader gets ECONNRESET
    kStopListening,  // close the listener and remove the path (sink gone)
    kListen,         // listen at the path again (sink back)
  };
  Kind kind;
  Bytes bytes;
  int ms = 0;

  static Step Accept() { return {Kind::kAccept, {}, 0}; }
  static Step Write(Bytes b) { return {Kind::kWrite, std::move(b), 0}; }
  static Step Pause(int ms) { return {Kind::kPause, {}, ms}; }
  static Step Drained() { return {Kind::kDrained, {}, 0}; }
  static Step Close() { return {Kind::kClose, {}, 0}; }
  static Step Reset() { return {Kind::kReset, {}, 0}; }
  static Step StopListening() { return {Kind::kStopListening, {}, 0}; }
  static Step Listen() { return {Kind::kListen, {}, 0}; }
};

// Split turns bytes into Write steps of the given sizes (as pieces does),
// each after the first preceded by a Drained step, so that the reader is
// sure to see every piece arrive on its own; with pause_ms > 0 a Pause
// follows each Drained as well.
std::vector<Step> Split(const Bytes &bytes, std::initializer_list<std::size_t> sizes,
                        int pause_ms = 0);

struct TrapChannelOptions {
  int timeout_ms = 5000;  // bound of every wait of a step
};

class TrapChannel {
 public:
  using Options = TrapChannelOptions;

  // Listens at a path of a new temporary directory (removed again by the
  // destructor). ok() says whether listening succeeded.
  TrapChannel();
  explicit TrapChannel(Options options);
  // Listens at `path`, which must not exist.
  explicit TrapChannel(std::string path, Options options = {});
  TrapChannel(const TrapChannel &) = delete;
  TrapChannel &operator=(const TrapChannel &) = delete;
  // Waits for a running play, closes every descriptor, removes the path
  // (and the temporary directory, if it made one).
  ~TrapChannel();

  bool ok() const { return listener_ >= 0; }
  const std::string &path() const { return path_; }

  // Play starts the steps on the channel's thread and returns at once; a
  // play still running is finished first.
  void Play(std::vector<Step> steps);
  // Finish waits for the play to end; true when every step succeeded.
  bool Finish();
  // Run plays the steps and waits for them.
  bool Run(std::vector<Step> steps) {
    Play(std::move(steps));
    return Finish();
  }
  // error describes the first step that failed ("" when none did).
  std::string error() const;
  // accepted counts the connections taken so far.
  int accepted() const;

 private:
  bool listen_at_path();
  bool run_step(const Step &step);
  bool wait_for(int fd, short events, const char *what);
  bool fail(std::string what);
  void close_connection();

  Options options_;
  std::string path_;
  std::string temp_dir_;
  int listener_ = -1;
  int connection_ = -1;
  std::thread player_;
  mutable std::mutex lock_;  // guards error_ and accepted_
  std::string error_;
  int accepted_ = 0;
  bool failed_ = false;
};

}  // namespace vesk::test

#endif  // VESK_TESTS_SUPPORT_TRAP_RECORDS_H
