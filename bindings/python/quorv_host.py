"""quorv_host: port forwarding from Python, over libquorv-host through ctypes.

    import quorv_host
    with quorv_host.Context() as ctx:
        rule = ctx.add_rule("tcp", 8080, "127.0.0.1", 80, listen_address="127.0.0.1")
        for event in ctx.events(timeout=1.0):
            print(event)

Events are pulled: Context.fileno() is readable while events wait, so a selector or an
asyncio loop can watch it (loop.add_reader(ctx.fileno(), ...)). Errors raise QuorvError with
the library's code and text. The library is found as QUORV_HOST_LIBRARY, else by its soname.
"""

import ctypes
import os
import select

_lib = ctypes.CDLL(os.environ.get("QUORV_HOST_LIBRARY") or "libquorv-host.so.1")

# Option numbers (quorv_host.h): integers from 1, texts from 10001.
_INT_OPTIONS = {
    "listen_port": 1, "dest_port": 2, "v6only": 3, "family": 4, "max_sessions": 5,
    "max_per_client": 6, "rate_per_client": 7, "connect_timeout_ms": 8, "idle_timeout_ms": 9,
    "udp_timeout_ms": 10, "udp_max_sessions": 11,
}
_STR_OPTIONS = {
    "protocol": 10001, "listen_address": 10002, "destination": 10003, "allow": 10004,
    "deny": 10005, "log": 10006, "log_format": 10007, "name": 10008, "dest_address": 10009,
}

EVENT_NAMES = {1: "listening", 2: "failed", 3: "removed", 4: "session_ended", 5: "router", 6: "dropped"}
ERR_AGAIN = -11


class _Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t), ("type", ctypes.c_int), ("rule", ctypes.c_void_p),
        ("rule_user_data", ctypes.c_void_p), ("error", ctypes.c_int),
        ("protocol", ctypes.c_char_p), ("client_address", ctypes.c_char_p), ("client_port", ctypes.c_int),
        ("listen_address", ctypes.c_char_p), ("listen_port", ctypes.c_int),
        ("dest_address", ctypes.c_char_p), ("dest_port", ctypes.c_int),
        ("bytes_to_dest", ctypes.c_uint64), ("bytes_to_client", ctypes.c_uint64),
        ("datagrams_to_dest", ctypes.c_uint64), ("datagrams_to_client", ctypes.c_uint64),
        ("duration_ms", ctypes.c_int64), ("end", ctypes.c_int), ("end_word", ctypes.c_char_p),
        ("router_state", ctypes.c_int), ("router_protocol", ctypes.c_int), ("router_reason", ctypes.c_int),
        ("ipv6", ctypes.c_int), ("external_address", ctypes.c_char_p), ("external_port", ctypes.c_int),
        ("lease_end", ctypes.c_int64), ("router_code", ctypes.c_int), ("router_text", ctypes.c_char_p),
        ("detail", ctypes.c_char_p), ("dropped", ctypes.c_uint64),
    ]


class _RuleStatus(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("rule", ctypes.c_void_p), ("rule_user_data", ctypes.c_void_p),
                ("running", ctypes.c_int)] + [(name, ctypes.c_uint64) for name in (
                    "active", "sessions", "bytes_to_dest", "bytes_to_client", "datagrams_to_dest",
                    "datagrams_to_client", "denied", "limited", "connect_failures", "unlisted")]


_P = ctypes.c_void_p
_lib.qv_strerror.restype = ctypes.c_char_p
_lib.qv_strerror.argtypes = [ctypes.c_int]
_lib.qv_version_string.restype = ctypes.c_char_p
_lib.qv_context_new.argtypes = [_P, ctypes.POINTER(_P)]
_lib.qv_context_free.argtypes = [_P]
_lib.qv_config_new.argtypes = [ctypes.POINTER(_P)]
_lib.qv_config_free.argtypes = [_P]
_lib.qv_config_set_int.argtypes = [_P, ctypes.c_int, ctypes.c_int64]
_lib.qv_config_set_str.argtypes = [_P, ctypes.c_int, ctypes.c_char_p]
_lib.qv_rule_add.argtypes = [_P, _P, _P, ctypes.POINTER(_P)]
_lib.qv_rule_remove.argtypes = [_P, ctypes.c_int]
_lib.qv_rule_update.argtypes = [_P, _P]
_lib.qv_event_fd.argtypes = [_P]
_lib.qv_event_fd.restype = ctypes.c_ssize_t
_lib.qv_next_event.argtypes = [_P, ctypes.POINTER(_Event)]
_lib.qv_status_take.argtypes = [_P, ctypes.c_size_t, ctypes.POINTER(_P)]
_lib.qv_status_rules.argtypes = [_P]
_lib.qv_status_rules.restype = ctypes.c_size_t
_lib.qv_status_rule.argtypes = [_P, ctypes.c_size_t, ctypes.POINTER(_RuleStatus)]
_lib.qv_status_free.argtypes = [_P]


