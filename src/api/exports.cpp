// The three exported functions. Each checks its arguments, calls into the engine and lets
// no exception out.
#include "quorv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/rule_thread.h"
#include "api/start.h"
#include "engine/stop.h"
#include "platform/file.h"
#include "util/durations.h"
#include "util/text.h"

namespace quorv {
namespace {

constexpr size_t kMaxDestHost = 254;  // the session threads copy it into 255-byte buffers

// "tcp"/"udp" in any letter case, upper-cased into out; false for anything else.
bool normalise_protocol(const char* protocol, char (&out)[10]) {
  size_t n = std::strlen(protocol);
  if (n >= sizeof out) return false;
  for (size_t i = 0; i <= n; ++i) {
    char c = protocol[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return std::strcmp(out, "TCP") == 0 || std::strcmp(out, "UDP") == 0;
}

// QUORV_DUMP names a file that every rule started from now on appends its traffic to.
void attach_dump_file(ForwardRule* rule) {
  const char* path = std::getenv("QUORV_DUMP");
  if (path == nullptr || *path == '\0') return;
  FILE* f = platform::open_for_append(path, true);
  if (f == nullptr) return;
  rule->dump_file = f;
  std::snprintf(rule->dump_switch, sizeof rule->dump_switch, "1");
}

}  // namespace

int start_rule(const char* protocol, int listen_port, const char* dest_host, int dest_port,
               const RuleOptions& options) {
  if (g_initialized.load(std::memory_order_acquire) == 0) return -1;
  if (protocol == nullptr || dest_host == nullptr) return -1;
  char upper[10] = {};
  if (!normalise_protocol(protocol, upper)) return -1;
  size_t host_len = std::strlen(dest_host);
  if (host_len == 0 || host_len > kMaxDestHost) return -1;

  ForwardRule* rule = new_rule();
  if (rule == nullptr) return -1;
  std::shared_ptr<RuleCounters> counters = rule->options.counters;
  rule->options = options;
  if (!rule->options.counters) rule->options.counters = std::move(counters);
  std::snprintf(rule->name, sizeof rule->name, "quorvcmd");
  copy_text(rule->protocol, upper);
  std::snprintf(rule->listen_port, sizeof rule->listen_port, "%d", listen_port);
  copy_text(rule->dest_host, dest_host);
  std::snprintf(rule->dest_port, sizeof rule->dest_port, "%d", dest_port);
  std::snprintf(rule->dump_switch, sizeof rule->dump_switch, "0");
  attach_dump_file(rule);

  platform::ThreadHandle thread;
  if (!platform::thread_start(&thread, rule_thread, rule, 0)) {
    if (rule->dump_file) std::fclose(rule->dump_file);
    delete rule;
    return -1;
  }
  platform::thread_detach(&thread);  // the rule owns itself from here on
  return 0;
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
