// The event queue of a context and the public view of one event.
#include <algorithm>
#include <cstring>

#include "host/host.h"

namespace quorv::host_api {

// Queues events for a consumer and turns each into the public C struct. Producers call push, or
// lost when an event could not be delivered; one lock guards the queue, the loss count and the
// closed flag. A pulled queue signals through its notifier and is read with pop, while the other
// kind wakes a thread blocked in wait_pop. The struct filled here borrows its string pointers from
// the Event, so that Event must stay alive and unchanged while the caller reads them.
void Event::fill(qv_event* out, size_t size) const {
  qv_event e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  e.rule = rule;
  e.rule_user_data = user_data;
  e.error = error;
  e.protocol = protocol.c_str();
  e.client_address = client_address.c_str();
  e.client_port = client_port;
  e.listen_address = listen_address.c_str();
  e.listen_port = listen_port;
  e.dest_address = dest_address.c_str();
  e.dest_port = dest_port;
  e.bytes_to_dest = bytes_to_dest;
  e.bytes_to_client = bytes_to_client;
  e.datagrams_to_dest = datagrams_to_dest;
  e.datagrams_to_client = datagrams_to_client;
  e.duration_ms = duration_ms;
  e.end = end;
  e.end_word = end_word.c_str();
  e.router_state = router_state;
  e.router_protocol = router_protocol;
  e.router_reason = router_reason;
  e.ipv6 = ipv6;
  e.external_address = external_address.c_str();
  e.external_port = external_port;
  e.lease_end = lease_end;
  e.router_code = router_code;
  e.router_text = router_text.c_str();
  e.detail = detail.c_str();
  e.router_address = router_address.c_str();
  e.unfiltered = unfiltered;
  e.earlier = earlier.c_str();
  e.dropped = dropped;
  // A caller compiled against an older, shorter struct gets the part it knows.
  const size_t n = std::min(size, sizeof e);
  // Reports the bytes really written; if the caller's struct is larger, its tail stays untouched.
  e.size = n;
  std::memcpy(out, &e, n);
}

// A leading zero means no preference and leaves *order as it was. Otherwise zero ends the list:
// {QV_ROUTER_UPNP, QV_ROUTER_PCP, 0, 99} yields two entries and 99 is not looked at. An
// out-of-range or repeated value returns false, also without touching *order.
bool router_order(const int (&protocols)[4], std::vector<RouterProtocol>* order) {
  if (protocols[0] == 0) return true;
  std::vector<RouterProtocol> asked;
  for (int p : protocols) {
    if (p == 0) break;
    if (p < QV_ROUTER_PCP || p > QV_ROUTER_UPNP) return false;
    const auto rp = static_cast<RouterProtocol>(p);
    if (std::find(asked.begin(), asked.end(), rp) != asked.end()) return false;
    asked.push_back(rp);
  }
  *order = std::move(asked);
  return true;
}

void fill_router_fields(const RouterEvent& re, Event* e) {
  e->router_state = static_cast<int>(re.state) + 1;  // the enums run in the same order
  e->router_protocol = static_cast<int>(re.protocol);
  e->router_reason = static_cast<int>(re.reason);
  e->ipv6 = re.ipv6 ? 1 : 0;
  e->external_address = re.external_address;
  e->external_port = re.external_port;
  e->lease_end = re.lease_end;
  e->router_code = re.router_code;
  e->router_text = re.router_text;
  e->detail = re.detail;
  e->router_address = re.router_address;
  e->unfiltered = re.unfiltered ? 1 : 0;
  e->earlier = earlier_detail(re);
}

EventQueue::EventQueue(bool pulled) : pulled_(pulled) {}

bool EventQueue::push(Event e) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return false;
    // When full, the newest event is discarded and counted; those already waiting are kept.
    if (events_.size() >= QV_EVENT_QUEUE_LIMIT) {
      ++dropped_;
      return false;
    }
    try {
      events_.push_back(std::move(e));
    } catch (...) {
      ++dropped_;
      return false;
    }
  }
  // Signalled after unlocking, so a pop may take the event first and leave the notifier raised
  // over an empty queue. The next pop then returns false and lowers it.
  if (pulled_) {
    notifier_.raise();
  } else {
    wake_.notify_one();
  }
  return true;
}

// The caller must hold lock_. Losses come out first, merged into one event: after three drops the
// consumer sees dropped = 3, then the queued events.
bool EventQueue::take_locked(Event* out) {
  if (dropped_ > 0) {
    *out = Event{};
    out->type = QV_EVENT_DROPPED;
    out->dropped = dropped_;
    dropped_ = 0;
    return true;
  }
  if (events_.empty()) return false;
  *out = std::move(events_.front());
  events_.pop_front();
  return true;
}

bool EventQueue::pop(Event* out) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool taken = take_locked(out);
  // Lowered under the lock: a push that comes after raises it again, so it is never left low
  // while an event waits.
  if (pulled_ && events_.empty() && dropped_ == 0) notifier_.lower();
  return taken;
}

// Events queued before close are still handed out; false means closed and drained.
bool EventQueue::wait_pop(Event* out) {
  std::unique_lock<std::mutex> hold(lock_);
  wake_.wait(hold, [this] { return closed_ || !events_.empty() || dropped_ > 0; });
  return take_locked(out);
}

void EventQueue::lost() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    ++dropped_;
  }
  // The count alone must wake the consumer, since the queue may be empty.
  if (pulled_) {
    notifier_.raise();
  } else {
    wake_.notify_one();
  }
}

void EventQueue::close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  wake_.notify_all();
}

}  // namespace quorv::host_api
