// STUB of the engine's rule interface (replaced by the engine's own at merge).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include "engine/connection_log.h"
#include "engine/rule_options.h"
#include "engine/rule_view.h"
namespace quorv {
class RuleListener {
 public:
  virtual ~RuleListener() = default;
  virtual void session_ended(const LogRecord& record) {}
  virtual void listener_closed() {}
  virtual void rule_gone() {}
};
struct RuleSpec {
  bool tcp = true;
  int listen_port = 0;
  std::string dest_host;
  int dest_port = 0;
  RuleOptions options;
  FILE* dump_file = nullptr;
};
enum class AddError { kNone, kAddressInUse, kPermission, kBadAddress, kNoMemory, kOther };
struct ForwardRule;
ForwardRule* add_rule(RuleSpec spec, std::shared_ptr<RuleListener> listener, AddError* error, int* system_error);
void remove_rule(ForwardRule* rule, int grace_ms);
RuleFigures read_rule(ForwardRule* rule, size_t max_listed);
bool update_rule_options(ForwardRule* rule, const RuleOptions& options);
}
namespace quorv { void release_rule(ForwardRule* rule); }
