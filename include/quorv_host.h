/* quorv host interface: port forwarding for host programs, with events.
 *
 * libquorv-host (quorv-host.dll on Windows) forwards TCP and UDP ports inside the calling
 * process: each rule listens on one local port and relays every client to one destination.
 * It can also open a rule on the home router (PCP, NAT-PMP, UPnP) and tell how that went.
 *
 * The rules this interface keeps
 *  1. Nothing changes under a caller. A prototype, a constant or a struct member, once
 *     released, stays as it is for the life of the soname (libquorv-host.so.1). A new
 *     ability is a new function, a new option number or a new member at the END of a struct.
 *     CI compares every build's ABI with the recorded one.
 *  2. Versioned structs. Every struct passed in or out starts with `size`: the caller sets it
 *     to sizeof the struct it was compiled with (QV_INIT does), the library reads or writes
 *     only that much. An older caller never sees members it does not know.
 *  3. Options by number, with bounds. Rule options are set one at a time with a typed setter
 *     (qv_config_set_int / qv_config_set_str); the option's number says its type
 *     (QV_OPTTYPE_INT, QV_OPTTYPE_STR). qv_option_bounds tells an integer option's range; a
 *     value outside it is refused (QV_ERR_RANGE), never clamped or misread. An option this
 *     build does not know is refused with QV_ERR_UNSUPPORTED.
 *  4. Opaque handles: qv_context (one independent user of the library; several may live in
 *     one process and never see each other's rules), qv_rule (a forwarding rule),
 *     qv_config (the options of a rule being made), qv_status (a snapshot of counters),
 *     qv_gateway (one UPnP gateway driven by hand), qv_diagnosis (a report on the router).
 *  5. Every failure is a negative qv_error code, and qv_strerror gives its text. Functions
 *     return 0 (QV_OK) or a code; nothing is thrown, nothing is printed, no message box is
 *     shown, and the process is never ended by the library.
 *  6. No call waits on the network. Adding a rule binds its socket at once (its errors come
 *     back from the call); a destination given as a name is looked up on a thread of the
 *     library and the rule's outcome comes as an event. Opening on the router, removing a
 *     rule and every router exchange run in the background and report events. The one call
 *     that may wait is qv_context_free (bounded: a few seconds at most, while the router
 *     removes its mappings); qv_rule_remove waits only for an event loop of the library to
 *     close the port. The exceptions are named so: the gateway-by-hand calls (qv_gateway_*)
 *     and qv_diagnose exist to ask and wait for the answer, and each of their waits is bounded.
 *  7. Events are delivered either to a callback (on a thread of the library, one event at a
 *     time, in order) or pulled by the host: qv_event_fd is readable while events wait, and
 *     qv_next_event takes them; a host with its own event loop needs no thread of ours.
 *     Callbacks run with no lock of the library held and may call any function of this
 *     interface, qv_rule_remove and qv_context_free of their own context included.
 *  8. Threads: every function may be called from any thread. A handle is valid from the call
 *     that made it until the call that frees it (qv_rule: until its QV_EVENT_RULE_REMOVED
 *     was delivered).
 *  9. Resources are bounded: the event queue holds at most QV_EVENT_QUEUE_LIMIT events; past
 *     that, events are dropped and counted, and the next event delivered is
 *     QV_EVENT_DROPPED with the count.
 * 10. Router mappings are leased (renewed while the rule lives) and removed when the rule or
 *     the context goes, so a crash leaves nothing on the router past the lease.
 *
 * Environment: QUORV_TRACE and QUORV_DUMP as for libquorv (see quorv.h).
 */
#ifndef QUORV_HOST_H_
#define QUORV_HOST_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h> /* memset, for QV_INIT */

#if defined(_WIN32)
#if defined(QUORV_HOST_BUILD)
#define QV_API __declspec(dllexport)
#else
#define QV_API __declspec(dllimport)
#endif
#else
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions ------------------------------------------------------------------------ */

#define QV_VERSION_MAJOR 1
#define QV_VERSION_MINOR 0
#define QV_VERSION_PATCH 0
/* 10000 * major + 100 * minor + patch, as compiled against. */
#define QV_VERSION (QV_VERSION_MAJOR * 10000 + QV_VERSION_MINOR * 100 + QV_VERSION_PATCH)

