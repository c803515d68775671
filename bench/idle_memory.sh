#!/usr/bin/env bash
# Memory per idle TCP session of a forwarder: the forwarder's PSS and the kernel's memory
# (KernelStack and Slab of /proc/meminfo) before and after holding N idle sessions, each
# proven end to end with an HTTP HEAD (fwdbench's tcp_hold). The kernel figures are
# machine-wide, so they include the client's and the backend's sockets: the `direct` setup
# measures those alone, and the table subtracts its median from every forwarder's.
# Other work on the machine moves Slab too: take the median of several rounds.
#
# usage: bench/idle_memory.sh [-n N] [-r ROUNDS] SETUP...
#   SETUP: direct quorv before floor haproxy nginx asio epoll (the last two: bench/asio_relay)
# Runs in a private network namespace of its own (forwarder on :1234, backend nginx on :80).
# Needs root, nginx, haproxy, gcc; builds quorv with the bench preset (and the earlier one for `before`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fwdbench=${FWDBENCH_DIR:-$root/../shared/fwdbench}
N=1000 ROUNDS=3
while getopts "n:r:" o; do
  case $o in n) N=$OPTARG ;; r) ROUNDS=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 ]] || { sed -n 2,13p "$0"; exit 2; }

if [[ ${IDLE_MEMORY_NETNS:-} != 1 ]]; then
  cmake --preset bench -S "$root" >/dev/null
  targets=(quorv)
  [[ " $* " == *" epoll "* ]] && targets+=(epoll-relay)
  [[ " $* " == *" asio "* ]] && targets+=(asio-relay)  # needs libasio-dev
  cmake --build "$root/build/bench" -j2 --target "${targets[@]}" >/dev/null
  [[ " $* " == *" before "* ]] && export QUORV_BEFORE_BIN="$("$root/bench/before.sh")"
  exec env IDLE_MEMORY_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" -n "$N" -r "$ROUNDS" "$@"
fi

ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)
run=$(mktemp -d /tmp/idle_memory.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

gcc -O2 -o "$run/tcp_hold" "$fwdbench/tcp_hold.c"
gcc -O2 -o "$run/thread_relay" "$fwdbench/floor/thread_relay.c" -lpthread

mkdir -p "$run/be/www" "$run/be/tmp" "$run/haproxy" "$run/nginx"
head -c 1024 /dev/urandom >"$run/be/www/1k.bin"
chmod -R a+rX "$run/be"
cat >"$run/be/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $nofile;
pid $run/be/nginx.pid;
error_log $run/be/error.log warn;
events { worker_connections $nofile; }
http {
    access_log off;
    keepalive_timeout 300s;
    client_body_temp_path $run/be/tmp/body;
    proxy_temp_path $run/be/tmp/proxy;
    fastcgi_temp_path $run/be/tmp/fastcgi;
    uwsgi_temp_path $run/be/tmp/uwsgi;
    scgi_temp_path $run/be/tmp/scgi;
    server { listen 127.0.0.1:80 backlog=4096; root $run/be/www; }
}
CONF
cat >"$run/haproxy/haproxy.cfg" <<CONF
global
    maxconn $(((nofile - 40) / 2))
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
    maxconn $(((nofile - 40) / 2))
frontend fwd_tcp
    bind 127.0.0.1:1234
    default_backend be_tcp
backend be_tcp
    server s1 127.0.0.1:80
CONF
cat >"$run/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
worker_rlimit_nofile $nofile;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log warn;
events { worker_connections $nofile; }
stream { server { listen 127.0.0.1:1234; proxy_pass 127.0.0.1:80; } }
CONF

listening() { [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }
wait_listening() { local i; for i in $(seq 200); do listening "$1" && return 0; sleep 0.05; done; return 1; }
wait_free() { local i; for i in $(seq 200); do listening "$1" || return 0; sleep 0.05; done; return 1; }
meminfo() { awk '/^KernelStack:/ { k = $2 } /^Slab:/ { s = $2 } END { print k, s }' /proc/meminfo; }
tree() { # pid and all its descendants
  local p=$1 c
  echo "$p"
  for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree "$c"; done
}
pss_kb() {
  [[ -n ${1:-} ]] || { echo 0; return; }
  tree "$1" | sed 's#.*#/proc/&/smaps_rollup#' | xargs -r cat 2>/dev/null | awk '/^Pss:/ { p += $2 } END { print p + 0 }'
}

nginx -p "$run/be" -c "$run/be/nginx.conf" -e "$run/be/error.log" -g 'daemon off;' >"$run/be.log" 2>&1 &
pids+=($!)
wait_listening 80 || { echo "backend did not start" >&2; exit 1; }

start_forwarder() { # setup -> sets fwd (pid, empty for direct) and port
  fwd="" port=1234
  case $1 in
    direct) port=80; return 0 ;;
    quorv) "$root/build/bench/tools/quorv/quorv" tcp 1234 127.0.0.1 80 & ;;
    before) "$QUORV_BEFORE_BIN" tcp 1234 127.0.0.1 80 & ;;
    floor) "$run/thread_relay" 1234 80 nodelay & ;;
    asio) "$root/build/bench/bench/asio_relay/asio-relay" tcp 1234 127.0.0.1 80 & ;;
    epoll) "$root/build/bench/bench/asio_relay/epoll-relay" tcp 1234 127.0.0.1 80 & ;;
    haproxy) haproxy -db -f "$run/haproxy/haproxy.cfg" & ;;
    nginx) nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -g 'daemon off;' & ;;
    *) echo "unknown setup $1" >&2; exit 2 ;;
  esac
  fwd=$!
  pids+=("$fwd")
  wait_listening 1234 || { echo "$1 did not listen" >&2; exit 1; }
}
stop_forwarder() {
  [[ -n $fwd ]] || return 0
  kill -TERM "$fwd" 2>/dev/null || true
  wait "$fwd" 2>/dev/null || true
  wait_free 1234
}