class QuorvError(Exception):
    def __init__(self, code):
        super().__init__(f"{_lib.qv_strerror(code).decode()} ({code})")
        self.code = code


def _check(code):
    if code != 0:
        raise QuorvError(code)


def version():
    return _lib.qv_version_string().decode()


def _text(p):
    return p.decode(errors="replace") if p else ""


def _configure(config, settings):
    for name, value in settings.items():
        values = value if isinstance(value, (list, tuple)) else [value]
        for v in values:
            if name in _INT_OPTIONS:
                _check(_lib.qv_config_set_int(config, _INT_OPTIONS[name], int(v)))
            elif name in _STR_OPTIONS:
                _check(_lib.qv_config_set_str(config, _STR_OPTIONS[name], str(v).encode()))
            else:
                raise TypeError(f"unknown option {name}")


class Rule:
    def __init__(self, handle):
        self.handle = handle

    def remove(self, grace_ms=0):
        _check(_lib.qv_rule_remove(self.handle, grace_ms))

    def update(self, **options):
        """Changes allow/deny, max_sessions, udp_max_sessions or udp_timeout_ms for the next clients."""
        config = _P()
        _check(_lib.qv_config_new(ctypes.byref(config)))
        try:
            _configure(config, options)
            _check(_lib.qv_rule_update(self.handle, config))
        finally:
            _lib.qv_config_free(config)


class Context:
    def __init__(self):
        handle = _P()
        _check(_lib.qv_context_new(None, ctypes.byref(handle)))
        self.handle = handle
        self.rules = {}

    def close(self):
        if self.handle:
            _lib.qv_context_free(self.handle)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def fileno(self):
        return _lib.qv_event_fd(self.handle)

    def add_rule(self, protocol, listen_port, destination, dest_port, **options):
        config = _P()
        _check(_lib.qv_config_new(ctypes.byref(config)))
        try:
            settings = dict(protocol=protocol, listen_port=listen_port, destination=destination, dest_port=dest_port)
            settings.update(options)
            _configure(config, settings)
            handle = _P()
            _check(_lib.qv_rule_add(self.handle, config, None, ctypes.byref(handle)))
        finally:
            _lib.qv_config_free(config)
        rule = Rule(handle)
        self.rules[handle.value] = rule
        return rule

    def next_event(self):
        """The next event as a dict, or None when none waits."""
        e = _Event()
        e.size = ctypes.sizeof(e)
        rc = _lib.qv_next_event(self.handle, ctypes.byref(e))
        if rc == ERR_AGAIN:
            return None
        _check(rc)
        event = {"type": EVENT_NAMES.get(e.type, e.type), "rule": self.rules.get(e.rule)}
        if e.type == 2:
            event["error"] = QuorvError(e.error)
        elif e.type == 4:
            event.update(client=(_text(e.client_address), e.client_port), end=_text(e.end_word),
                         bytes_to_dest=e.bytes_to_dest, bytes_to_client=e.bytes_to_client)
        elif e.type == 5:
            event.update(state=e.router_state, protocol=e.router_protocol, reason=e.router_reason,
                         external=(_text(e.external_address), e.external_port), detail=_text(e.detail))
        elif e.type == 6:
            event["dropped"] = e.dropped
        if e.type == 3:
            self.rules.pop(e.rule, None)
        return event

    def events(self, timeout=None):
        """Yields events as they come; stops after `timeout` seconds without one."""
        poller = select.poll()
        poller.register(self.fileno(), select.POLLIN)
        while True:
            event = self.next_event()
            if event is not None:
                yield event
                continue
            if not poller.poll(None if timeout is None else int(timeout * 1000)):
                return

    def status(self):
        snapshot = _P()
        _check(_lib.qv_status_take(self.handle, 0, ctypes.byref(snapshot)))
        try:
            out = []
            for i in range(_lib.qv_status_rules(snapshot)):
                s = _RuleStatus()
                s.size = ctypes.sizeof(s)
                _check(_lib.qv_status_rule(snapshot, i, ctypes.byref(s)))
                out.append({name: getattr(s, name) for name, _ in _RuleStatus._fields_[3:]}
                           | {"rule": self.rules.get(s.rule)})
            return out
        finally:
            _lib.qv_status_free(snapshot)