/* The version of the library loaded at run time, as QV_VERSION counts it. */
QV_API int qv_version(void);
/* The same as text: "1.0.0". */
QV_API const char* qv_version_string(void);

/* ---- errors -------------------------------------------------------------------------- */

typedef enum qv_error {
  QV_OK = 0,
  QV_ERR_INVALID = -1,       /* a missing or malformed argument */
  QV_ERR_RANGE = -2,         /* a number outside its option's bounds */
  QV_ERR_UNSUPPORTED = -3,   /* an option or value this build or platform does not have */
  QV_ERR_NO_MEMORY = -4,
  QV_ERR_ADDRESS_IN_USE = -5,   /* another socket holds the listen address and port */
  QV_ERR_PERMISSION = -6,       /* e.g. a port below 1024 without the privilege */
  QV_ERR_BAD_ADDRESS = -7,      /* a listen address that is not one of this machine's */
  QV_ERR_UNKNOWN_NAME = -8,     /* the destination name did not resolve (in an event) */
  QV_ERR_STATE = -9,            /* the handle is being removed, or the context is closing */
  QV_ERR_SYSTEM = -10,          /* the system refused something else (sockets, threads) */
  QV_ERR_AGAIN = -11,           /* nothing to take now (qv_next_event) */
  QV_ERR_NO_ROUTER = -12,       /* no router answered (router calls) */
  QV_ERR_REFUSED = -13,         /* the gateway refused or failed a request (qv_gateway_text says how) */
  QV_ERR_UNSAFE_DEVICE = -14,   /* a device's control URL is not on its own host */
  QV_ERR_NO_PINHOLES = -15,     /* the gateway opens no IPv6 pinholes */
  QV_ERR_NO_IPV6_ROUTE = -16,   /* this machine has no IPv6 default route */
  QV_ERR_NO_GLOBAL_IPV6 = -17   /* this machine has no global IPv6 address */
} qv_error;

/* A short English text for a code ("address in use"); never NULL. */
QV_API const char* qv_strerror(int code);

/* ---- contexts ------------------------------------------------------------------------ */

typedef struct qv_context qv_context;
typedef struct qv_rule qv_rule;
typedef struct qv_event qv_event;

/* Called for each event, on a thread of the library, with no lock of the library held. The
 * event and every text in it are valid until the callback returns. */
typedef void (*qv_event_callback)(qv_context* context, const qv_event* event, void* user_data);

typedef struct qv_context_config {
  size_t size;                  /* sizeof(qv_context_config) */
  qv_event_callback callback;   /* NULL: the host pulls events (qv_event_fd, qv_next_event) */
  void* user_data;              /* passed to the callback */
  int session_events;           /* 1: deliver QV_EVENT_SESSION_ENDED (off: a busy rule's sessions
                                   cost no event) */
} qv_context_config;

/* Makes a context; config may be NULL (events are pulled). The socket layer is started on
 * the first call (Windows: Winsock 2.2). */
QV_API int qv_context_new(const qv_context_config* config, qv_context** out);

/* Removes every rule of the context at once (sessions are cut), removes every router mapping
 * it made, and frees it. Waits for that, a few seconds at most. May be called from the
 * context's own callback: then the context is freed once the callback returns, and no
 * further event is delivered. */
QV_API void qv_context_free(qv_context* context);

/* ---- rule options -------------------------------------------------------------------- */

#define QV_OPTTYPE_INT 0
#define QV_OPTTYPE_STR 10000

