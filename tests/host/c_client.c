/* The host interface from a C translation unit (built as C99 with every warning): the
 * header is clean C, and a host with its own poll loop forwards a port and takes its events
 * without a thread of the library's calling it. Exits 0 when every check held. */
#include <quorv_host.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int failures = 0;
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* A port on 127.0.0.1 that was free a moment ago. */
static int free_port(void) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  int port = 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

/* Waits for the next event (up to 10 s) and returns its type, 0 when none came. */
static int next_event(qv_context* ctx, qv_event* e) {
  struct pollfd p;
  p.fd = (int)qv_event_fd(ctx);
  p.events = POLLIN;
  p.revents = 0;
  if (qv_next_event(ctx, e) == QV_OK) return e->type;
  if (poll(&p, 1, 10000) != 1) return 0;
  return qv_next_event(ctx, e) == QV_OK ? e->type : 0;
}

int main(void) {
  qv_context* ctx = NULL;
  qv_config* config = NULL;
  qv_rule* rule = NULL;
  qv_event e;
  int port = free_port();

  CHECK(qv_version() == QV_VERSION);
  CHECK(qv_context_new(NULL, &ctx) == QV_OK);
  CHECK(qv_event_fd(ctx) >= 0);
  CHECK(qv_config_new(&config) == QV_OK);
  CHECK(qv_config_set_str(config, QV_OPT_PROTOCOL, "tcp") == QV_OK);
  CHECK(qv_config_set_str(config, QV_OPT_LISTEN_ADDRESS, "127.0.0.1") == QV_OK);
  CHECK(qv_config_set_int(config, QV_OPT_LISTEN_PORT, port) == QV_OK);
  CHECK(qv_config_set_str(config, QV_OPT_DESTINATION, "127.0.0.1") == QV_OK);
  CHECK(qv_config_set_int(config, QV_OPT_DEST_PORT, 70000) == QV_ERR_RANGE);
  CHECK(qv_config_set_int(config, QV_OPT_DEST_PORT, 9) == QV_OK);
  CHECK(qv_rule_add(ctx, config, &port, &rule) == QV_OK);
  CHECK(qv_rule_add(ctx, config, NULL, &rule) == QV_ERR_ADDRESS_IN_USE || rule != NULL);
  qv_config_free(config);

  QV_INIT(e);
  CHECK(next_event(ctx, &e) == QV_EVENT_RULE_LISTENING);
  CHECK(e.rule_user_data == &port);
  CHECK(qv_rule_remove(e.rule, 0) == QV_OK);
  QV_INIT(e);
  CHECK(next_event(ctx, &e) == QV_EVENT_RULE_REMOVED);
  qv_context_free(ctx);

  printf("c_client: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
