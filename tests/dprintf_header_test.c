/* A C11 program that includes the library's header: dprintf(category, ...)
 * reaches the library, and after #undef dprintf the name is the C
 * library's POSIX function again, in the same program. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "support/c_check.h"
#include "tolk.h"
#include "vesk.h"


struct event {
  int level;
  char module[16];
  char text[64];
};

static struct event events[8];
static int count;

static void sink(void *context, int level, const char *module, int line, const char *text) {
  (void)context;
  (void)line;
  if (count < 8) {
    events[count].level = level;
    snprintf(events[count].module, sizeof events[count].module, "%s", module);
    snprintf(events[count].text, sizeof events[count].text, "%s", text);
  }
  ++count;
}

static int is_event(int i, int level, const char *text) {
  return i < count && events[i].level == level && strcmp(events[i].module, "debug") == 0 &&
         strcmp(events[i].text, text) == 0;
}

static int library_calls(void) {
  /* Before any dprintf, the location line has category 0: level 3. */
  dlfprint(7, "first.c");
  CHECK(dprintf(4096, "from %s %d\n", "C", 11) == 0);
  dlfprint(21, "caller.c");
  return count;
}

#undef dprintf

int main(void) {
  int fds[2];
  char got[32] = {0};

  tolk_set_sink(sink, NULL);
  CHECK(library_calls() == 3);
  CHECK(is_event(0, 3, "at line 7 in file first.c"));
  CHECK(is_event(1, 4, "from C 11"));
  CHECK(is_event(2, 4, "at line 21 in file caller.c"));

  CHECK(pipe(fds) == 0);
  CHECK(dprintf(fds[1], "posix %d\n", 3) == 8);
  close(fds[1]);
  CHECK(read(fds[0], got, sizeof got - 1) == 8);
  close(fds[0]);
  CHECK(strcmp(got, "posix 3\n") == 0);
  CHECK(count == 3);

  return check_summary("dprintf(category, ...) reaches the library, POSIX dprintf the C library");
}