typedef enum qv_option {
  /* integers */
  QV_OPT_LISTEN_PORT = QV_OPTTYPE_INT + 1,     /* 1-65535, required */
  QV_OPT_DEST_PORT = QV_OPTTYPE_INT + 2,       /* 1-65535, required */
  QV_OPT_V6ONLY = QV_OPTTYPE_INT + 3,          /* 0/1: an IPv6 listen address takes no IPv4 */
  QV_OPT_FAMILY = QV_OPTTYPE_INT + 4,          /* 0, 4 or 6: destination addresses kept */
  QV_OPT_MAX_SESSIONS = QV_OPTTYPE_INT + 5,    /* 0 = no limit beyond the descriptors */
  QV_OPT_MAX_PER_CLIENT = QV_OPTTYPE_INT + 6,  /* sessions at once per client address */
  QV_OPT_RATE_PER_CLIENT = QV_OPTTYPE_INT + 7, /* new sessions per second per client address */
  QV_OPT_CONNECT_TIMEOUT_MS = QV_OPTTYPE_INT + 8, /* TCP; 0 = the system's */
  QV_OPT_IDLE_TIMEOUT_MS = QV_OPTTYPE_INT + 9,    /* TCP; 0 = none */
  QV_OPT_UDP_TIMEOUT_MS = QV_OPTTYPE_INT + 10,    /* UDP; 0 = 300 s */
  QV_OPT_UDP_MAX_SESSIONS = QV_OPTTYPE_INT + 11,  /* UDP; past it the least recently used ends */
  /* texts (copied; NULL or "" resets to the default) */
  QV_OPT_PROTOCOL = QV_OPTTYPE_STR + 1,        /* "tcp" or "udp", required */
  QV_OPT_LISTEN_ADDRESS = QV_OPTTYPE_STR + 2,  /* IPv4 or IPv6 text; default: every IPv4 address */
  QV_OPT_DESTINATION = QV_OPTTYPE_STR + 3,     /* address or host name, required */
  QV_OPT_ALLOW = QV_OPTTYPE_STR + 4,           /* appends an allow entry: address, CIDR block or "all" */
  QV_OPT_DENY = QV_OPTTYPE_STR + 5,            /* appends a deny entry; the first entry that holds a client decides */
  QV_OPT_LOG = QV_OPTTYPE_STR + 6,             /* connection log: a file path, "-" (stderr) or "syslog" */
  QV_OPT_LOG_FORMAT = QV_OPTTYPE_STR + 7,      /* "text" (default) or "json" */
  QV_OPT_NAME = QV_OPTTYPE_STR + 8,            /* the rule's name in the trace */
  QV_OPT_DEST_ADDRESS = QV_OPTTYPE_STR + 9     /* appends an address to try, in order; when any is
                                                  given, DESTINATION only names the rule and is
                                                  not looked up (a host that resolved it itself) */
} qv_option;

typedef struct qv_config qv_config;

QV_API int qv_config_new(qv_config** out);
QV_API void qv_config_free(qv_config* config);
QV_API int qv_config_set_int(qv_config* config, qv_option option, int64_t value);
QV_API int qv_config_set_str(qv_config* config, qv_option option, const char* value);
/* The range an integer option takes; QV_ERR_UNSUPPORTED for an unknown or text option. */
QV_API int qv_option_bounds(qv_option option, int64_t* min, int64_t* max);

/* ---- rules --------------------------------------------------------------------------- */

/* Adds a rule made from config (which the caller still owns and may reuse). With a
 * destination address, the rule's socket is bound before the call returns and its errors
 * come back here (QV_ERR_ADDRESS_IN_USE, QV_ERR_PERMISSION, QV_ERR_BAD_ADDRESS, ...); on
 * success QV_EVENT_RULE_LISTENING follows. With a host name, the call returns QV_OK and the
 * name is looked up in the background: QV_EVENT_RULE_LISTENING or QV_EVENT_RULE_FAILED (with
 * the code, e.g. QV_ERR_UNKNOWN_NAME) follows, and a failed rule is then removed
 * (QV_EVENT_RULE_REMOVED). user_data comes back in the rule's events. */
QV_API int qv_rule_add(qv_context* context, const qv_config* config, void* user_data, qv_rule** out);

/* Removes a rule: its port is closed before the call returns (a host may open it again at
 * once; this waits for the rule's event loop to take the request, never for the network); its sessions go on for up to grace_ms
 * (0: cut now) and are then ended; QV_EVENT_RULE_REMOVED follows when nothing of the rule is
 * left, after which the handle is gone. Its router mapping, if any, is removed. A second
 * call returns QV_ERR_STATE. */
QV_API int qv_rule_remove(qv_rule* rule, int grace_ms);

