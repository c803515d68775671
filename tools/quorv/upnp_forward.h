// UpnpForwarder: the router component (src/router) driven directly, with the same verdict
// lines as `quorv --open-router` (which reaches the router through the host interface), for
// the tests of the component and its words: opens each rule on the router and prints what
// became of it in the words users act on, one verdict line per rule ("tcp 1234 reachable at 1.2.3.4:1234", or
// "tcp 1234 not reachable from the internet: <why>"), and later a line when a renewal or a
// router restart changed it. The router component gives codes; every word is here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "router/router.h"
#include "router_words.h"

namespace quorv {

// The router component's event as the words take them, and the words themselves.
RouterNews news_of(const RouterEvent& e);
std::string verdict_words(const RouterEvent& e, uint16_t port, const std::string& listen_address);
Verdict verdict_of(const RouterEvent& e);

class UpnpForwarder {
 public:
  // Lines go to out, warnings ("quorv: ...") to err; both stay open while this lives.
  UpnpForwarder(RouterOptions options, FILE* out, FILE* err);
  // Removes what close_all has not, and stops the router's threads.
  ~UpnpForwarder();
  UpnpForwarder(const UpnpForwarder&) = delete;
  UpnpForwarder& operator=(const UpnpForwarder&) = delete;

  // Asks the router to forward the port ("tcp" or "udp") and prints the verdict line once the
  // router has answered: blocks for the exchanges (well under a second when the router
  // answers, a few seconds when nothing does). A rule that listens on IPv6 (listen_address
  // "::", or one IPv6 address, without brackets) gets an IPv6 pinhole instead, its line
  // "tcp 1234 reachable at [2001:db8::2]:1234" or "tcp 1234 not reachable from the internet
  // over IPv6: <why>". An empty or IPv4 listen_address maps over IPv4.
  Verdict open(const std::string& protocol, int port, const std::string& listen_address = "");
  // Removes the mapping or pinhole that open made for this rule, if it made one; waits for it.
  void close(const std::string& protocol, int port, const std::string& listen_address = "");
  // Removes every mapping made here; one the router will not remove is reported.
  void close_all();

  // The worst verdict of the rules opened and not closed (kReachable when none is).
  Verdict worst() const;
  // The protocol of the latest IPv4 verdict: "PCP", "NAT-PMP", "UPnP" or "none".
  std::string protocol_name() const;

 private:
  class Printer;
  VerdictPrinter verdicts_;
  std::shared_ptr<Printer> printer_;
  std::unique_ptr<Router> router_;
};

}  // namespace quorv
