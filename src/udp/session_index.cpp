/*
 * Groups sessions by client address text and port in a hash table. Adding and removing both build
 * the key from the session's own fields, so these must not change while it is indexed. An entry
 * lives only while its list holds a session, so front() is valid on any list find returns.
 */
#include "udp/session_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorv {

UdpSessionIndex::Key UdpSessionIndex::make_key(const char* address, int port) {
  Key k;
  // Equality compares the whole array, so stray bytes behind the text would split one client into
  // two keys.
  std::memset(k.address, 0, sizeof k.address);
  std::memcpy(k.address, address, strnlen(address, sizeof k.address - 1));
  k.port = port;
  return k;
}

bool UdpSessionIndex::Key::operator==(const Key& other) const {
  return port == other.port && std::memcmp(address, other.address, sizeof address) == 0;
}

size_t UdpSessionIndex::KeyHash::operator()(const Key& k) const {
  // FNV-1a over the text and the port: cheap, and spreads the ports of one address well.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  for (char c : k.address) {
    if (c == '\0') break;
    mix(static_cast<unsigned char>(c));
  }
  // Low byte first: port 5353 (0x14E9) mixes in 0xE9, 0x14, 0, 0.
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(static_cast<unsigned>(k.port) >> (8 * i)));
  return static_cast<size_t>(h);
}

const std::vector<ForwardSession*>* UdpSessionIndex::find(const char* address, int port) const {
  auto it = by_client_.find(make_key(address, port));
  return it == by_client_.end() ? nullptr : &it->second;
}

void UdpSessionIndex::add(ForwardSession* s) {
  std::vector<ForwardSession*>& list = by_client_[make_key(s->client_address, s->client_port)];
  try {
    list.push_back(s);
  } catch (...) {
    // The lookup above may have just created this entry.
    if (list.empty()) by_client_.erase(make_key(s->client_address, s->client_port));
    throw;
  }
}

void UdpSessionIndex::remove(const ForwardSession* s) {
  auto it = by_client_.find(make_key(s->client_address, s->client_port));
  if (it == by_client_.end()) return;
  std::vector<ForwardSession*>& list = it->second;
  // The later sessions move up in order, so the client's next oldest becomes the front.
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
  if (list.empty()) by_client_.erase(it);
}

}  // namespace quorv
