#!/usr/bin/env bash
# Cost per request of a forwarder, in figures that hold on a loaded machine: system calls,
# context switches and CPU time of the forwarder's process (perf stat on its PID) per
# request, during a wrk run through it: keep-alive requests (`ka`, fwdbench's T2) and one
# connection per request (`close`, T3). CPU time per request is the noisiest of the three.
#
# usage: bench/cost_per_request.sh [-d SECONDS] [-r ROUNDS] SETUP...
#   SETUP: quorv before floor haproxy nginx (quorv-style commands from the bench build)
# Runs in a private network namespace of its own (forwarder on :1234, backend nginx on :80).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fwdbench=${FWDBENCH_DIR:-$root/../shared/fwdbench}
D=5 ROUNDS=1
while getopts "d:r:" o; do
  case $o in d) D=$OPTARG ;; r) ROUNDS=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
[[ $# -ge 1 ]] || { sed -n 2,10p "$0"; exit 2; }

if [[ ${COST_NETNS:-} != 1 ]]; then
  cmake --preset bench -S "$root" >/dev/null
  cmake --build "$root/build/bench" -j2 --target quorv >/dev/null
  [[ " $* " == *" before "* ]] && export QUORV_BEFORE_BIN="$("$root/bench/before.sh")"
  exec env COST_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" -d "$D" -r "$ROUNDS" "$@"
fi

ulimit -n "$(ulimit -Hn)"
nofile=$(ulimit -n)
run=$(mktemp -d /tmp/cost_per_request.XXXXXX)
chmod 755 "$run"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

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
    keepalive_requests 100000000;
    client_body_temp_path $run/be/tmp/body;
    proxy_temp_path $run/be/tmp/proxy;
    fastcgi_temp_path $run/be/tmp/fastcgi;
    uwsgi_temp_path $run/be/tmp/uwsgi;
    scgi_temp_path $run/be/tmp/scgi;
    server { listen 127.0.0.1:80 backlog=4096; root $run/be/www; }
}
CONF
cat >"$run/haproxy/haproxy.cfg" <<CONF
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
frontend fwd_tcp
    bind 127.0.0.1:1234
    default_backend be_tcp
backend be_tcp
    server s1 127.0.0.1:80
CONF
cat >"$run/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log warn;
events { worker_connections 4096; }
stream { server { listen 127.0.0.1:1234; proxy_pass 127.0.0.1:80; } }
CONF

listening() { [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }
wait_listening() { local i; for i in $(seq 200); do listening "$1" && return 0; sleep 0.05; done; return 1; }
wait_free() { local i; for i in $(seq 200); do listening "$1" || return 0; sleep 0.05; done; return 1; }
tree() { local p=$1 c; echo "$p"; for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree "$c"; done; }

nginx -p "$run/be" -c "$run/be/nginx.conf" -e "$run/be/error.log" -g 'daemon off;' >"$run/be.log" 2>&1 &
pids+=($!)
wait_listening 80 || { echo "backend did not start" >&2; exit 1; }

printf "%-8s %-6s %9s %10s %14s %12s\n" setup mode "req/s" "syscalls/req" "switches/req" "CPU us/req"
# The forwarder runs under perf stat from its start to its end: counters of threads and
# processes are summed when they end, so a pool thread that never ends would be missed by a
# perf that attaches to a running process.
forwarder() {
  case $1 in
    quorv) echo "$root/build/bench/tools/quorv/quorv tcp 1234 127.0.0.1 80" ;;
    before) echo "$QUORV_BEFORE_BIN tcp 1234 127.0.0.1 80" ;;
    floor) echo "$run/thread_relay 1234 80 nodelay" ;;
    haproxy) echo "haproxy -db -f $run/haproxy/haproxy.cfg" ;;
    nginx) echo "nginx -p $run/nginx -c $run/nginx/nginx.conf -e $run/nginx/error.log -g 'daemon off;'" ;;
    *) echo "unknown setup $1" >&2; exit 2 ;;
  esac
}
for round in $(seq "$ROUNDS"); do
  for setup in "$@"; do
    for mode in ka close; do
      cmd=$(forwarder "$setup")
      eval "exec perf stat -x, -e raw_syscalls:sys_enter,context-switches,task-clock -o $run/perf.txt -- $cmd" \
        >"$run/fwd.log" 2>&1 &
      perf_pid=$!
      pids+=("$perf_pid")
      wait_listening 1234 || { echo "$setup did not listen" >&2; exit 1; }
      header=()
      [[ $mode == close ]] && header=(-H 'Connection: close')
      timeout $((D + 30)) wrk -t2 -c50 -d"${D}s" "${header[@]}" http://127.0.0.1:1234/1k.bin >"$run/wrk.txt" 2>&1 || true
      kill -TERM $(ps -o pid= --ppid "$perf_pid") 2>/dev/null || true
      wait "$perf_pid" 2>/dev/null || true
      wait_free 1234
      requests=$(awk '/requests in/ { print $1 }' "$run/wrk.txt")
      awk -F, -v n="${requests:-0}" -v d="$D" -v s="$setup" -v m="$mode" '
        $3 == "raw_syscalls:sys_enter" { sc = $1 } $3 == "context-switches" { cs = $1 } $3 == "task-clock" { ms = $1 }
        END { if (n > 0) printf "%-8s %-6s %9.0f %12.1f %14.2f %12.1f\n", s, m, n / d, sc / n, cs / n, ms * 1000 / n
              else printf "%-8s %-6s no requests\n", s, m }' "$run/perf.txt"
    done
  done
done
