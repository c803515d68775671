#include "engine/client_limits.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorv {
namespace {

constexpr size_t kProbes = 8;  // neighbours an address may take in the rate table

}  // namespace

bool ClientLimits::Key::operator==(const Key& o) const { return std::memcmp(text, o.text, sizeof text) == 0; }

size_t ClientLimits::KeyHash::operator()(const Key& k) const {
  size_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : k.text) {
    if (c == '\0') break;
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

ClientLimits::Key ClientLimits::key_of(const char* address) {
  Key k{};
  std::memcpy(k.text, address, strnlen(address, sizeof k.text - 1));
  return k;
}

ClientLimits::ClientLimits(int max_per_client, int rate_per_client)
    : max_per_client_(max_per_client), rate_per_client_(rate_per_client) {
  if (rate_per_client_ > 0) rate_.resize(kRateEntries);
}

// A token bucket per address: rate_per_client tokens a second, at most rate_per_client held.
bool ClientLimits::take_token(const Key& key, size_t hash, Clock::time_point now) {
  const int64_t full = static_cast<int64_t>(rate_per_client_) * 1000;
  Bucket* found = nullptr;
  Bucket* oldest = nullptr;  // a free entry, or else the one used longest ago
  for (size_t i = 0; i < kProbes; ++i) {
    Bucket& b = rate_[(hash + i) % rate_.size()];
    if (b.used && b.key == key) {
      found = &b;
      break;
    }
    if (oldest == nullptr || (oldest->used && (!b.used || b.updated < oldest->updated))) oldest = &b;
  }
  if (found == nullptr) {
    // An address not seen lately starts with a full bucket, in a free entry or the one used
    // longest ago among its neighbours.
    found = oldest;
    found->key = key;
    found->used = true;
    found->tokens_milli = full;
    found->updated = now;
  } else {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - found->updated).count();
    if (ms > 0) {
      found->tokens_milli = std::min<int64_t>(full, found->tokens_milli + ms * rate_per_client_);
      found->updated = now;
    }
  }
  if (found->tokens_milli < 1000) return false;
  found->tokens_milli -= 1000;
  return true;
}

ClientLimits::Verdict ClientLimits::admit(const char* address, Clock::time_point now) {
  const Key key = key_of(address);
  std::lock_guard<std::mutex> guard(lock_);
  if (max_per_client_ > 0) {
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second >= max_per_client_) return Verdict::kOverLimit;
  }
  if (rate_per_client_ > 0 && !take_token(key, KeyHash()(key), now)) return Verdict::kOverLimit;
  if (max_per_client_ > 0) {
    try {
      ++sessions_[key];
    } catch (const std::bad_alloc&) {
      return Verdict::kNoMemory;
    }
  }
  return Verdict::kAdmitted;
}

void ClientLimits::release(const char* address) {
  if (max_per_client_ <= 0) return;
  const Key key = key_of(address);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  if (--it->second <= 0) sessions_.erase(it);
}

int ClientLimits::held(const char* address) {
  const Key key = key_of(address);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second;
}

}  // namespace quorv
