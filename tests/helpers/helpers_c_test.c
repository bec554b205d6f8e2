/* The helpers' and the door stand-in's headers in C11, and their calls
 * through the shared libraries: the settings' defaults, the argument block's
 * layout, and a door that is not there. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "orv_door.h"
#include "support/c_check.h"
#include "veskmon.h"

_Static_assert(offsetof(orv_door_arg_t, data_ptr) == 0, "data_ptr first");
_Static_assert(offsetof(orv_door_arg_t, data_size) > offsetof(orv_door_arg_t, data_ptr),
               "member order");
_Static_assert(offsetof(orv_door_arg_t, desc_ptr) > offsetof(orv_door_arg_t, data_size),
               "member order");
_Static_assert(offsetof(orv_door_arg_t, desc_num) > offsetof(orv_door_arg_t, desc_ptr),
               "member order");
_Static_assert(offsetof(orv_door_arg_t, rbuf) > offsetof(orv_door_arg_t, desc_num),
               "member order");
_Static_assert(offsetof(orv_door_arg_t, rsize) > offsetof(orv_door_arg_t, rbuf),
               "member order");
_Static_assert(VESK_COMMUNITY_MAX == 99, "a community of up to 99 characters");

int main(void) {
  CHECK(strcmp(VESK_DEFAULT_COMMUNITY, "harvel") == 0);
  CHECK(strcmp(VESK_DOOR_DEFAULT_PATH, "/var/opt/TARQorv/doors/snmpd_door") == 0);
  CHECK(strcmp(VESK_TEXT_DOMAIN, "veskmon") == 0);

  setenv("VESK_DOOR_PATH", "/nonexistent/snmpd_door", 1);
  CHECK(fo_send_trap(1) == -1);
  errno = 0;
  CHECK(orv_door_open("/nonexistent/snmpd_door") == -1);
  CHECK(errno == ENOENT);

  /* Without a session, nothing is asked and nothing opened. */
  CHECK(get_proc_inst(64, 0) == -1);
  CHECK(get_mib_int(NULL, 0, NULL) == 0);
  close_snmpd_connection();
  return check_summary("helpers_c_test");
}
