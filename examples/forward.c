/* forward: forwards one port, opens it on the router and prints every event until Ctrl-C,
 * then removes the rule (and so its router mapping) and waits until nothing of it is left.
 *
 *   cc forward.c $(pkg-config --cflags --libs quorv-host) -o forward
 *   ./forward tcp 8080 127.0.0.1 80
 *
 * The program keeps its own poll loop: the library's descriptor tells it when events wait. */
#define _POSIX_C_SOURCE 200809L
#include <quorv_host.h>

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static volatile sig_atomic_t interrupted = 0;
static void on_signal(int sig) {
  (void)sig;
  interrupted = 1;
}

static const char* router_state(int s) {
  static const char* names[] = {"?", "pending", "mapped", "reachable", "not reachable", "lost", "restored", "removed"};
  return s >= 1 && s <= 7 ? names[s] : "?";
}

static const char* router_protocol(int p) {
  static const char* names[] = {"none", "PCP", "NAT-PMP", "UPnP"};
  return p >= 0 && p <= 3 ? names[p] : "?";
}

/* Prints one event; returns 1 once the rule is gone. */
static int print_event(const qv_event* e) {
  switch (e->type) {
    case QV_EVENT_RULE_LISTENING:
      printf("rule listening on %s:%d\n", e->listen_address, e->listen_port);
      return 0;
    case QV_EVENT_RULE_FAILED:
      printf("rule failed: %s\n", qv_strerror(e->error));
      return 0;
    case QV_EVENT_RULE_REMOVED:
      printf("rule removed\n");
      return 1;
    case QV_EVENT_SESSION_ENDED:
      printf("session %s:%d ended (%s): %" PRIu64 " bytes to the destination, %" PRIu64 " back\n",
             e->client_address, e->client_port, e->end_word, e->bytes_to_dest, e->bytes_to_client);
      return 0;
    case QV_EVENT_ROUTER:
      printf("router: %s", router_state(e->router_state));
      if (e->router_protocol != QV_ROUTER_NONE) printf(" over %s", router_protocol(e->router_protocol));
      if (e->external_address[0] != '\0') printf(" at %s%s%s:%d", e->ipv6 ? "[" : "", e->external_address, e->ipv6 ? "]" : "", e->external_port);
      if (e->router_reason != QV_REASON_NONE) printf(" (reason %d%s%s)", e->router_reason, e->detail[0] ? ": " : "", e->detail);
      printf("\n");
      return 0;
    case QV_EVENT_DROPPED:
      printf("%" PRIu64 " events dropped\n", e->dropped);
      return 0;
    default:
      return 0;
  }
}

int main(int argc, char** argv) {
  qv_context_config cc;
  qv_context* ctx = NULL;
  qv_config* config = NULL;
  qv_rule* rule = NULL;
  struct pollfd p;
  int rc, gone = 0, removing = 0;

  if (argc != 5) {
    fprintf(stderr, "usage: %s tcp|udp LISTEN_PORT DESTINATION DEST_PORT\n", argv[0]);
    return 2;
  }
  QV_INIT(cc);
  cc.session_events = 1;
  if ((rc = qv_context_new(&cc, &ctx)) != QV_OK || (rc = qv_config_new(&config)) != QV_OK) {
    fprintf(stderr, "forward: %s\n", qv_strerror(rc));
    return 1;
  }
  if ((rc = qv_config_set_str(config, QV_OPT_PROTOCOL, argv[1])) != QV_OK ||
      (rc = qv_config_set_int(config, QV_OPT_LISTEN_PORT, atoi(argv[2]))) != QV_OK ||
      (rc = qv_config_set_str(config, QV_OPT_DESTINATION, argv[3])) != QV_OK ||
      (rc = qv_config_set_int(config, QV_OPT_DEST_PORT, atoi(argv[4]))) != QV_OK ||
      (rc = qv_rule_add(ctx, config, NULL, &rule)) != QV_OK || (rc = qv_rule_open(rule, 0)) != QV_OK) {
    fprintf(stderr, "forward: %s\n", qv_strerror(rc));
    qv_config_free(config);
    qv_context_free(ctx);
    return 1;
  }
  qv_config_free(config);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  setvbuf(stdout, NULL, _IOLBF, 0);

  p.fd = (int)qv_event_fd(ctx);
  p.events = POLLIN;
  while (!gone) {
    qv_event e;
    if (interrupted && !removing) {
      removing = 1;
      qv_rule_remove(rule, 0); /* the router mapping goes with it */
    }
    p.revents = 0;
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    QV_INIT(e);
    while (!gone && qv_next_event(ctx, &e) == QV_OK) gone = print_event(&e);
  }
  qv_context_free(ctx);
  return 0;
}
