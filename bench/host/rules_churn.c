/* rules_churn: adds N rules (half TCP, half UDP) on loopback through the host interface,
 * counts the process's threads and descriptors with 1 rule and with N, removes them all and
 * waits for every RULE_REMOVED, and prints the times. Run: rules_churn [N] [ROUNDS]. */
#define _POSIX_C_SOURCE 200809L
#include <quorv_host.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int entries(const char* dir) {
  DIR* d = opendir(dir);
  int n = 0;
  struct dirent* e;
  if (d == NULL) return -1;
  while ((e = readdir(d)) != NULL) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int port_base(void) {
  /* A run of ports from a random point of the private range; a taken one is skipped. */
  srand((unsigned)getpid());
  return 20000 + rand() % 20000;
}

static qv_rule* add(qv_context* ctx, int udp, int port) {
  qv_config* c = NULL;
  qv_rule* r = NULL;
  qv_config_new(&c);
  qv_config_set_str(c, QV_OPT_PROTOCOL, udp ? "udp" : "tcp");
  qv_config_set_str(c, QV_OPT_LISTEN_ADDRESS, "127.0.0.1");
  qv_config_set_int(c, QV_OPT_LISTEN_PORT, port);
  qv_config_set_str(c, QV_OPT_DESTINATION, "127.0.0.1");
  qv_config_set_int(c, QV_OPT_DEST_PORT, 9);
  if (qv_rule_add(ctx, c, NULL, &r) != QV_OK) r = NULL;
  qv_config_free(c);
  return r;
}

/* Takes events until `removed` RULE_REMOVED have come. */
static void wait_removed(qv_context* ctx, int removed) {
  struct pollfd p;
  qv_event e;
  p.fd = (int)qv_event_fd(ctx);
  p.events = POLLIN;
  while (removed > 0) {
    QV_INIT(e);
    if (qv_next_event(ctx, &e) == QV_OK) {
      removed -= e.type == QV_EVENT_RULE_REMOVED;
      continue;
    }
    p.revents = 0;
    if (poll(&p, 1, 10000) != 1) {
      fprintf(stderr, "rules_churn: %d removals never came\n", removed);
      exit(1);
    }
  }
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? atoi(argv[2]) : 3;
  qv_context* ctx = NULL;
  qv_rule** rules = calloc((size_t)n, sizeof *rules);
  int base = port_base(), round;
  if (rules == NULL || qv_context_new(NULL, &ctx) != QV_OK) return 1;
  qv_rule* first = add(ctx, 0, base - 1);
  const int threads_one = entries("/proc/self/task"), fds_one = entries("/proc/self/fd");
  for (round = 0; round < rounds; ++round) {
    int i, added = 0, port = base;
    double t0 = now(), t1, t2;
    for (i = 0; i < n; ++i) {
      rules[i] = NULL;
      while (rules[i] == NULL && port < base + 4 * n) rules[i] = add(ctx, i % 2, port++);
      added += rules[i] != NULL;
    }
    t1 = now();
    const int threads_n = entries("/proc/self/task");
    for (i = 0; i < n; ++i) {
      if (rules[i] != NULL) qv_rule_remove(rules[i], 0);
    }
    wait_removed(ctx, added);
    t2 = now();
    printf("round %d: %d rules added in %.3f s, removed in %.3f s (%.3f s in all); threads %d with 1 rule, %d with %d; "
           "descriptors %d with 1 rule, %d after\n",
           round + 1, added, t1 - t0, t2 - t1, t2 - t0, threads_one, threads_n, added + 1, fds_one,
           entries("/proc/self/fd"));
  }
  qv_rule_remove(first, 0);
  wait_removed(ctx, 1);
  qv_context_free(ctx);
  free(rules);
  return 0;
}