results=$run/results.txt
: >"$results"
for round in $(seq "$ROUNDS"); do
  for setup in "$@"; do
    start_forwarder "$setup"
    sleep 1
    read -r ks0 slab0 < <(meminfo)
    pss0=$(pss_kb "$fwd")
    "$run/tcp_hold" 127.0.0.1 "$port" "$N" 120 16 >"$run/hold.out" 2>&1 &
    hold=$!
    pids+=("$hold")
    for _ in $(seq 1200); do grep -q '^READY' "$run/hold.out" && break; sleep 0.1; done
    sleep 2  # let the forwarder's threads settle into their idle wait
    read -r ks1 slab1 < <(meminfo)
    pss1=$(pss_kb "$fwd")
    ok=$(sed -n 's/^READY.* ok=\([0-9]*\).*/\1/p' "$run/hold.out")
    kill -USR1 "$hold" 2>/dev/null || true
    wait "$hold" 2>/dev/null || true
    stop_forwarder
    echo "$setup $round ${ok:-0} $((pss1 - pss0)) $((ks1 - ks0)) $((slab1 - slab0))" | tee -a "$results" >&2
    sleep 1
  done
done

# Median per setup of: sessions held, PSS delta, KernelStack delta, Slab delta (KiB).
awk -v n="$N" '
  { ok[$1] = ok[$1] " " $3; pss[$1] = pss[$1] " " $4; ks[$1] = ks[$1] " " $5; sl[$1] = sl[$1] " " $6; if (!($1 in seen)) { seen[$1] = 1; order[++m] = $1 } }
  function median(list,   a, c, i, j, t) {
    c = split(list, a, " ")
    for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
  }
  END {
    dks = ("direct" in seen) ? median(ks["direct"]) : 0
    dsl = ("direct" in seen) ? median(sl["direct"]) : 0
    printf "%-8s %6s %12s %18s %14s %20s\n", "setup", "held", "PSS KiB/sess", "KernelStack KiB/s", "Slab KiB/sess", "kernel-direct KiB/s"
    for (i = 1; i <= m; i++) {
      s = order[i]
      k = median(ks[s]); l = median(sl[s])
      printf "%-8s %6d %12.1f %18.1f %14.1f %20s\n", s, median(ok[s]), median(pss[s]) / n, k / n, l / n,
             s == "direct" ? "-" : sprintf("%.1f", (k - dks + l - dsl) / n)
    }
  }' "$results"