/* Changes options that need no new socket, for every client that comes after the call
 * returns (sessions already admitted stay; a new UDP timeout holds for running UDP sessions
 * too): QV_OPT_ALLOW and
 * QV_OPT_DENY (the config's entries replace the rule's list; setting either to "" gives an
 * empty list: everyone), QV_OPT_MAX_SESSIONS, QV_OPT_UDP_MAX_SESSIONS, QV_OPT_UDP_TIMEOUT_MS.
 * Give a config with only those set; any other option set: QV_ERR_UNSUPPORTED, and nothing
 * changes (the rule is removed and added anew for those). QV_ERR_STATE for a rule not
 * listening (being looked up, or removed). */
QV_API int qv_rule_update(qv_rule* rule, const qv_config* config);

QV_API void* qv_rule_user_data(const qv_rule* rule);

/* ---- connection logs ----------------------------------------------------------------- */

/* Opens a connection log for the context's rules that name it (QV_OPT_LOG with the same
 * where and format), so that a host learns before any rule starts whether it can be opened:
 * where is "-" (standard error), "syslog" or a file (appended to, created owner-only).
 * format "text" or "json" (NULL: text). On failure the reason goes to error (error_size
 * bytes, always terminated; error may be NULL). A rule that names a log not opened here
 * opens it itself. */
QV_API int qv_context_open_log(qv_context* context, const char* where, const char* format, char* error,
                               size_t error_size);
/* Opens every log file of the context's rules again (after log rotation moved them). */
QV_API int qv_context_reopen_logs(qv_context* context);
/* Lines the context's logs dropped because their writer could not keep up. */
QV_API uint64_t qv_context_log_dropped(qv_context* context);

/* ---- router -------------------------------------------------------------------------- */

typedef enum qv_router_protocol {
  QV_ROUTER_NONE = 0,
  QV_ROUTER_PCP = 1,
  QV_ROUTER_NATPMP = 2,
  QV_ROUTER_UPNP = 3
} qv_router_protocol;

typedef struct qv_router_config {
  size_t size;              /* sizeof(qv_router_config) */
  int protocols[4];         /* asked in this order, 0-terminated; all zero: PCP, NAT-PMP, UPnP */
  uint32_t lease_seconds;   /* 0: the default (3600) */
  uint32_t check_seconds;   /* how often the router is asked whether it kept the mappings; 0: 30 */
  const char* gateway;      /* NULL: the default route's next hop */
} qv_router_config;

/* Sets how the context's rules are opened on the router; before the first qv_rule_open.
 * config NULL: the defaults. */
QV_API int qv_router_configure(qv_context* context, const qv_router_config* config);

/* Asks the router to forward the rule's port (suggested_external_port 0: the same number).
 * Returns at once; QV_EVENT_ROUTER events follow: PENDING, MAPPED, then REACHABLE or
 * NOT_REACHABLE with a reason; LOST and RESTORED around a router restart; REMOVED. A rule
 * listening on IPv6 gets a pinhole (and "::" the IPv4 mapping as well). */
QV_API int qv_rule_open(qv_rule* rule, int suggested_external_port);
/* Removes the rule's mapping (QV_EVENT_ROUTER with QV_ROUTER_REMOVED follows). */
QV_API int qv_rule_close(qv_rule* rule);

typedef enum qv_router_state {
  QV_ROUTER_PENDING = 1,
  QV_ROUTER_MAPPED = 2,
  QV_ROUTER_REACHABLE = 3,
  QV_ROUTER_NOT_REACHABLE = 4,
  QV_ROUTER_LOST = 5,
  QV_ROUTER_RESTORED = 6,
  QV_ROUTER_REMOVED = 7
} qv_router_state;

typedef enum qv_router_reason {
  QV_REASON_NONE = 0,
  QV_REASON_NO_ROUTER = 1,         /* nothing answered */
  QV_REASON_REFUSED = 2,           /* the router said no (router_code, router_text) */
  QV_REASON_CONFLICT = 3,          /* the port is mapped to someone else */
  QV_REASON_PRIVATE_ADDRESS = 4,   /* the router's own external address is private */
  QV_REASON_CARRIER_GRADE_NAT = 5, /* ... is in 100.64.0.0/10: a provider's NAT in front */
  QV_REASON_ADDRESS_MISMATCH = 6,  /* a NAT between this machine and the router */
  QV_REASON_NOT_FORWARDABLE = 7,   /* the rule listens where the router cannot forward to */
  QV_REASON_NO_GLOBAL_IPV6 = 8,
  QV_REASON_NO_IPV6_ROUTE = 9,
  QV_REASON_NO_PINHOLES = 10,      /* the router offers no IPv6 pinholes */
  QV_REASON_OTHER = 11
} qv_router_reason;

