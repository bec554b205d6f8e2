/* A program that links libvesk and calls the C library's POSIX dprintf: its
 * calls must still write to their descriptor. It does not include
 * vesk/debug.h, as a program that never heard of the library's dprintf. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/c_check.h"
#include "vesk/fileio.h"


int main(void) {
  int fds[2];
  char got[64] = {0};
  Dl_info where;
  void *vesk;

  /* A call into libvesk, so that the program really needs it. */
  CHECK(WriteSnmpInitFile() == 0);

  CHECK(pipe(fds) == 0);
  CHECK(dprintf(fds[1], "posix %s %d\n", "dprintf", 7) == 16);
  close(fds[1]);
  CHECK(read(fds[0], got, sizeof got - 1) == 16);
  close(fds[0]);
  CHECK(strcmp(got, "posix dprintf 7\n") == 0);

  /* The unversioned name is the C library's, even when looked up from
   * libvesk; the library's own is there only under its version. */
  vesk = dlopen("libvesk.so.1", RTLD_NOW | RTLD_NOLOAD);
  CHECK(vesk != NULL);
  CHECK(dladdr(dlsym(RTLD_DEFAULT, "dprintf"), &where) != 0);
  CHECK(strstr(where.dli_fname, "libc.so") != NULL);
  if (vesk != NULL) {
    CHECK(dlsym(vesk, "dprintf") == dlsym(RTLD_DEFAULT, "dprintf"));
    CHECK(dladdr(dlvsym(vesk, "dprintf", "VESK_1"), &where) != 0);
    CHECK(strstr(where.dli_fname, "libvesk.so") != NULL);
    CHECK(dlsym(vesk, "vesk_dprintf") == NULL);
    dlclose(vesk);
  }

  return check_summary("POSIX dprintf reaches the C library");
}
