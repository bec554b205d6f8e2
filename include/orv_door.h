/*
 * orv_door.h - the local call to the platform agent's door, for hosts
 * without doors.
 *
 * The agent serves its door at a path in the file system. Here that path is
 * a UNIX-domain SOCK_SEQPACKET socket: a call is one request message (no
 * descriptors) and one reply message on a connection of its own.
 *
 *     int d = orv_door_open(path);            // the door's descriptor, or -1
 *     orv_door_arg_t arg = {request, sizeof request, NULL, 0, NULL, 0};
 *     if (orv_door_call(d, &arg) == 0) {
 *       ... read arg.rbuf, arg.rsize bytes ...
 *       if (arg.rbuf != own_buffer) munmap(arg.rbuf, arg.rsize);
 *     }
 *     close(d);
 *
 * When no result buffer is offered (rbuf null), or the reply does not fit
 * the one offered, the reply is placed in new memory mapped into the
 * caller's address space; its address and size are reported in rbuf and
 * rsize and the caller unmaps exactly those with munmap().
 *
 * A server that is stopped, or too busy to take the connection, would keep
 * these calls waiting for ever; orv_door_open_within and
 * orv_door_call_within bound the wait. Usable from C11 and C++.
 */
#ifndef ORV_DOOR_H
#define ORV_DOOR_H

#include <stddef.h>

#if defined(__GNUC__)
#define ORV_DOOR_API __attribute__((visibility("default")))
#else
#define ORV_DOOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The argument block of a door call. */
typedef struct orv_door_arg {
  char *data_ptr;     /* the request's bytes */
  size_t data_size;   /* their number */
  void *desc_ptr;     /* descriptors to pass: not supported, must be null */
  unsigned desc_num;  /* their number: must be 0 */
  char *rbuf;         /* in: a result buffer or null; out: where the reply is */
  size_t rsize;       /* in: its size; out: the reply's size */
} orv_door_arg_t;

/* orv_door_open connects to the door served at path and returns the
 * descriptor (close-on-exec), or -1 with errno set. */
ORV_DOOR_API int orv_door_open(const char *path);

/* orv_door_call sends the request of arg on door descriptor d and waits for
 * the reply (a signal does not cut the wait short). Returns 0 with rbuf and
 * rsize describing the reply, or -1 with errno set: EINVAL for a null arg, a
 * request without bytes or with descriptors; ECONNRESET when the server
 * closed the connection without a reply; ENOMEM when no memory could be
 * mapped for the reply; any error of the socket calls. A failed call leaves
 * rbuf and rsize as they were. */
ORV_DOOR_API int orv_door_call(int d, orv_door_arg_t *arg);

/* orv_door_open_within is orv_door_open waiting at most timeout_ms
 * milliseconds for a server whose queue of connections is full; and
 * orv_door_call_within is orv_door_call waiting at most timeout_ms
 * milliseconds for the reply. Signals do not extend the bound. When it
 * passes they fail with errno ETIMEDOUT. A negative timeout_ms waits
 * without bound, as the calls above. */
ORV_DOOR_API int orv_door_open_within(const char *path, int timeout_ms);
ORV_DOOR_API int orv_door_call_within(int d, orv_door_arg_t *arg, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* ORV_DOOR_H */
