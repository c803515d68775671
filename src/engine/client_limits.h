// The limits a rule sets per client address: how many sessions one address may hold at once,
// and how many it may start per second. Shared by the threads that admit clients and the
// loops that end their sessions, under one lock held for a table look-up.
//
// Memory stays bounded whatever the number of source addresses: the sessions per address are
// counted only for addresses that hold a session (so never more entries than sessions), and
// the rate table has a fixed number of entries; when all are taken by addresses that started
// sessions lately, the entry used longest ago is given to the new address.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorv {

class ClientLimits {
 public:
  enum class Verdict { kAdmitted, kOverLimit, kNoMemory };
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kRateEntries = 4096;

  // max_per_client: sessions at once per address (0: any number); rate_per_client: new
  // sessions per second per address (0: any rate), in bursts of at most that many.
  ClientLimits(int max_per_client, int rate_per_client);

  // A new session for address (the text of a client address): admitted (counted until
  // release), or over one of the limits.
  Verdict admit(const char* address, Clock::time_point now);
  // A session admitted for address has ended.
  void release(const char* address);
  // Sessions admitted and not released for address (tests).
  int held(const char* address);

 private:
  struct Key {
    char text[48];
    bool operator==(const Key& o) const;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key key_of(const char* address);
  bool take_token(const Key& key, size_t hash, Clock::time_point now);

  struct Bucket {
    Key key{};
    bool used = false;
    int64_t tokens_milli = 0;  // thousandths of a session
    Clock::time_point updated{};
  };

  const int max_per_client_;
  const int rate_per_client_;
  std::mutex lock_;
  std::unordered_map<Key, int, KeyHash> sessions_;
  std::vector<Bucket> rate_;  // open addressing over a few neighbours
};

}  // namespace quorv
