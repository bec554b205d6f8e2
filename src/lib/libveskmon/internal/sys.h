// The system and platform calls of the session library that tests cannot
// make fail from outside. Each is a pointer to the real function; a test of
// the static build replaces one and puts kRealSys back afterwards.

#ifndef VESKMON_INTERNAL_SYS_H
#define VESKMON_INTERNAL_SYS_H

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include "vesk/value.h"

namespace vesk::mgr {

struct Sys {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr *address, socklen_t length);
  // fcntl with an argument: an int for F_SETFL, a pointer for F_SETOWN_EX.
  int (*fcntl_int)(int fd, int command, int argument);
  int (*fcntl_ptr)(int fd, int command, void *argument);
  int (*sigaction)(int signo, const struct sigaction *action, struct sigaction *old);
  int (*gethostname)(char *name, size_t length);
  int (*gethostbyname_r)(const char *name, struct hostent *result, char *buffer,
                         size_t length, struct hostent **found, int *h_errnop);
  int (*send_request)(int fd, Authentication *auth);
  // The request engine's reads of the agent socket.
  ssize_t (*recvfrom)(int fd, void *buffer, size_t size, int flags, struct sockaddr *from,
                      socklen_t *from_size);
};

extern const Sys kRealSys;
extern Sys sys;

}  // namespace vesk::mgr

#endif  // VESKMON_INTERNAL_SYS_H
