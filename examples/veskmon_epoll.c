/*
 * veskmon_epoll.c - the manager session driven from an epoll loop, without
 * signals. It opens the session to the platform's agent (ORVETC and
 * TARQ_HOSTNAME set), sends eight Gets of sysDescr.0 at once and prints
 * each answer as its callback takes it; traps that come meanwhile are
 * printed too.
 *
 *   cc veskmon_epoll.c $(pkg-config --cflags --libs veskmon)
 *   ./a.out [community]          (default community: harvel)
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <veskmon.h>

#define REQUESTS 8

static int answered;
static int failed;

/* on_answer is the callback of each request: the answer, or a failure. */
static void on_answer(void *arg, int32_t request_id, SnmpPdu *response, int32_t code) {
  const int number = *(const int *)arg;
  (void)request_id;
  if (response == NULL || response->error_status != 0 || response->vb_list == NULL ||
      response->vb_list->value->type != OCTET_STRING_TYPE) {
    fprintf(stderr, "veskmon_epoll: request %d failed: %s\n", number,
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

/* watch makes the epoll set hold exactly the loop's descriptors. */
static int watch(int epoll_fd, int watched[2], const Snmp_LoopInfo *loop) {
  const int wanted[2] = {loop->agent_fd, loop->trap_fd};
  for (int i = 0; i < 2; ++i) {
    if (watched[i] == wanted[i]) continue;
    if (watched[i] != -1) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, watched[i], NULL);
    watched[i] = -1;
    if (wanted[i] == -1) continue;
    struct epoll_event event = {.events = EPOLLIN, .data.fd = wanted[i]};
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wanted[i], &event) != 0) return -1;
    watched[i] = wanted[i];
  }
  return 0;
}

int main(int argc, char **argv) {
  SnmpConfig config = {NULL, argc > 1 ? argv[1] : "harvel", NULL, NULL, 0, 0};
  int32_t descriptors[2] = {-1, -1};
  if (getenv("ORVETC") == NULL || getenv("TARQ_HOSTNAME") == NULL) {
    printf("ORVETC or TARQ_HOSTNAME not set: no agent to ask\n");
    return 0;
  }
  if (Snmp_Open(&config, descriptors) != 0) {
    fprintf(stderr, "veskmon_epoll: cannot open the session: %s\n", snmp_strerror(snmp_errno));
    return 1;
  }
  Snmp_SetTrapHandler(on_trap);
  Snmp_LoopInfo loop = {0};
  Snmp_VarBind *list = NULL;
  int numbers[REQUESTS];
  int status = 1;
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  int watched[2] = {-1, -1};
  if (epoll_fd == -1 || Snmp_LoopSetup(&loop) != 0 ||
      Snmp_MakeVarBindWithNull(&list, STsysDescr, 0) != 0) {
    fprintf(stderr, "veskmon_epoll: no loop: %s\n", snmp_strerror(snmp_errno));
    goto out;
  }
  for (int i = 0; i < REQUESTS; ++i) {
    int32_t request_id = 0;
    numbers[i] = i + 1;
    if (Snmp_SendAsync(GET_REQUEST_TYPE, list, on_answer, &numbers[i], &request_id) != 0) {
      fprintf(stderr, "veskmon_epoll: not sent: %s\n", snmp_strerror(snmp_errno));
      goto out;
    }
  }
  /* The loop's deadline counts from now: what was sent is timed. */
  if (Snmp_LoopProcess(&loop) != 0) goto out;
  while (answered + failed < REQUESTS) {
    if (watch(epoll_fd, watched, &loop) != 0) goto out;
    struct epoll_event events[2];
    if (epoll_wait(epoll_fd, events, 2, loop.timeout_ms) == -1 && errno != EINTR) goto out;
    if (Snmp_LoopProcess(&loop) != 0) goto out;
  }
  status = failed == 0 ? 0 : 1;
out:
  if (epoll_fd != -1) close(epoll_fd);
  Snmp_FreeVarBindList(&list);
  Snmp_Close();
  return status;
}
