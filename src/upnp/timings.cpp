// The waits of the gateway client and the test hooks that replace them.
#include "upnp/timings.h"

#include <atomic>

#include "platform/thread.h"

namespace quorv {
namespace {

// Each value starts from the default member initialiser in UpnpTimings, so a default is changed in
// the header alone.
std::atomic<int> g_connect_pause_ms{UpnpTimings{}.connect_pause_ms};
std::atomic<int> g_connect_timeout_ms{UpnpTimings{}.connect_timeout_ms};
std::atomic<int> g_receive_timeout_ms{UpnpTimings{}.receive_timeout_ms};
std::atomic<int> g_send_timeout_ms{UpnpTimings{}.send_timeout_ms};
std::atomic<int> g_discovery_wait_ms{UpnpTimings{}.discovery_wait_ms};
std::atomic<int> g_exchange_timeout_ms{UpnpTimings{}.exchange_timeout_ms};
std::atomic<int> g_device_timeout_ms{UpnpTimings{}.device_timeout_ms};
std::atomic<UpnpSleep> g_sleep{nullptr};

}  // namespace

// Copies the values one by one. A caller that keeps the copy works with fixed waits for its whole
// operation, but a copy taken while a test is storing new values may mix old and new ones.
UpnpTimings upnp_timings() {
  UpnpTimings t;
  t.connect_pause_ms = g_connect_pause_ms.load(std::memory_order_relaxed);
  t.connect_timeout_ms = g_connect_timeout_ms.load(std::memory_order_relaxed);
  t.receive_timeout_ms = g_receive_timeout_ms.load(std::memory_order_relaxed);
  t.send_timeout_ms = g_send_timeout_ms.load(std::memory_order_relaxed);
  t.discovery_wait_ms = g_discovery_wait_ms.load(std::memory_order_relaxed);
  t.exchange_timeout_ms = g_exchange_timeout_ms.load(std::memory_order_relaxed);
  t.device_timeout_ms = g_device_timeout_ms.load(std::memory_order_relaxed);
  return t;
}

// Operations that already hold a copy from upnp_timings keep their old waits.
void set_upnp_timings_for_testing(const UpnpTimings& t) {
  g_connect_pause_ms.store(t.connect_pause_ms, std::memory_order_relaxed);
  g_connect_timeout_ms.store(t.connect_timeout_ms, std::memory_order_relaxed);
  g_receive_timeout_ms.store(t.receive_timeout_ms, std::memory_order_relaxed);
  g_send_timeout_ms.store(t.send_timeout_ms, std::memory_order_relaxed);
  g_discovery_wait_ms.store(t.discovery_wait_ms, std::memory_order_relaxed);
  g_exchange_timeout_ms.store(t.exchange_timeout_ms, std::memory_order_relaxed);
  g_device_timeout_ms.store(t.device_timeout_ms, std::memory_order_relaxed);
}

void upnp_sleep(int ms) {
  // The hook is loaded once into a local, so resetting it from another thread cannot turn it null
  // between the test and the call.
  if (UpnpSleep s = g_sleep.load(std::memory_order_acquire)) {
    s(ms);
    return;
  }
  platform::sleep_ms(ms);
}

// Release pairs with the acquire in upnp_sleep, so whatever the test prepared before installing
// the hook is visible when it runs.
void set_upnp_sleep_for_testing(UpnpSleep sleep) { g_sleep.store(sleep, std::memory_order_release); }

}  // namespace quorv
