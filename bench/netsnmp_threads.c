/* netsnmp_threads: what Net-SNMP's client library does when threads use it
 * at once, against an agent that answers every Get (bench_responder; the
 * names asked for come back as they were sent), in two forms:
 *
 *   shared  ONE session of the traditional API (snmp_open), and T threads
 *           calling snmp_synch_response on it at once
 *   own     each thread with a session of its own through the single-session
 *           calls (snmp_sess_open, snmp_sess_synch_response, snmp_sess_close),
 *           the form the library's thread notes describe
 *
 *   netsnmp_threads PORT FORM THREADS REQUESTS [RUNS [LIMIT_S]]
 *
 * REQUESTS Gets of one binding are shared out among the THREADS threads;
 * each thread asks for names of its own (1.3.6.1.2.1.1.1.0.t.i), so that an
 * answer to another thread's request is seen. Each run is a child process of
 * its own, so that a crash or a hang is seen from outside: the threads stop
 * asking after LIMIT_S seconds (default 10), every request gives up after
 * 200 ms (shared) or 2 s (own) with no retry, and a child that has not ended
 * LIMIT_S + 5 seconds after its start counts as hung and is killed. One line
 * a run: how it ended, the answers that were right, that carried another
 * request's name, the time-outs and other errors, and for the runs that
 * ended the requests per second and the processor time of the process
 * (user and kernel, getrusage) per request. */

#define _GNU_SOURCE
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "interop/netsnmp_quiet.h"

enum { kMaxThreads = 256 };

static struct {
  int port;
  int shared;
  int threads;
  long requests;
  double limit_s;
  netsnmp_session *session; /* the shared form's */
} g;

/* The counts of a run, in memory the child shares with its parent, so that
 * they are seen also when the child crashes or hangs. */
static struct Counts {
  atomic_long right, wrong, timeouts, errors;
} *g_counts;

static double Now(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double CpuSeconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
         (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6;
}

/* A session's settings: version 1, community "public", the agent's port on
 * 127.0.0.1, one attempt of timeout_us. peer must outlive the open. */
static void Settings(netsnmp_session *s, char *peer, size_t room, long timeout_us) {
  snmp_sess_init(s);
  snprintf(peer, room, "udp:127.0.0.1:%d", g.port);
  s->peername = peer;
  s->version = SNMP_VERSION_1;
  s->community = (u_char *)"public";
  s->community_len = 6;
  s->timeout = timeout_us;
  s->retries = 0;
}

static void *Worker(void *arg) {
  const long t = (long)(intptr_t)arg;
  const long n = g.requests / g.threads;
  void *own = NULL;
  if (!g.shared) {
    netsnmp_session s;
    char peer[64];
    Settings(&s, peer, sizeof peer, 2000000);
    own = snmp_sess_open(&s);
    if (own == NULL) {
      atomic_fetch_add(&g_counts->errors, n);
      return NULL;
    }
  }
  const double deadline = Now(CLOCK_MONOTONIC) + g.limit_s;
  for (long i = 0; i < n && Now(CLOCK_MONOTONIC) < deadline; ++i) {
    oid name[] = {1, 3, 6, 1, 2, 1, 1, 1, 0, (oid)t + 1, (oid)i};
    const size_t length = sizeof name / sizeof name[0];
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, name, length);
    netsnmp_pdu *response = NULL;
    const int status = g.shared ? snmp_synch_response(g.session, pdu, &response)
                                : snmp_sess_synch_response(own, pdu, &response);
    if (status == STAT_SUCCESS && response != NULL && response->errstat == SNMP_ERR_NOERROR &&
        response->variables != NULL) {
      const netsnmp_variable_list *v = response->variables;
      if (v->next_variable == NULL && snmp_oid_compare(v->name, v->name_length, name, length) == 0)
        atomic_fetch_add(&g_counts->right, 1);
      else
        atomic_fetch_add(&g_counts->wrong, 1);
    } else if (status == STAT_TIMEOUT) {
      atomic_fetch_add(&g_counts->timeouts, 1);
    } else {
      atomic_fetch_add(&g_counts->errors, 1);
    }
    if (response != NULL) snmp_free_pdu(response);
  }
  if (own != NULL) snmp_sess_close(own);
  return NULL;
}

/* One run, in the child: the counts go to g_counts, and "RATE CPU_US" to
 * standard output once every thread has ended. */
