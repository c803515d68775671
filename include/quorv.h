/* quorv: TCP and UDP port forwarding inside a host process.
 *
 * Conventions
 *  - Results: 0 means success and -1 failure; no other value is reported. Nothing is
 *    thrown across this interface.
 *  - Threads: every function may be called from any thread, also at the same time. Each rule
 *    runs on threads of its own until a stop request names its listen port.
 *  - Never reported to the caller: whether a rule could open its listening socket (the
 *    library shows "listen on port N error!" to the user instead: a message box on Windows,
 *    one line on standard error on Linux), anything about individual sessions, and whether a stop request found a rule.
 *  - Environment: QUORV_TRACE (unset: no trace; "stderr"; or a file to append to) and
 *    QUORV_DUMP (a file to which rules started afterwards append a listing of the traffic
 *    they relay). Both are off unless set.
 */
#ifndef QUORV_H_
#define QUORV_H_

/* Windows: exported from quorv.dll while it is built (QUORV_BUILD_DLL), imported from it
 * everywhere else (link with its import library). */
#if defined(_WIN32)
#if defined(QUORV_BUILD_DLL)
#define QUORV_EXPORT __declspec(dllexport)
#else
#define QUORV_EXPORT __declspec(dllimport)
#endif
#else
#define QUORV_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the socket layer. Call once before quorv_start. The text is not interpreted.
 * 0 when ready, -1 on failure (after a message to the user). */
QUORV_EXPORT int quorv_init(const char* text);

/* Starts a rule: listen on listen_port (TCP or UDP, given as "tcp"/"udp" in any letter
 * case) on all local addresses and relay everything to dest_host:dest_port, where dest_host
 * is a dotted-quad IPv4 address. Returns 0 as soon as the rule's thread runs, -1 when the
 * call is refused (not initialised, unknown protocol, missing or empty or over-long
 * destination, no memory or thread). Only the low 16 bits of a port reach the socket. */
QUORV_EXPORT int quorv_start(const char* protocol, int listen_port, const char* dest_host, int dest_port);

/* Asks the rule listening on listen_port (the full value given to quorv_start) to stop, and
 * returns after 2 seconds. A rule that is idle notices within about a second, refuses new
 * clients from then on and cuts its established sessions about 3 seconds later. A request
 * for a port that no rule has waits for the next rule started on that port. */
QUORV_EXPORT void quorv_stop(int listen_port);

#ifdef __cplusplus
}
#endif

#endif /* QUORV_H_ */
