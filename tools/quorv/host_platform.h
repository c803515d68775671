// What the quorv host needs from the operating system beyond the library: the signals that
// stop and reload it, a look at whether a port is free, and the name lookup. One file per
// platform implements it (host_posix.cpp here).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"

namespace quorv::host {

enum class HostEvent { kStop, kReload, kReopenLog };

// Prepares the process for wait_for_event (call before the library starts any thread, so
// that its threads inherit the signal mask).
void prepare_events();

// Blocks until the user asks to stop (SIGINT, SIGTERM), to reload (SIGHUP) or to open the
// log file again (SIGUSR1, after log rotation moved it).
HostEvent wait_for_event();

// Every address of this machine's interfaces as numeric text (IPv6 without its zone); empty
// when the system cannot list them.
std::vector<std::string> local_addresses();

// The whole of the regular file at path, up to max_size bytes, in *text. Anything else (a
// directory, a FIFO, a device) is refused without waiting on it. False with the reason in *why.
bool read_regular_file(const std::string& path, size_t max_size, std::string* text, std::string* why);

// Lets the process hold as many descriptors as the system allows (two per TCP session).
void raise_descriptor_limit();

// --- the control socket and the metrics port ---------------------------------------------
// Where `quorv` serves and `quorv status` asks when no --control is given: the runtime
// directory (Linux: /run/quorv as root, else $XDG_RUNTIME_DIR; Windows: %LOCALAPPDATA%).
// Empty when there is none.
std::string default_control_path();

// A local stream socket listening at path that only this user can connect to (Linux: mode
// 0600; Windows: an AF_UNIX socket in the user's own folder), non-blocking. A stale socket
// left by a host that died is replaced; a path where a host answers is not. The caller owns
// the socket and removes the path with remove_control_socket. False with the reason in *why.
bool open_control_socket(const std::string& path, zantra_socket_t* out, std::string* why);
void remove_control_socket(const std::string& path);

// A TCP socket listening on address (numeric IPv4 or IPv6) and port, non-blocking.
bool open_tcp_listener(const std::string& address, int port, zantra_socket_t* out, std::string* why);

// Takes a waiting connection from a listening socket, non-blocking; kNoSocket when none.
// *peer: the client's address as numeric text (empty for a local socket).
zantra_socket_t accept_client(zantra_socket_t listener, std::string* peer);

// Sends request to the host serving at path and reads its whole answer (bounded in time and
// size). False with the reason in *why.
bool ask_control_socket(const std::string& path, const std::string& request, std::string* answer, std::string* why);

// Tells the service manager how the host stands ("READY=1", "RELOADING=1", "STOPPING=1");
// nothing where no service manager listens.
void notify_service(const char* state);

}  // namespace quorv::host
