// What the quorv host needs from the operating system beyond the library: the signals that
// stop and reload it, a look at whether a port is free, and the name lookup. One file per
// platform implements it (host_posix.cpp here).
#pragma once

#include <string>
#include <vector>

namespace quorv::host {

enum class HostEvent { kStop, kReload };

// Prepares the process for wait_for_event (call before the library starts any thread, so
// that its threads inherit the signal mask).
void prepare_events();

// Blocks until the user asks to stop (SIGINT, SIGTERM) or to reload (SIGHUP).
HostEvent wait_for_event();

// True when a rule of the library could bind protocol ("tcp"/"udp") port at address now
// (empty: all IPv4 addresses; an IPv6 one dual-stack unless v6only); otherwise false with
// the reason in *why.
bool port_is_free(const std::string& protocol, const std::string& address, int port, bool v6only, std::string* why);

// Every address of host of the family (4 or 6; 0 for both) in the system's order, as text
// (an address is taken as it is, without a lookup).
bool resolve_addresses(const std::string& host, int family, std::vector<std::string>* addresses,
                       std::string* error);

// Lets the process hold as many descriptors as the system allows (two per TCP session).
void raise_descriptor_limit();

}  // namespace quorv::host
