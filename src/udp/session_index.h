// Finds the sessions of a UDP client (address text and port) without scanning a rule's whole
// session list: with a thousand clients a scan per datagram costs more than the relay itself.
// The index only speeds the lookup up; the rule's `sessions` list stays the record of order.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "engine/records.h"

namespace quorv {

class UdpSessionIndex {
 public:
  // The sessions of this client, in the order they were made (the order of `sessions`), or
  // nullptr when it has none. Valid until the next add or remove.
  const std::vector<ForwardSession*>* find(const char* address, int port) const;

  // Adds a session under its client_address and client_port, after the client's others.
  // May throw std::bad_alloc; the index is then unchanged.
  void add(ForwardSession* s);

  // Forgets a session (before it is freed).
  void remove(const ForwardSession* s);

 private:
  // The address text (IPv4 or IPv6, as the socket layer writes it), zero-padded, and the
  // port: equal keys are exactly equal texts and equal ports.
  struct Key {
    char address[kAddressTextSize];
    int port;
    bool operator==(const Key& other) const;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key make_key(const char* address, int port);

  std::unordered_map<Key, std::vector<ForwardSession*>, KeyHash> by_client_;
};

}  // namespace quorv