static int Run(void) {
  netsnmp_quiet();
  init_snmp("netsnmp_threads");
  netsnmp_session s;
  char peer[64];
  if (g.shared) {
    Settings(&s, peer, sizeof peer, 200000);
    g.session = snmp_open(&s);
    if (g.session == NULL) {
      fprintf(stderr, "snmp_open failed\n");
      return 2;
    }
  }
  pthread_t pool[kMaxThreads];
  const double start = Now(CLOCK_MONOTONIC), cpu = CpuSeconds();
  for (int t = 0; t < g.threads; ++t)
    if (pthread_create(&pool[t], NULL, Worker, (void *)(intptr_t)t) != 0) {
      fprintf(stderr, "no thread\n");
      return 2;
    }
  for (int t = 0; t < g.threads; ++t) pthread_join(pool[t], NULL);
  const double took = Now(CLOCK_MONOTONIC) - start, used = CpuSeconds() - cpu;
  const long made = atomic_load(&g_counts->right) + atomic_load(&g_counts->wrong) +
                    atomic_load(&g_counts->timeouts) + atomic_load(&g_counts->errors);
  printf("%.0f %.2f\n", (double)made / took, made > 0 ? used * 1e6 / (double)made : 0);
  fflush(stdout);
  if (g.shared) snmp_close(g.session);
  return 0;
}

/* Reads what is there of fd into text (size room) without blocking. */
static void Take(int fd, char *text, size_t room, size_t *have) {
  struct pollfd p = {fd, POLLIN, 0};
  while (*have < room - 1 && poll(&p, 1, 0) == 1) {
    const ssize_t got = read(fd, text + *have, room - 1 - *have);
    if (got <= 0) break;
    *have += (size_t)got;
  }
  text[*have] = '\0';
}

/* Starts a run and reports how it ended, within the bound. */
static void Watch(int run) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) exit(2);
  memset(g_counts, 0, sizeof *g_counts);
  const pid_t pid = fork();
  if (pid < 0) exit(2);
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    /* The C library's own fatal messages (a double free) to standard error,
     * not to the terminal. */
    setenv("LIBC_FATAL_STDERR_", "1", 1);
    _exit(Run());
  }
  close(out[1]);
  close(err[1]);
  char line[256] = "", why[512] = "";
  size_t have = 0, have_why = 0;
  int status = 0, ended = 0;
  const double deadline = Now(CLOCK_MONOTONIC) + g.limit_s + 5;
  while (!ended && Now(CLOCK_MONOTONIC) < deadline) {
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    poll(p, 2, 50);
    Take(out[0], line, sizeof line, &have);
    Take(err[0], why, sizeof why, &have_why);
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  Take(out[0], line, sizeof line, &have);
  Take(err[0], why, sizeof why, &have_why);
  close(out[0]);
  close(err[0]);
  why[strcspn(why, "\n")] = '\0';
  double rate = 0, cpu_us = 0;
  const int counted = sscanf(line, "%lf %lf", &rate, &cpu_us) == 2;
  char how[600];
  if (!ended)
    snprintf(how, sizeof how, "hung");
  else if (WIFSIGNALED(status))
    snprintf(how, sizeof how, "crashed(%s%s%s)", strsignal(WTERMSIG(status)), *why ? ": " : "",
             why);
  else if (WEXITSTATUS(status) != 0 || !counted)
    snprintf(how, sizeof how, "failed(exit %d%s%s)", WEXITSTATUS(status), *why ? ": " : "", why);
  else
    snprintf(how, sizeof how, "ended");
  printf("netsnmp %s threads=%d run=%d %s right=%ld wrong=%ld timeouts=%ld errors=%ld",
         g.shared ? "shared" : "own", g.threads, run, how, atomic_load(&g_counts->right),
         atomic_load(&g_counts->wrong), atomic_load(&g_counts->timeouts),
         atomic_load(&g_counts->errors));
  if (counted) printf(" req/s=%.0f cpu_us=%.2f", rate, cpu_us);
  printf("\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (argc < 5 || argc > 7 || (strcmp(argv[2], "shared") != 0 && strcmp(argv[2], "own") != 0)) {
    fprintf(stderr, "usage: netsnmp_threads PORT shared|own THREADS REQUESTS [RUNS [LIMIT_S]]\n");
    return 2;
  }
  g.port = atoi(argv[1]);
  g.shared = strcmp(argv[2], "shared") == 0;
  g.threads = atoi(argv[3]);
  g.requests = atol(argv[4]);
  const int runs = argc > 5 ? atoi(argv[5]) : 1;
  g.limit_s = argc > 6 ? atof(argv[6]) : 10;
  if (g.port <= 0 || g.threads < 1 || g.threads > kMaxThreads || g.requests < g.threads ||
      runs < 1 || g.limit_s <= 0) {
    fprintf(stderr, "netsnmp_threads: bad arguments\n");
    return 2;
  }
  g_counts = mmap(NULL, sizeof *g_counts, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (g_counts == MAP_FAILED) {
    fprintf(stderr, "netsnmp_threads: no shared memory\n");
    return 2;
  }
  for (int run = 1; run <= runs; ++run) Watch(run);
  return 0;
}
