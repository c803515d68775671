#include "api/rule_thread.h"

#include <cstdio>
#include <cstring>

#include "engine/stop.h"
#include "platform/message_box.h"
#include "tcp/tcp.h"
#include "udp/udp.h"
#include "util/trace.h"

namespace quorv {
namespace {

constexpr int kListenBacklog = 100;

void report_listen_failure(const ForwardRule* rule) {
  char text[128];
  std::snprintf(text, sizeof text, "listen on port %s error!", rule->listen_port);
  platform::show_message_box(text);
}

}  // namespace

bool start_socket_layer() {
  if (!zantra_socket_startup_framework()) {
    platform::show_message_box("AfxSocketInit error");
    return false;
  }
  if (!zantra_socket_startup()) {
    platform::show_message_box("WSAStartup eror");
    return false;
  }
  return true;
}

void* rule_thread(void* arg) {
  auto* rule = static_cast<ForwardRule*>(arg);
  trace_debug("listen port is %s, dest_port is %s\n", rule->listen_port, rule->dest_port);
  const int port = decimal_value(rule->listen_port);
  const bool tcp = std::strcmp(rule->protocol, "TCP") == 0;
  if (rule->options.view) rule->options.view->attach(rule);  // the teardown detaches it
  // Empty: every IPv4 address, as quorv_start has always listened.
  const char* at = rule->options.listen_address.empty() ? nullptr : rule->options.listen_address.c_str();
  const int v6only = rule->options.v6only ? 1 : 0;
  // The host that started the rule waits for this word (once; a later one is ignored).
  auto tell_listened = [rule](bool ok) {
    if (rule->options.view) rule->options.view->listened(ok);
  };
  try {
    prepare_limits(rule, tcp);
    if (tcp) {
      zantra_socket_t listener = kNoSocket;
      // Where accepted clients take the listener's options, they are set before it listens: a
      // client that connects the moment the port opens gets them too.
      void (*prepare)(zantra_socket_t) = zantra_socket_accept_keeps_options() ? tcp_prepare_session_socket : nullptr;
      if (zantra_socket_tcp_listen_with(&listener, at, port, kListenBacklog, v6only, prepare) != kSocketOk) {
        tell_listened(false);
        report_listen_failure(rule);
      } else {
        tell_listened(true);
        zantra_socket_set_blocking(listener, 0);
        trace_event("port forwarding[%s] has been successfully started.\n", rule->name);
        tcp_rule_loop(rule, listener);
      }
    } else {
      zantra_socket_t bound = kNoSocket;
      int r = zantra_socket_udp_bind_at(&bound, at, port, v6only);
      rule->listen_socket.store(bound, std::memory_order_release);  // the teardown closes it either way
      if (r != kSocketOk) {
        tell_listened(false);
        report_listen_failure(rule);
      } else {
        tell_listened(true);
        zantra_socket_set_blocking(bound, 0);
        zantra_socket_set_broadcast(bound, 1);
        trace_event("port forwarding[%s] has been successfully started.\n", rule->name);
        udp_rule_loop(rule);
      }
    }
  } catch (...) {
    // Out of memory inside a loop: end the rule rather than the host.
    tell_listened(false);  // nothing when it listened already
  }
  rule_teardown(rule);
  return nullptr;
}

}  // namespace quorv
