// A session of the manager library set up once for a fuzz target: a MIB
// description and the environment it needs, a listening trap channel, an
// agent socket on 127.0.0.1, and the session opened against them, with the
// fake clock on so that waits that find nothing cost no real time.

#ifndef VESK_FUZZ_SESSION_HARNESS_H
#define VESK_FUZZ_SESSION_HARNESS_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace vesk::fuzz {

struct Harness {
  int agent = -1;         // the agent's UDP socket
  int listener = -1;      // the trap-sink daemon's listening socket
  int trap_writer = -1;   // the daemon's end of the first trap channel
  sockaddr_in client{};   // where the session's socket receives
};

// OpenSession sets everything up (once) and aborts when it cannot.
Harness &OpenSession();

// SendDatagram sends bytes from the agent to the session's socket; false
// when the system refuses (too large).
bool SendDatagram(const std::uint8_t *data, std::size_t size);

// WriteAll writes every byte to a stream descriptor.
void WriteAll(int fd, const std::uint8_t *data, std::size_t size);

// DropPending accepts and closes the connections waiting at the listener
// (left by the session's reconnections).
void DropPending();

// Readable tells whether descriptor has input (or its end) waiting.
bool Readable(int descriptor);

// Free releases whatever a receive handed out and empties the queue.
void ForgetResponses();

}  // namespace vesk::fuzz

#endif  // VESK_FUZZ_SESSION_HARNESS_H
