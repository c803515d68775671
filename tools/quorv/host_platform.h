// What the quorv host needs from the operating system beyond the library: the signals that
// stop and reload it, a look at whether a port is free, and the name lookup. One file per
// platform implements it (host_posix.cpp here).
#pragma once

#include <string>

namespace quorv::host {

enum class HostEvent { kStop, kReload };

// Prepares the process for wait_for_event (call before the library starts any thread, so
// that its threads inherit the signal mask).
void prepare_events();

// Blocks until the user asks to stop (SIGINT, SIGTERM) or to reload (SIGHUP).
HostEvent wait_for_event();

// True when a rule of the library could bind protocol ("tcp"/"udp") port on all local
// addresses now; otherwise false with the reason in *why.
bool port_is_free(const std::string& protocol, int port, std::string* why);

// IPv4 address of host as dotted text (a dotted address is taken as it is, without a lookup).
bool resolve_ipv4(const std::string& host, std::string* address, std::string* error);

// Lets the process hold as many descriptors as the system allows (two per TCP session).
void raise_descriptor_limit();

}  // namespace quorv::host
