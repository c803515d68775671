// Every wait of the gateway client, in one place. The shipped library always uses the
// defaults below; tests may shorten them, and may watch the pauses the client takes.
#pragma once

namespace quorv {

struct UpnpTimings {
  int connect_pause_ms = 1000;    // pause between two connect attempts (none before the first)
  int connect_timeout_ms = 3000;  // longest wait for one connect attempt to complete
  int receive_timeout_ms = 5000;  // longest wait for the next bytes of an HTTP response
  int send_timeout_ms = 5000;     // longest wait for room to send a request
  int discovery_wait_ms = 1000;   // longest wait for an SSDP answer per discovery attempt
  // Longest time one HTTP exchange may take, sending and the whole response: the waits
  // above bound each step, this bounds a gateway that trickles a byte now and then.
  int exchange_timeout_ms = 10000;
  // Longest time discovery gives one device for its description (and, when the ranking
  // asks, its external address): a device slower than this is passed over.
  int device_timeout_ms = 3000;
};

// The timings in force. Cheap to call.
UpnpTimings upnp_timings();

// Tests only: replace the timings for every later operation.
void set_upnp_timings_for_testing(const UpnpTimings& t);

// The client's pauses go through here. A test may install its own function to see them
// (and to skip them); nullptr restores the real sleep.
using UpnpSleep = void (*)(int ms);
void upnp_sleep(int ms);
void set_upnp_sleep_for_testing(UpnpSleep sleep);

}  // namespace quorv
