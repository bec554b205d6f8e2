// The time seam of the manager library and of the platform stand-in: the
// monotonic clock, the waits for input and the sleeps go through here, so
// that tests can run minute-long time-outs at their full logical length in
// milliseconds.
//
// Off (the default), these are the monotonic clock, poll() and
// clock_nanosleep(). With the fake clock on (clock_control.h), time is a
// counter: a sleep advances it at once by its length; a wait for input
// polls for real for at most a short real time, and when nothing became
// ready advances the counter by its whole time-out.

#ifndef VESK_INTERNAL_CLOCK_H
#define VESK_INTERNAL_CLOCK_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vesk::clock {

// now_ms is the monotonic time in milliseconds.
std::int64_t now_ms();

// poll_ms is poll() with a time-out in milliseconds (0 or more): the number
// of ready descriptors, 0 after the time-out, or -1 with errno (EINTR when
// a signal cut the wait short).
int poll_ms(struct pollfd *fds, nfds_t count, int timeout_ms);

// receive is read (recvfrom() or a stand-in with its arguments) with flags
// on a socket whose receive time-out is pass_ms: what read returns (the
// datagram's length, or -1 with errno: EAGAIN once the time-out passed,
// EINTR when a signal cut the wait short). With the fake clock it is a wait
// for input on the socket of pass_ms, as poll_ms waits, and then a read
// that does not wait.
using Read = ssize_t (*)(int fd, void *buffer, std::size_t size, int flags,
                         struct sockaddr *from, socklen_t *from_size);
ssize_t receive(int fd, void *buffer, std::size_t size, int flags, struct sockaddr *from,
                socklen_t *from_size, int pass_ms, Read read);

// sleep_ms sleeps ms milliseconds: 0 when it slept them out, or -1 with
// errno EINTR when a signal cut it short.
int sleep_ms(std::int64_t ms);

}  // namespace vesk::clock

#endif  // VESK_INTERNAL_CLOCK_H