/* ---- events -------------------------------------------------------------------------- */

typedef enum qv_event_type {
  QV_EVENT_RULE_LISTENING = 1,  /* the rule takes clients */
  QV_EVENT_RULE_FAILED = 2,     /* the rule could not start (error); RULE_REMOVED follows */
  QV_EVENT_RULE_REMOVED = 3,    /* nothing of the rule is left; its handle is gone after this */
  QV_EVENT_SESSION_ENDED = 4,   /* a session ended, or a client was turned away */
  QV_EVENT_ROUTER = 5,          /* the rule's router state changed */
  QV_EVENT_DROPPED = 6          /* `dropped` events were lost to a full queue */
} qv_event_type;

/* How a session ended (QV_EVENT_SESSION_ENDED), with end_word the connection log's word. */
typedef enum qv_session_end {
  QV_END_CLIENT_CLOSED = 1,
  QV_END_DESTINATION_CLOSED = 2,
  QV_END_CONNECT_FAILED = 3,
  QV_END_CONNECT_TIMEOUT = 4,
  QV_END_DENIED = 5,
  QV_END_LIMIT = 6,
  QV_END_IDLE_TIMEOUT = 7,
  QV_END_RESET = 8,
  QV_END_STOPPED = 9,
  QV_END_SEND_STALL = 10,
  QV_END_NO_MEMORY = 11
} qv_session_end;

/* One event. Texts are never NULL (empty when they do not apply) and valid until the
 * callback returns or the next qv_next_event call. Members apply as their comments say. */
struct qv_event {
  size_t size;           /* sizeof(qv_event) as the caller gave it (qv_next_event) */
  int type;              /* qv_event_type */
  qv_rule* rule;         /* the rule it is about (NULL for DROPPED) */
  void* rule_user_data;  /* as given to qv_rule_add */
  int error;             /* RULE_FAILED: a qv_error */
  /* SESSION_ENDED */
  const char* protocol;         /* "tcp" or "udp" */
  const char* client_address;   /* IPv4 or IPv6 text, no brackets */
  int client_port;
  const char* listen_address;
  int listen_port;
  const char* dest_address;
  int dest_port;
  uint64_t bytes_to_dest;
  uint64_t bytes_to_client;
  uint64_t datagrams_to_dest;
  uint64_t datagrams_to_client;
  int64_t duration_ms;
  int end;                      /* qv_session_end */
  const char* end_word;         /* "client-closed", ... */
  /* ROUTER */
  int router_state;             /* qv_router_state */
  int router_protocol;          /* qv_router_protocol that made the mapping */
  int router_reason;            /* qv_router_reason */
  int ipv6;                     /* 1: an IPv6 pinhole */
  const char* external_address; /* as granted */
  int external_port;            /* as granted (may differ from the one asked for) */
  int64_t lease_end;            /* unix seconds; 0: no end */
  int router_code;              /* the router's own result code when it refused */
  const char* router_text;      /* its name ("NO_RESOURCES") */
  const char* detail;           /* the router's answer as its client read it ("PCP NO_RESOURCES") */
  const char* router_address;   /* the router asked; "" when none was found */
  int unfiltered;               /* IPv6: the router's firewall lets everything in: no pinhole needed */
  const char* earlier;          /* what the protocols asked before the deciding one said,
                                   ", " between them ("PCP NOT_AUTHORIZED"); "" when none */
  /* DROPPED */
  uint64_t dropped;
};

#define QV_EVENT_QUEUE_LIMIT 65536

/* Pull mode: a descriptor (a socket on Windows) that is readable while events wait. Owned
 * by the context; wait on it, never read or close it. -1 in callback mode. */
QV_API intptr_t qv_event_fd(qv_context* context);
/* Takes the next event into *out (set out->size first): QV_OK, or QV_ERR_AGAIN when none
 * waits. A taken QV_EVENT_RULE_REMOVED frees its rule's handle at the next call. */
QV_API int qv_next_event(qv_context* context, qv_event* out);

