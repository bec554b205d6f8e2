/*
 * veskmon_uv.c - the manager session driven from a libuv loop, without
 * signals. It opens the session to the platform's agent (ORVETC and
 * TARQ_HOSTNAME set), sends eight Gets of sysDescr.0 at once and prints
 * each answer as its callback takes it; traps that come meanwhile are
 * printed too. A poll handle watches each of the session's descriptors and
 * a timer stands for the session's next deadline.
 *
 *   cc veskmon_uv.c $(pkg-config --cflags --libs veskmon libuv)
 *   ./a.out [community]          (default community: harvel)
 */
/* libuv's header needs the POSIX declarations that strict C11 leaves out. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>

#include <uv.h>
#include <veskmon.h>

#define REQUESTS 8

static int answered;
static int failed;

/* The loop's handles: one poll handle per descriptor of the session (the
 * trap channel's may change or go), and the deadline's timer. */
static uv_loop_t *loop;
static uv_poll_t polls[2];
static int polled[2] = {-1, -1};
static uv_timer_t deadline;
static Snmp_LoopInfo info;

static void on_answer(void *arg, int32_t request_id, SnmpPdu *response, int32_t code) {
  const int number = *(const int *)arg;
  (void)request_id;
  if (response == NULL || response->error_status != 0 || response->vb_list == NULL ||
      response->vb_list->value->type != OCTET_STRING_TYPE) {
    fprintf(stderr, "veskmon_uv: request %d failed: %s\n", number,
            code != 0 ? snmp_strerror(code) : "error in the answer");
    ++failed;
  } else {
    const OctetString *text = response->vb_list->value->os_value;
    printf("%d: %s.0 = \"%.*s\"\n", number, STsysDescr, text->length,
           (const char *)text->octet_ptr);
    ++answered;
  }
  Snmp_FreeSnmpPdu(response);
}

static void on_trap(SnmpPdu *trap) {
  printf("trap %d/%d\n", trap->generic_trap, trap->specific_trap);
  Snmp_FreeSnmpPdu(trap);
}

static void on_ready(uv_poll_t *handle, int status, int events);
static void on_deadline(uv_timer_t *timer);

/* follow makes the handles match what Snmp_LoopProcess left in info, or
 * closes them once every request has its answer. */
static void follow(void) {
  const int done = answered + failed == REQUESTS;
  const int wanted[2] = {done ? -1 : info.agent_fd, done ? -1 : info.trap_fd};
  for (int i = 0; i < 2; ++i) {
    if (polled[i] == wanted[i]) continue;
    if (polled[i] != -1) {
      uv_poll_stop(&polls[i]);
      uv_close((uv_handle_t *)&polls[i], NULL);
    }
    polled[i] = -1;
    if (wanted[i] != -1 && uv_poll_init(loop, &polls[i], wanted[i]) == 0) {
      uv_poll_start(&polls[i], UV_READABLE, on_ready);
      polled[i] = wanted[i];
    }
  }
  if (done) {
    uv_close((uv_handle_t *)&deadline, NULL);
    return;
  }
  uv_timer_stop(&deadline);
  if (info.timeout_ms >= 0) uv_timer_start(&deadline, on_deadline, (uint64_t)info.timeout_ms, 0);
}

static void process(void) {
  if (Snmp_LoopProcess(&info) != 0) {
    fprintf(stderr, "veskmon_uv: %s\n", snmp_strerror(snmp_errno));
    failed = REQUESTS - answered;
  }
  follow();
}

/* The handles' callbacks may come for handles closed meanwhile. */
static void on_ready(uv_poll_t *handle, int status, int events) {
  (void)handle;
  (void)status;
  (void)events;
  if (answered + failed < REQUESTS) process();
}

static void on_deadline(uv_timer_t *timer) {
  (void)timer;
  if (answered + failed < REQUESTS) process();
}

int main(int argc, char **argv) {
  SnmpConfig config = {NULL, argc > 1 ? argv[1] : "harvel", NULL, NULL, 0, 0};
  int32_t descriptors[2] = {-1, -1};
  if (getenv("ORVETC") == NULL || getenv("TARQ_HOSTNAME") == NULL) {
    printf("ORVETC or TARQ_HOSTNAME not set: no agent to ask\n");
    return 0;
  }
  if (Snmp_Open(&config, descriptors) != 0) {
    fprintf(stderr, "veskmon_uv: cannot open the session: %s\n", snmp_strerror(snmp_errno));
    return 1;
  }
  Snmp_SetTrapHandler(on_trap);
  Snmp_VarBind *list = NULL;
  static int numbers[REQUESTS];
  int status = 1;
  loop = uv_default_loop();
  if (Snmp_LoopSetup(&info) != 0 || Snmp_MakeVarBindWithNull(&list, STsysDescr, 0) != 0) {
    fprintf(stderr, "veskmon_uv: no loop: %s\n", snmp_strerror(snmp_errno));
    goto out;
  }
  for (int i = 0; i < REQUESTS; ++i) {
    int32_t request_id = 0;
    numbers[i] = i + 1;
    if (Snmp_SendAsync(GET_REQUEST_TYPE, list, on_answer, &numbers[i], &request_id) != 0) {
      fprintf(stderr, "veskmon_uv: not sent: %s\n", snmp_strerror(snmp_errno));
      goto out;
    }
  }
  uv_timer_init(loop, &deadline);
  process();
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
  status = failed == 0 ? 0 : 1;
out:
  Snmp_FreeVarBindList(&list);
  Snmp_Close();
  return status;
}
