// What the quorv host needs from the operating system beyond the library: the signals that
// stop and reload it, a look at whether a port is free, and the name lookup. One file per
// platform implements it (host_posix.cpp here).
#pragma once

#include <memory>
#include <string>

#include "engine/connection_log.h"

namespace quorv::host {

enum class HostEvent { kStop, kReload, kReopenLog };

// Prepares the process for wait_for_event (call before the library starts any thread, so
// that its threads inherit the signal mask).
void prepare_events();

// Blocks until the user asks to stop (SIGINT, SIGTERM), to reload (SIGHUP) or to open the
// log file again (SIGUSR1, after log rotation moved it).
HostEvent wait_for_event();

// True when a rule of the library could bind protocol ("tcp"/"udp") port on all local
// addresses now; otherwise false with the reason in *why.
bool port_is_free(const std::string& protocol, int port, std::string* why);

// IPv4 address of host as dotted text (a dotted address is taken as it is, without a lookup).
bool resolve_ipv4(const std::string& host, std::string* address, std::string* error);

// The system log as the connection log's output (syslog(3), as "quorv", facility daemon);
// nullptr with the reason where the platform has none.
std::unique_ptr<LogOutput> open_system_log(std::string* error);

// Lets the process hold as many descriptors as the system allows (two per TCP session).
void raise_descriptor_limit();

}  // namespace quorv::host