/* ---- status -------------------------------------------------------------------------- */

typedef struct qv_rule_status {
  size_t size;               /* sizeof(qv_rule_status) */
  qv_rule* rule;
  void* rule_user_data;
  int running;               /* 1 while it listens or winds down */
  uint64_t active;           /* sessions now */
  uint64_t sessions;         /* sessions started */
  uint64_t bytes_to_dest;
  uint64_t bytes_to_client;
  uint64_t datagrams_to_dest;
  uint64_t datagrams_to_client;
  uint64_t denied;           /* turned away by allow/deny */
  uint64_t limited;          /* turned away or ended by a limit */
  uint64_t connect_failures; /* TCP: the destination could not be reached */
  uint64_t unlisted;         /* active sessions left out of the snapshot's list */
} qv_rule_status;

typedef struct qv_session_status {
  size_t size;               /* sizeof(qv_session_status) */
  const char* client_address;
  int client_port;
  double age_seconds;
  uint64_t bytes_to_dest;
  uint64_t bytes_to_client;
  uint64_t datagrams_to_dest;
  uint64_t datagrams_to_client;
} qv_session_status;

typedef struct qv_status qv_status;

/* A snapshot of every rule of the context (in the order they were added) and, with
 * max_sessions > 0, up to that many live sessions of each. The host owns it. */
QV_API int qv_status_take(qv_context* context, size_t max_sessions, qv_status** out);
QV_API size_t qv_status_rules(const qv_status* status);
/* Copies rule i's figures into *out (set out->size first). */
QV_API int qv_status_rule(const qv_status* status, size_t i, qv_rule_status* out);
QV_API size_t qv_status_sessions(const qv_status* status, size_t rule_index);
/* Copies session j of rule i into *out; its text lives as long as the snapshot. */
QV_API int qv_status_session(const qv_status* status, size_t rule_index, size_t j, qv_session_status* out);
QV_API void qv_status_free(qv_status* status);

/* ---- the gateway by hand ------------------------------------------------------------- */

/* A UPnP Internet gateway driven one request at a time, for a tool or a host that manages
 * mappings itself rather than through rules (qv_rule_open). Unlike the rest of this
 * interface these calls WAIT for the gateway on the caller's thread: each is bounded (a
 * search takes up to `attempts` waits of about a second, an action a few seconds at most)
 * and opens no thread. A qv_gateway is used by one thread at a time; separate handles are
 * independent. Texts returned by a call (through qv_gateway_text or in a struct filled by
 * it) belong to the handle and stay valid until the next call on it or qv_gateway_free. The
 * gateway's texts are passed on as it sent them: a host shows them with care (they may hold
 * control bytes). */

typedef struct qv_gateway qv_gateway;

typedef struct qv_gateway_config {
  size_t size;              /* sizeof(qv_gateway_config) */
  int attempts;             /* SSDP answer waits (about 1 s each) and connection attempts,
                               0-1000, taken as given: 0 connects nowhere; 3 is the usual */
  const char* url;          /* a device description URL to use instead of searching; NULL: search,
                               preferring the default route's gateway */
} qv_gateway_config;

/* Makes a handle; no traffic yet. */
QV_API int qv_gateway_new(const qv_gateway_config* config, qv_gateway** out);
QV_API void qv_gateway_free(qv_gateway* gateway);

/* Finds the gateway (a search, or the description at config->url) and reads its
 * description. QV_ERR_NO_ROUTER: none found or its description unusable (QV_GATEWAY_ERROR
 * says why); QV_ERR_UNSAFE_DEVICE: the device at config->url names a control URL off its own
 * host (QV_GATEWAY_ERROR says how; loopback passes only for a device on loopback). Every
 * call below needs a successful qv_gateway_find first (else QV_ERR_STATE). */
QV_API int qv_gateway_find(qv_gateway* gateway);

typedef enum qv_gateway_text_id {
  QV_GATEWAY_ERROR = 1,            /* the client's message on the latest failure, one line */
  QV_GATEWAY_FAULT = 2,            /* the gateway's UPnP error of the latest refusal ("718
                                      ConflictInMappingEntry"); "" when it sent none */
  QV_GATEWAY_DESCRIPTION_URL = 3,  /* after qv_gateway_find */
  QV_GATEWAY_SERVICE_TYPE = 4,
  QV_GATEWAY_CONTROL_URL = 5,
  QV_GATEWAY_FIREWALL_URL = 6      /* the IPv6 firewall service's control URL; "" when none */
} qv_gateway_text_id;

