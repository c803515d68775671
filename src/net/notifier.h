// A descriptor that another program's event loop can wait on: readable while it is raised.
// The host interface raises it while events wait for the host to take them. One file per
// platform: an eventfd on Linux, a loopback datagram socket on Windows (which a host waits on
// like any socket).
#pragma once

#include <cstdint>

class ZantraNotifier {
 public:
  ZantraNotifier();
  ~ZantraNotifier();
  ZantraNotifier(const ZantraNotifier&) = delete;
  ZantraNotifier& operator=(const ZantraNotifier&) = delete;

  // false when the system gave no descriptor.
  bool ok() const;
  // What a host waits on for reading (-1 when !ok()).
  intptr_t handle() const;
  // Makes it readable (any thread; raising twice is raising once).
  void raise();
  // Makes it unreadable again (any thread).
  void lower();

 private:
  struct State;
  State* state_;
};
