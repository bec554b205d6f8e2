// The trap sink: one UDP socket for traps, one listening UNIX-domain stream
// socket for clients, and a single-threaded loop that copies each trap to
// every client as one framed record.
//
// Record layout, no padding between the fields:
//   4 bytes  the sender's IPv4 address as received (network order)
//   2 bytes  the sender's UDP port (network order)
//   4 bytes  signed count N of message bytes, in host order
//   N bytes  the datagram as received
//
// A client never blocks the loop: records go out with non-blocking sends,
// what a client cannot take at once waits in its own backlog, and a client
// whose backlog makes no progress for stall_ms, or grows past
// backlog_limit, is dropped. A client that has gone is removed as soon as
// its end of stream shows, so the client cap counts live clients only.
//
// The UDP socket asks for a receive buffer of receive_buffer bytes, and the
// datagrams the kernel dropped before the sink read them are reported at
// most once every ten seconds. Repeated events of one kind (connections,
// refused datagrams, dropped clients) are written at most once a second,
// with the count of those folded into the line.
//
// While no client is connected, the records of the traps received are kept
// for the first client that connects, which gets them, in order, before any
// new one; later clients get only new traps. At most keep_ms of them are
// kept (older ones are dropped when the next record comes or a client
// connects), in at most half of backlog_limit bytes, the oldest dropped
// first, so that the first client has room for the traps that follow while
// it catches up. The records dropped unheard are counted and reported at
// most once a second.

#ifndef VESK_TRAPSINK_SINK_H
#define VESK_TRAPSINK_SINK_H

#include <cstddef>
#include <string>

namespace trapsink {

// The largest message forwarded: the size of the readers' buffers.
inline constexpr std::size_t kMaxMessage = 8192;
// Bytes of a record before the message.
inline constexpr std::size_t kHeaderSize = 10;

struct Options {
  std::string address = "127.0.0.1";  // dotted IPv4 address to receive traps on
  int port = 0;                       // 0: any free port
  std::string path;                   // the clients' socket
  std::string port_file;              // where to write the port once listening
  unsigned mode = 0660;               // permissions of the clients' socket
  int stall_ms = 5000;
  std::size_t backlog_limit = 1 << 20;
  int receive_buffer = 4 << 20;       // SO_RCVBUF asked for the UDP socket
  bool receive_buffer_given = false;  // set on the command line
  int max_clients = 64;
  int keep_ms = 35000;                // how long records no client took are kept; 0: none
};

// run sets up both sockets, prints "ready ADDRESS:PORT PATH" on standard
// output once both listen, forwards until SIGTERM, SIGINT or SIGHUP, then
// closes every client and removes its socket. Returns the exit status: 0
// after a clean stop, 1 when the set-up failed.
int run(const Options &options);

}  // namespace trapsink

#endif  // VESK_TRAPSINK_SINK_H