/* One of the texts above; never NULL ("" for an unknown id or a NULL handle). */
QV_API const char* qv_gateway_text(const qv_gateway* gateway, int which);

/* One port mapping. Ports 1-65535; protocol "tcp" or "udp" in either case. */
typedef struct qv_gateway_mapping {
  size_t size;               /* sizeof(qv_gateway_mapping) */
  const char* protocol;
  int external_port;
  const char* internal_client;  /* an IPv4 address on the gateway's network */
  int internal_port;
  const char* description;      /* NULL: "" */
  uint32_t lease_seconds;       /* 0: no end; QV_GATEWAY_DEFAULT_LEASE is what gateways that
                                   refuse "no end" still take */
} qv_gateway_mapping;

#define QV_GATEWAY_DEFAULT_LEASE 63072000u
#define QV_GATEWAY_MAX_PINHOLE_LEASE 86400u

/* Adds (or, for the same client, renews) a mapping: QV_ERR_REFUSED with the texts set. */
QV_API int qv_gateway_add(qv_gateway* gateway, const qv_gateway_mapping* mapping);
QV_API int qv_gateway_delete(qv_gateway* gateway, int external_port, const char* protocol);
/* The gateway's mapping of one external port and protocol into *out (set out->size first;
 * internal_client and internal_port are filled): QV_ERR_REFUSED when it holds none
 * (QV_GATEWAY_FAULT "714 NoSuchEntryInArray") or cannot say. */
QV_API int qv_gateway_get(qv_gateway* gateway, int external_port, const char* protocol, qv_gateway_mapping* out);

/* One entry of a listing, as the gateway wrote it (no text is checked or converted). */
typedef struct qv_gateway_entry {
  size_t size;               /* sizeof(qv_gateway_entry) */
  const char* protocol;
  const char* external_port;
  const char* internal_client;
  const char* internal_port;
  const char* description;
} qv_gateway_entry;

/* Lists every mapping, asking for entry 0, 1, ... until the gateway refuses an index;
 * *count gets the number of entries read. A listing cut short (no answer, a broken answer,
 * more than 65536 entries) gives QV_ERR_REFUSED and keeps the entries read so far. */
QV_API int qv_gateway_list(qv_gateway* gateway, size_t* count);
/* Entry i of the latest listing into *out (set out->size first). */
QV_API int qv_gateway_entry_at(const qv_gateway* gateway, size_t i, qv_gateway_entry* out);

/* The gateway's external IPv4 address (*address owned by the handle); an empty one is
 * QV_ERR_REFUSED. */
QV_API int qv_gateway_external_address(qv_gateway* gateway, const char** address);

/* Opens an IPv6 pinhole from any remote host and port to `port` of this machine's global
 * address (the gateway takes such requests only from the address itself), for lease_seconds
 * (1..QV_GATEWAY_MAX_PINHOLE_LEASE). *id gets the gateway's number for it, *address the
 * address it leads to (owned by the handle). QV_ERR_NO_PINHOLES, QV_ERR_NO_IPV6_ROUTE,
 * QV_ERR_NO_GLOBAL_IPV6 before anything is sent; QV_ERR_REFUSED from the gateway. */
QV_API int qv_gateway_pinhole_add(qv_gateway* gateway, const char* protocol, int port, uint32_t lease_seconds,
                                  int* id, const char** address);
/* Closes pinhole id (0-65535); the same preconditions and codes. */
QV_API int qv_gateway_pinhole_delete(qv_gateway* gateway, int id);

/* ---- diagnosis ----------------------------------------------------------------------- */

/* What the router says when asked everything at once: the default gateway, its PCP and
 * NAT-PMP answers, every UPnP device that answered a search and why any was passed over, and
 * with a port, one mapping made through the same path as qv_rule_open (for nothing that
 * listens: the answer is the point) and removed again. Like the gateway calls, qv_diagnose
 * WAITS: the questions go out at once, side by side, and the call returns when all are
 * answered or have run out of time (a few seconds; with a mapping, its verdict and removal
 * too). The report is the caller's, read through the accessors below; its texts live as long
 * as the report. */

