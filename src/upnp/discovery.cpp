// UpnpNat::discovery: one SSDP search, then every device that answered asked for its
// description at the same time, each on a non-blocking socket of its own and all of them
// waited on together, each within a deadline of its own. Which answers are taken and in
// what rank is ssdp.h's; how a response ends is http_message.h's; the walk through a
// description is parser_description's.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "net/poller.h"
#include "upnp/http_message.h"
#include "upnp/soap.h"
#include "upnp/ssdp.h"
#include "upnp/timings.h"
#include "upnp/upnp_nat.h"
#include "util/address.h"
#include "util/trace.h"

namespace quorv {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptions of hosts other than the preferred one fetched at once: enough that a few
// slow devices do not hold up the rest, few enough that a crowd costs few descriptors.
constexpr size_t kMaxFetches = 4;
// A device gets this long before the next one in rank is asked beside it: a network of
// quick devices is asked one by one in the order they answered, a slow one delays the
// next by no more than this.
constexpr auto kHeadStart = std::chrono::milliseconds(250);
// Datagrams read per wake, so that a flood of answers cannot keep the loop from the fetches.
constexpr int kDatagramsPerWake = 64;
constexpr int kReceiveChunk = 16384;

bool is_loopback_text(const char* address) {
  uint32_t a = 0;
  return address != nullptr && parse_ipv4(address, a) && (a >> 24) == 127;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

// One HTTP exchange on a non-blocking socket that the caller's poller watches. Owns the
// socket from start() until close() or its destruction; takes it out of the poller first.
class HttpFetch {
 public:
  explicit HttpFetch(ZantraPoller& poller) : poller_(poller) {}
  ~HttpFetch() { close(); }
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;

  // Starts connecting to host:port to send request; false (outcome kFailed) when that
  // failed at once. tag comes back with the socket's events.
  bool start(const std::string& host, uint16_t port, std::string request, void* tag) {
    close();
    request_ = std::move(request);
    sent_ = 0;
    raw_.clear();
    response.clear();
    outcome = HttpOutcome::kFailed;
    state_ = kConnecting;
    if (zantra_socket_tcp_create_nonblocking(&socket_, host.c_str()) != kSocketOk) {
      socket_ = kNoSocket;
      return finish(HttpOutcome::kFailed);
    }
    int r = zantra_socket_connect(socket_, host.c_str(), port);
    if (r != kSocketOk && !zantra_socket_error_in_progress(zantra_socket_last_error())) {
      return finish(HttpOutcome::kFailed);
    }
    if (!poller_.add(socket_, tag, false, true)) return finish(HttpOutcome::kFailed);
    watched_ = true;
    tag_ = tag;
    return true;
  }

  bool done() const { return state_ == kDone; }

  // Does what the socket allows now; true once the exchange is over (outcome set).
  bool advance() {
    if (state_ == kConnecting) {
      if (zantra_socket_connect_result(socket_) != kSocketOk) return finish(HttpOutcome::kFailed);
      char local[kAddressTextSize] = "";
      int local_port = 0;
      local_address = zantra_socket_local_address(socket_, local, &local_port) == kSocketOk ? local : "";
      state_ = kSending;
    }
    if (state_ == kSending) {
      while (sent_ < request_.size()) {
        int n = static_cast<int>(request_.size() - sent_);
        int r = zantra_socket_write_nowait(socket_, request_.data() + sent_, &n);
        if (r == kSocketTimeout) return false;
        if (r != kSocketOk) return finish(HttpOutcome::kFailed);
        sent_ += static_cast<size_t>(n);
      }
      state_ = kReceiving;
      if (!poller_.change(socket_, tag_, true, false)) return finish(HttpOutcome::kFailed);
      return false;
    }
    if (state_ != kReceiving) return true;
    char buffer[kReceiveChunk];
    for (;;) {
      int n = kReceiveChunk;
      int r = zantra_socket_read_nowait(socket_, buffer, &n);
      if (r == kSocketTimeout) return false;
      if (r != kSocketOk) return finish(HttpOutcome::kFailed);
      if (n == 0) {
        // The peer closed: a whole answer only when its framing left the end to the close.
        if (raw_.empty()) return finish(HttpOutcome::kNoAnswer);
        bool until_close = http_response_framing(raw_).kind == HttpFraming::kUntilClose;
        if (until_close) response = raw_;
        return finish(until_close ? HttpOutcome::kComplete : HttpOutcome::kTruncated);
      }
      raw_.append(buffer, static_cast<size_t>(n));
      HttpFraming f = http_response_framing(raw_);
      bool complete = f.kind == HttpFraming::kComplete;
      if ((complete && f.length > kMaxResponseBytes) || (!complete && raw_.size() > kMaxResponseBytes)) {
        return finish(HttpOutcome::kOversize);
      }
      if (complete) {
        response = raw_.substr(0, f.length);
        return finish(HttpOutcome::kComplete);
      }
    }
  }

  // The deadline passed: what came so far is all there is.
  void expire() {
    if (state_ == kDone) return;
    if (!raw_.empty()) response = raw_;
    finish(raw_.empty() ? HttpOutcome::kNoAnswer : HttpOutcome::kTimedOut);
  }

  void close() {
    if (socket_ == kNoSocket) return;
    if (watched_) poller_.remove(socket_);
    watched_ = false;
    zantra_socket_close(socket_);
    socket_ = kNoSocket;
  }

  HttpOutcome outcome = HttpOutcome::kFailed;
  std::string response;       // up to its first zero byte, as the readers take text
  std::string local_address;  // this machine's address on the connection

 private:
  enum State { kIdle, kConnecting, kSending, kReceiving, kDone };

  bool finish(HttpOutcome o) {
    outcome = o;
    response = response.substr(0, response.find('\0'));
    state_ = kDone;
    close();
    return true;
  }

  ZantraPoller& poller_;
  zantra_socket_t socket_ = kNoSocket;
  bool watched_ = false;
  void* tag_ = nullptr;
  State state_ = kIdle;
  std::string request_;
  size_t sent_ = 0;
  std::string raw_;
};

// The work for one device that answered: its description, walked; then, when a ranking
// needs it, its external address.
struct DeviceProbe {
  DeviceProbe(SsdpCandidate c, ZantraPoller& poller) : candidate(std::move(c)), fetch(poller) {}

  enum Stage { kQueued, kDescription, kAddress, kFinished };
  SsdpCandidate candidate;
  Stage stage = kQueued;
  Clock::time_point deadline;
  HttpFetch fetch;
  bool usable = false;
  bool public_address = false;
  std::string why;  // why it is not usable
  // The walked description, as parser_description left it.
  std::string description, base_url, service_type, control_url, firewall_control_url, local_address;
};

}  // namespace

bool UpnpNat::discovery() {
  close_udp();
  UpnpTimings t = upnp_timings();
  const SsdpTarget target = ssdp_target();
  const bool loopback_allowed = is_loopback_text(target.address);
  const std::string earlier_url = describe_url;  // a failed search leaves it as it was
  discovered.clear();
  passed_over.clear();
  SsdpAnswers answers(preferred_host, loopback_allowed);
  // The poller outlives every socket it watches: it is made first and goes last.
  ZantraPoller poller;
  std::vector<std::unique_ptr<DeviceProbe>> probes;  // in the order the answers came
  DeviceProbe* chosen = nullptr;

  const Clock::time_point begin = Clock::now();
  const Clock::time_point listen_end =
      begin + std::chrono::milliseconds(static_cast<long long>(std::max(attempts, 0)) * t.discovery_wait_ms);
  // Nothing waits past this: the last device asked has had its full time.
  const Clock::time_point end = listen_end + std::chrono::milliseconds(t.device_timeout_ms);
  // The search goes out even without attempts to listen for its answers.
  if (zantra_socket_udp_create(&udp_socket) != kSocketOk) udp_socket = kNoSocket;
  char udp_tag = 0;
  bool listening = false;
  if (udp_socket != kNoSocket) {
    zantra_socket_set_broadcast(udp_socket, 1);
    zantra_socket_set_blocking(udp_socket, 0);
    int length = static_cast<int>(std::strlen(kSsdpSearchRequest));
    zantra_socket_udp_send(udp_socket, kSsdpSearchRequest, &length, 0, target.address, target.port);
    listening = attempts > 0 && poller.ok() && poller.add(udp_socket, &udp_tag, true, false);
  }
  auto stop_listening = [&] {
    if (listening) poller.remove(udp_socket);
    close_udp();
    listening = false;
  };

  auto passed = [&](const DeviceProbe& p, const std::string& why) {
    trace_debug("discovery: passed over %s: %s\n", p.candidate.url.c_str(), why.c_str());
    if (passed_over.size() < kMaxPassedOver) passed_over.push_back(SsdpRefusal{p.candidate.from, p.candidate.url, why});
  };

  // The description came (or the time ran out): walk it and check where it points.
  auto walk = [&](DeviceProbe& p) {
    UpnpNat scratch;  // parser_description's state, without touching this client's
    scratch.describe_url = p.candidate.url;
    scratch.device_description = p.fetch.response;
    if (p.fetch.response.empty()) {
      p.why = std::string("its description did not come: ") + describe(p.fetch.outcome);
    } else if (!scratch.parser_description()) {
      p.why = trimmed(scratch.last_error);
    } else {
      std::string problem = device_url_problem(scratch.control_url, p.candidate.from, loopback_allowed);
      if (!problem.empty()) {
        p.why = "its control URL " + scratch.control_url + " is unusable: " + problem;
      } else if (!scratch.firewall_control_url.empty() &&
                 !(problem = device_url_problem(scratch.firewall_control_url, p.candidate.from, loopback_allowed))
                      .empty()) {
        p.why = "its IPv6 firewall control URL " + scratch.firewall_control_url + " is unusable: " + problem;
      } else {
        p.usable = true;
        p.description = std::move(scratch.device_description);
        p.base_url = scratch.base_URL;
        p.service_type = scratch.service_type;
        p.control_url = scratch.control_url;
        p.firewall_control_url = scratch.firewall_control_url;
        p.local_address = p.fetch.local_address;
      }
    }
    if (!p.usable) passed(p, p.why);
  };

  auto start_description = [&](DeviceProbe& p, Clock::time_point now) {
    p.deadline = std::min(now + std::chrono::milliseconds(t.device_timeout_ms), end);
    std::string host, path;
    uint16_t port = 0;
    parseUrl(p.candidate.url, host, port, path);  // checked when the answer was taken
    p.stage = DeviceProbe::kDescription;
    trace_debug("get_description:describe_url[%s],host[%s],port[%d],path[%s]\n", p.candidate.url.c_str(),
                host.c_str(), port, path.c_str());
    if (!p.fetch.start(host, port, description_request(path, host, port), &p)) {
      p.stage = DeviceProbe::kFinished;
      walk(p);
    }
  };

  // After the walk: the gateway of the preferred host, or any without one, is done; a
  // gateway elsewhere is asked its external address, for the ranking at the end.
  auto after_walk = [&](DeviceProbe& p) {
    p.stage = DeviceProbe::kFinished;
    if (!p.usable || preferred_host.empty() || p.candidate.preferred || Clock::now() >= p.deadline) return;
    std::string host, path;
    uint16_t port = 0;
    parseUrl(p.control_url, host, port, path);
    p.stage = DeviceProbe::kAddress;
    if (!p.fetch.start(host, port, soap_request(path, host, port, p.service_type, "GetExternalIPAddress", ""), &p)) {
      p.stage = DeviceProbe::kFinished;
    }
  };

  auto address_done = [&](DeviceProbe& p) {
    p.stage = DeviceProbe::kFinished;
    std::string external;
    uint32_t address = 0;
    UpnpNat scratch;
    p.public_address = p.fetch.outcome == HttpOutcome::kComplete &&
                       p.fetch.response.find("200 OK") != std::string::npos &&
                       scratch.parse_external_ip(p.fetch.response, external) && parse_ipv4(external, address) &&
                       classify_address(address) == AddressClass::kPublic;
  };

  auto fetch_ended = [&](DeviceProbe& p) {
    if (p.stage == DeviceProbe::kDescription) {
      trace_debug("response is %s\n", p.fetch.response.c_str());
      walk(p);
      after_walk(p);
    } else if (p.stage == DeviceProbe::kAddress) {
      address_done(p);
    }
  };

  Clock::time_point last_other_start = begin - kHeadStart;
  std::vector<ZantraPollEvent> events(kMaxFetches + kMaxUrlsPerHost + 2);
  std::vector<char> datagram(kSsdpMaxDatagram);
  for (;;) {
    Clock::time_point now = Clock::now();
    if (listening && now >= listen_end) stop_listening();

    // Deadlines first: a device out of time is done with what it sent.
    for (auto& p : probes) {
      if ((p->stage == DeviceProbe::kDescription || p->stage == DeviceProbe::kAddress) && now >= p->deadline) {
        p->fetch.expire();
        fetch_ended(*p);
      }
    }

    // The verdict: the preferred host's gateway as soon as it is known (any gateway when
    // there is no preferred host); otherwise, once nothing more can come, the first that
    // reports a public address, then the first usable one.
    for (auto& p : probes) {
      if (p->usable && (preferred_host.empty() || p->candidate.preferred) && chosen == nullptr) chosen = p.get();
    }
    if (chosen != nullptr) break;
    bool busy = false;
    for (auto& p : probes) busy = busy || p->stage != DeviceProbe::kFinished;
    if ((!listening && !busy) || now >= end) {
      for (auto& p : probes) {
        if (chosen == nullptr && p->usable && p->public_address) chosen = p.get();
      }
      for (auto& p : probes) {
        if (chosen == nullptr && p->usable) chosen = p.get();
      }
      break;
    }

    // Start what may start: the preferred host's at once, the others a few at a time.
    size_t running_others = 0;
    for (auto& p : probes) {
      if (!p->candidate.preferred && p->stage != DeviceProbe::kQueued && p->stage != DeviceProbe::kFinished) {
        ++running_others;
      }
    }
    Clock::time_point wake = listening ? listen_end : end;
    for (auto& p : probes) {
      if (p->stage != DeviceProbe::kQueued) continue;
      if (p->candidate.preferred) {
        start_description(*p, now);
        continue;
      }
      if (running_others >= kMaxFetches) continue;
      if (running_others > 0 && now < last_other_start + kHeadStart) {
        wake = std::min(wake, last_other_start + kHeadStart);
        continue;
      }
      start_description(*p, now);
      last_other_start = now;
      if (p->stage != DeviceProbe::kFinished) ++running_others;
    }
    for (auto& p : probes) {
      if (p->stage == DeviceProbe::kDescription || p->stage == DeviceProbe::kAddress) {
        wake = std::min(wake, p->deadline);
      }
    }

    long long wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    int n = poller.wait(events.data(), static_cast<int>(events.size()),
                        static_cast<int>(std::clamp<long long>(wait_ms, 0, 60000)));
    for (int i = 0; i < n; ++i) {
      if (events[i].tag == &udp_tag) {
        for (int k = 0; k < kDatagramsPerWake && listening; ++k) {
          int length = kSsdpMaxDatagram;
          char sender[kAddressTextSize] = "";
          int sender_port = 0;
          if (zantra_socket_udp_recv(udp_socket, datagram.data(), &length, 0, sender, &sender_port) != kSocketOk) break;
          std::string_view answer(datagram.data(), static_cast<size_t>(length));
          trace_debug("discovery:%.*s\n", static_cast<int>(std::min<size_t>(answer.size(), 10000)), answer.data());
          if (answers.offer(sender, answer) != SsdpAnswers::Taken::kNew) continue;
          const SsdpCandidate& c = answers.arrived().back();
          discovered.push_back(c.url);
          probes.push_back(std::make_unique<DeviceProbe>(c, poller));
        }
        continue;
      }
      auto* p = static_cast<DeviceProbe*>(events[i].tag);
      if (p->fetch.done()) continue;  // ended earlier in this round
      if (p->fetch.advance()) fetch_ended(*p);
    }
  }
  stop_listening();
  for (const SsdpRefusal& r : answers.refused()) {
    if (passed_over.size() < kMaxPassedOver) passed_over.push_back(r);
  }

  if (chosen == nullptr) {
    describe_url = earlier_url;
    return fail("Fail to find an UPNP NAT.\n");
  }
  describe_url = chosen->candidate.url;
  device_description = std::move(chosen->description);
  base_URL = chosen->base_url;
  service_type = chosen->service_type;
  control_url = chosen->control_url;
  firewall_control_url = chosen->firewall_control_url;
  local_address = chosen->local_address;
  close_tcp();
  status = 1;
  return true;
}

}  // namespace quorv
