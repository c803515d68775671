// The three exported functions. Each checks its arguments, calls into the engine
// (engine/rule_engine.h) and lets no exception out.
#include "quorv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "api/start.h"
#include "dump/dump.h"
#include "engine/rule_engine.h"
#include "engine/stop.h"
#include "platform/message_box.h"
#include "util/address.h"
#include "util/durations.h"

namespace quorv {
namespace {

constexpr size_t kMaxDestHost = 254;  // the rule keeps it in a 255-byte buffer

// "tcp"/"udp" in any letter case; false for anything else.
bool parse_protocol(const char* protocol, bool* tcp) {
  char upper[10] = {};
  size_t n = std::strlen(protocol);
  if (n >= sizeof upper) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = protocol[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  *tcp = std::strcmp(upper, "TCP") == 0;
  return *tcp || std::strcmp(upper, "UDP") == 0;
}

// QUORV_DUMP names a file that every rule started from now on appends its traffic to.
FILE* dump_file_of_environment() {
  const char* path = std::getenv("QUORV_DUMP");
  if (path == nullptr || *path == '\0') return nullptr;
  return open_dump_file(path);
}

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

}  // namespace

int start_rule(const char* protocol, int listen_port, const char* dest_host, int dest_port,
               const RuleOptions& options) {
  if (g_initialized.load(std::memory_order_acquire) == 0) return -1;
  if (protocol == nullptr || dest_host == nullptr) return -1;
  RuleSetup setup;
  if (!parse_protocol(protocol, &setup.tcp)) return -1;
  size_t host_len = std::strlen(dest_host);
  if (host_len == 0 || host_len > kMaxDestHost) return -1;
  setup.listen_port = listen_port;
  setup.dest_host = dest_host;
  setup.dest_port = dest_port;
  setup.options = options;
  setup.dump_file = dump_file_of_environment();

  AddError error = AddError::kNone;
  int code = 0;
  ForwardRule* rule = add_rule(std::move(setup), nullptr, &error, &code);
  if (rule == nullptr) {
    if (error == AddError::kNoMemory) return -1;
    // The caller has always learned of a busy port only this way; quorv_start says 0. On a
    // desktop the box is modal: the call returns once the user has closed it.
    char text[128];
    std::snprintf(text, sizeof text, "listen on port %d error!", listen_port);
    platform::show_message_box(text);
    return 0;
  }
  bool stop_now;
  try {
    stop_now = rule_listening(rule);
  } catch (const std::bad_alloc&) {
    remove_rule(rule, 0);  // a rule that no stop request could reach must not run
    return -1;
  }
  // A stop posted before the rule listened was waiting for it.
  if (stop_now) remove_rule(rule, durations().teardown_wait_ms);
  return 0;
}

void post_stop_request(int port) {
  const std::vector<ForwardRule*> rules = request_stop(port);
  for (ForwardRule* rule : rules) remove_rule(rule, durations().teardown_wait_ms);
}

}  // namespace quorv

extern "C" QUORV_EXPORT int quorv_init(const char* /*text*/) {
  try {
    quorv::g_initialized.store(0, std::memory_order_release);
    if (!quorv::start_socket_layer()) return -1;
    quorv::g_initialized.store(1, std::memory_order_release);
    return 0;
  } catch (...) {
    return -1;
  }
}

extern "C" QUORV_EXPORT int quorv_start(const char* protocol, int listen_port, const char* dest_host, int dest_port) {
  try {
    // Both ports must be ports, and the destination an address: a name was never looked up
    // (it reached the relay as 255.255.255.255).
    if (listen_port < 1 || listen_port > 65535 || dest_port < 1 || dest_port > 65535) return -1;
    quorv::IpAddress address;
    if (dest_host == nullptr || !quorv::parse_ip(dest_host, address)) return -1;
    return quorv::start_rule(protocol, listen_port, dest_host, dest_port, quorv::RuleOptions{});
  } catch (...) {
    return -1;
  }
}

extern "C" QUORV_EXPORT void quorv_stop(int listen_port) {
  try {
    quorv::post_stop_request(listen_port);
  } catch (...) {
  }
  quorv::platform::sleep_ms(quorv::durations().stop_wait_ms);
}