typedef struct qv_diagnosis qv_diagnosis;

typedef struct qv_diagnosis_config {
  size_t size;              /* sizeof(qv_diagnosis_config) */
  int attempts;             /* UPnP search waits and connection attempts, 0-1000, as for
                               qv_gateway_config */
  const char* gateway;      /* NULL: the default route's next hop */
  int port;                 /* 1-65535: make and remove one mapping of it; 0: none */
  const char* protocol;     /* of the mapping: "tcp" (NULL) or "udp" */
  int protocols[4];         /* for the mapping, as qv_router_config; all zero: PCP, NAT-PMP, UPnP */
  uint32_t lease_seconds;   /* of the mapping; 0: 120 (a stray one goes away by itself) */
} qv_diagnosis_config;

QV_API int qv_diagnose(const qv_diagnosis_config* config, qv_diagnosis** out);
QV_API void qv_diagnosis_free(qv_diagnosis* diagnosis);

/* The router asked over PCP and NAT-PMP; "" when there was no default route. */
QV_API const char* qv_diagnosis_gateway(const qv_diagnosis* diagnosis);

/* The answer of one protocol to a plain question (PCP's announcement, NAT-PMP's address
 * request). */
typedef struct qv_diagnosis_probe {
  size_t size;               /* sizeof(qv_diagnosis_probe) */
  int answered;              /* something came back in this protocol */
  int ok;                    /* the router speaks it */
  uint32_t epoch;            /* when ok */
  const char* external_address;  /* NAT-PMP's answer; "" when none */
  const char* error;         /* why not ok (or, NAT-PMP, why no address); "" otherwise */
} qv_diagnosis_probe;

/* protocol QV_ROUTER_PCP or QV_ROUTER_NATPMP. */
QV_API int qv_diagnosis_probe_of(const qv_diagnosis* diagnosis, int protocol, qv_diagnosis_probe* out);

typedef struct qv_diagnosis_upnp {
  size_t size;               /* sizeof(qv_diagnosis_upnp) */
  int found;                 /* a usable gateway was found */
  const char* chosen;        /* its description URL */
  const char* service_type;
  const char* control_url;
  const char* external_address;  /* as the gateway reports it; "" when it did not */
  const char* firewall_control_url;  /* IPv6 pinholes; "" when it offers none */
  const char* error;         /* why none was found */
  size_t devices;            /* description URLs that answered the search */
  size_t passed_over;        /* answers and devices not used */
} qv_diagnosis_upnp;

QV_API int qv_diagnosis_upnp_of(const qv_diagnosis* diagnosis, qv_diagnosis_upnp* out);

typedef struct qv_diagnosis_device {
  size_t size;               /* sizeof(qv_diagnosis_device) */
  const char* url;           /* its description URL, in the order the answers came */
  const char* host;          /* the URL's host; "" when it has none that can be read */
} qv_diagnosis_device;

QV_API int qv_diagnosis_device_at(const qv_diagnosis* diagnosis, size_t i, qv_diagnosis_device* out);

typedef struct qv_diagnosis_refusal {
  size_t size;               /* sizeof(qv_diagnosis_refusal) */
  const char* from;          /* the address that answered */
  const char* url;           /* "" when its answer had none that could be read */
  const char* why;
} qv_diagnosis_refusal;

QV_API int qv_diagnosis_refusal_at(const qv_diagnosis* diagnosis, size_t i, qv_diagnosis_refusal* out);

/* The mapping's verdict as the QV_EVENT_ROUTER event (QV_ROUTER_REACHABLE or
 * QV_ROUTER_NOT_REACHABLE) a rule would have had; rule NULL. QV_ERR_STATE without a port;
 * QV_ERR_NO_ROUTER when no verdict came in time. */
QV_API int qv_diagnosis_mapping(const qv_diagnosis* diagnosis, qv_event* out);

/* Sets size in a versioned struct: qv_event e; QV_INIT(e); */
#define QV_INIT(s) (memset(&(s), 0, sizeof(s)), (s).size = sizeof(s))

#ifdef __cplusplus
}
#endif

#endif /* QUORV_HOST_H_ */
