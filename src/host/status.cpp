// Status snapshots: every rule's counters and, when asked, its live sessions, copied so the
// host owns them.
#include <cstring>

#include "host/host.h"

// Copies the figures of a context's rules into a record of its own, which the host then reads by
// index without touching the context again. take does the copying in one pass under the context's
// lock, and the accessors hand out one rule or session at a time, cut to the size of the caller's
// struct. The record does not change after that, so counts and indexes agree with each other until
// qv_status_free.
struct qv_status {
  struct Session {
    std::string client_address;
    qv_session_status figures;
  };
  struct Rule {
    qv_rule_status figures;
    std::vector<Session> sessions;
  };
  std::vector<Rule> rules;
};

namespace {

template <typename T>
int copy_out(const T& from, T* out) {
  if (out == nullptr || out->size < sizeof(size_t)) return QV_ERR_INVALID;
  const size_t n = out->size < sizeof from ? out->size : sizeof from;
  std::memcpy(out, &from, n);
  // Written after the copy, which has just put our full size there: a caller with 64 bytes of a
  // 96-byte struct gets 64 bytes and reads 64.
  out->size = n;
  return QV_OK;
}

int take(qv_context* c, size_t max_sessions, qv_status** out) {
  auto s = std::make_unique<qv_status>();
  std::lock_guard<std::mutex> hold(c->lock);
  s->rules.reserve(c->rules.size());
  for (qv_rule* r : c->rules) {
    // The host has been told that this rule is gone, though its record may still be in the list.
    if (r->removed_event_sent) continue;
    quorv::RuleFigures f;
    // Null while a destination name is being looked up and after the engine let the rule go; f
    // then stays as constructed and the counters are used below.
    if (r->engine != nullptr) f = quorv::read_rule(r->engine, max_sessions);
    // Freed, or not made yet: its totals are in its counters (filled before the host learns
    // that the rule is gone).
    if (!f.running) f = quorv::rule_totals(*r->counters);
    qv_status::Rule rule;
    std::memset(&rule.figures, 0, sizeof rule.figures);
    qv_rule_status& st = rule.figures;
    st.size = sizeof st;
    st.rule = r;
    st.rule_user_data = r->user_data;
    st.running = f.running ? 1 : 0;
    st.active = f.active;
    st.sessions = f.sessions;
    st.bytes_to_dest = f.bytes_to_dest;
    st.bytes_to_client = f.bytes_to_client;
    st.datagrams_to_dest = f.datagrams_to_dest;
    st.datagrams_to_client = f.datagrams_to_client;
    st.denied = f.denied;
    st.limited = f.limited;
    st.connect_failures = f.connect_failures;
    st.unlisted = f.unlisted;
    for (const quorv::SessionFigures& sf : f.live) {
      qv_status::Session session;
      session.client_address = sf.client_address;
      // client_address stays null in the stored figures: a pointer to the text taken now could
      // dangle when the session is moved into the vector. qv_status_session sets it.
      std::memset(&session.figures, 0, sizeof session.figures);
      qv_session_status& ss = session.figures;
      ss.size = sizeof ss;
      ss.client_port = sf.client_port;
      ss.age_seconds = sf.age_seconds;
      ss.bytes_to_dest = sf.bytes_to_dest;
      ss.bytes_to_client = sf.bytes_to_client;
      ss.datagrams_to_dest = sf.datagrams_to_dest;
      ss.datagrams_to_client = sf.datagrams_to_client;
      rule.sessions.push_back(std::move(session));
    }
    s->rules.push_back(std::move(rule));
  }
  *out = s.release();
  return QV_OK;
}

}  // namespace

extern "C" {

QV_API int qv_status_take(qv_context* context, size_t max_sessions, qv_status** out) {
  if (context == nullptr || out == nullptr) return QV_ERR_INVALID;
  *out = nullptr;
  try {
    return take(context, max_sessions, out);
  } catch (const std::bad_alloc&) {
    return QV_ERR_NO_MEMORY;
  } catch (...) {
    return QV_ERR_SYSTEM;
  }
}

QV_API size_t qv_status_rules(const qv_status* status) { return status == nullptr ? 0 : status->rules.size(); }

QV_API int qv_status_rule(const qv_status* status, size_t i, qv_rule_status* out) {
  // An index past the end is QV_ERR_INVALID here, not QV_ERR_RANGE as in the gateway calls.
  if (status == nullptr || i >= status->rules.size()) return QV_ERR_INVALID;
  return copy_out(status->rules[i].figures, out);
}

QV_API size_t qv_status_sessions(const qv_status* status, size_t rule_index) {
  if (status == nullptr || rule_index >= status->rules.size()) return 0;
  return status->rules[rule_index].sessions.size();
}

QV_API int qv_status_session(const qv_status* status, size_t rule_index, size_t j, qv_session_status* out) {
  // The rule index is tested before it is used to reach that rule's sessions.
  if (status == nullptr || rule_index >= status->rules.size() || j >= status->rules[rule_index].sessions.size()) {
    return QV_ERR_INVALID;
  }
  const qv_status::Session& s = status->rules[rule_index].sessions[j];
  qv_session_status view = s.figures;
  // Set on a local copy, since the snapshot is const; the text belongs to the snapshot and ends
  // with it.
  view.client_address = s.client_address.c_str();
  return copy_out(view, out);
}

QV_API void qv_status_free(qv_status* status) { delete status; }

}  // extern "C"
