// forward (C++): the same as forward.c with the library's own thread calling back, and the
// handles held by RAII so that nothing is left behind on any way out.
//
//   c++ -std=c++17 forward.cpp $(pkg-config --cflags --libs quorv-host) -o forward++
//   ./forward++ udp 5353 10.0.0.2 53
#include <quorv_host.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

std::sig_atomic_t volatile interrupted = 0;

void check(int rc) {
  if (rc != QV_OK) throw std::runtime_error(qv_strerror(rc));
}

struct ContextFree {
  void operator()(qv_context* c) const { qv_context_free(c); }
};
struct ConfigFree {
  void operator()(qv_config* c) const { qv_config_free(c); }
};

void print(qv_context*, const qv_event* e, void*) {
  switch (e->type) {
    case QV_EVENT_RULE_LISTENING:
      std::cout << "rule listening on " << e->listen_address << ':' << e->listen_port << std::endl;
      break;
    case QV_EVENT_SESSION_ENDED:
      std::cout << "session " << e->client_address << ':' << e->client_port << " ended (" << e->end_word << ")"
                << std::endl;
      break;
    case QV_EVENT_ROUTER:
      std::cout << "router state " << e->router_state << " reason " << e->router_reason << ' '
                << e->external_address << ':' << e->external_port << std::endl;
      break;
    case QV_EVENT_RULE_REMOVED:
      std::cout << "rule removed" << std::endl;
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " tcp|udp LISTEN_PORT DESTINATION DEST_PORT\n";
    return 2;
  }
  qv_context_config cc;
  QV_INIT(cc);
  cc.callback = print;
  cc.session_events = 1;
  qv_context* raw = nullptr;
  check(qv_context_new(&cc, &raw));
  std::unique_ptr<qv_context, ContextFree> context(raw);

  qv_config* c = nullptr;
  check(qv_config_new(&c));
  std::unique_ptr<qv_config, ConfigFree> config(c);
  check(qv_config_set_str(c, QV_OPT_PROTOCOL, argv[1]));
  check(qv_config_set_int(c, QV_OPT_LISTEN_PORT, std::atoi(argv[2])));
  check(qv_config_set_str(c, QV_OPT_DESTINATION, argv[3]));
  check(qv_config_set_int(c, QV_OPT_DEST_PORT, std::atoi(argv[4])));
  qv_rule* rule = nullptr;
  check(qv_rule_add(context.get(), c, nullptr, &rule));
  check(qv_rule_open(rule, 0));

  std::signal(SIGINT, [](int) { interrupted = 1; });
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;  // the context goes: the rule and its router mapping are removed
} catch (const std::exception& e) {
  std::cerr << "forward: " << e.what() << '\n';
  return 1;
}
