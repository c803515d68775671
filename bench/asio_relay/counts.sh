#!/usr/bin/env bash
# What a relay does per request, counted rather than timed (so a busy machine moves it little):
# CPU time, context switches, system calls and malloc calls of the relay process per request
# of T2 (wrk keep-alive) and per connection of T3 (wrk, one connection per request).
# usage: bench/asio_relay/counts.sh [-d SECONDS] RELAY...
#   e.g. bench/asio_relay/counts.sh build/bench/bench/asio_relay/asio-relay build/bench/bench/asio_relay/epoll-relay
# Needs root, perf (with uprobes: the malloc count is a probe on libc's malloc, added here and
# left for the next run), nginx and wrk. Runs in a private network namespace of its own: an
# nginx on 127.0.0.1:8081 serving /1k.bin, the relay on :9234. Stops what it starts by PID.
set -euo pipefail
secs=4
while getopts d: o; do
  case $o in
    d) secs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 ]] || { echo "usage: $0 [-d SECONDS] RELAY..." >&2; exit 2; }
relays=()
for r in "$@"; do relays+=("$(realpath "$r")"); done
if [[ ${RELAY_COUNTS_NETNS:-} != 1 ]]; then
  libc=$(ldd "${relays[0]}" | awk '/libc\.so/ { print $3 }')
  perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc' || perf probe -q -x "$libc" malloc
  exec env RELAY_COUNTS_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" -d "$secs" "${relays[@]}"
fi
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/relay_counts.XXXXXX)
nginx_pid=
relay_pid=
perf_pid=
cleanup() {
  [[ -n $perf_pid ]] && kill -INT "$perf_pid" 2>/dev/null && wait "$perf_pid" 2>/dev/null
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server { listen 127.0.0.1:8081 backlog=4096; root $work/www; keepalive_requests 100000000; }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8081/1k.bin && break; sleep 0.1; done

printf '%-14s %-3s %9s %10s %8s %12s %10s\n' relay m requests "cpu us/req" "cs/req" "syscalls/req" "malloc/req"
for m in T2 T3; do
  hdr=()
  [[ $m == T3 ]] && hdr=(-H 'Connection: close')
  for relay in "${relays[@]}"; do
    "$relay" tcp 9234 127.0.0.1 8081 &
    relay_pid=$!
    for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:9234/1k.bin && break; sleep 0.1; done
    perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter,probe_libc:malloc -p "$relay_pid" \
      -o "$work/perf.txt" &
    perf_pid=$!
    sleep 0.2
    n=$(timeout $((secs + 20)) wrk -t2 -c50 -d"${secs}s" "${hdr[@]}" http://127.0.0.1:9234/1k.bin |
      awk '/requests in/ { print $1 }')
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=
    kill "$relay_pid"
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
    awk -F, -v n="$n" -v b="$(basename "$relay")" -v m="$m" '/^[0-9]/ { v[$3] = $1 }
      END { printf "%-14s %-3s %9d %10.2f %8.3f %12.2f %10.2f\n", b, m, n, v["task-clock"] * 1000 / n,
            v["context-switches"] / n, v["raw_syscalls:sys_enter"] / n, v["probe_libc:malloc"] / n }' "$work/perf.txt"
  done
done
