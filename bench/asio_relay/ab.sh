#!/usr/bin/env bash
# Paired A/B rounds of the two relays of this folder (or any relays taking the same arguments):
# each round runs T2 (wrk keep-alive) and T3 (wrk, one connection per request) through each
# relay, in ABBA order (A B, then B A in the next round), and prints per round the rate, the
# relay's CPU per request and the ratio of the two. On a busy machine the load drifts between
# rounds much more than within a round, so the per-round ratio is the figure to read.
# usage: bench/asio_relay/ab.sh [-r ROUNDS] [-d SECONDS] RELAY_A RELAY_B
#   e.g. bench/asio_relay/ab.sh -r 8 build/bench/bench/asio_relay/asio-relay build/bench/bench/asio_relay/epoll-relay
# Needs root (a private network namespace of its own, so other programs' ports do not matter),
# nginx and wrk. In it: an nginx on 127.0.0.1:8081 serving /1k.bin, the relay on :9234. Every
# process it starts is stopped by its PID.
set -euo pipefail
rounds=6
secs=5
while getopts r:d: o; do
  case $o in
    r) rounds=$OPTARG ;;
    d) secs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 2 ]] || { echo "usage: $0 [-r ROUNDS] [-d SECONDS] RELAY_A RELAY_B" >&2; exit 2; }
relays=("$(realpath "$1")" "$(realpath "$2")")
if [[ ${RELAY_AB_NETNS:-} != 1 ]]; then
  exec env RELAY_AB_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" -r "$rounds" -d "$secs" "${relays[@]}"
fi
ulimit -n "$(ulimit -Hn)"
names=("$(basename "$1")" "$(basename "$2")")
hz=$(getconf CLK_TCK)

work=$(mktemp -d /tmp/relay_ab.XXXXXX)
nginx_pid=
relay_pid=
cleanup() {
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

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run_one RELAY_INDEX METRIC -> "rate cpu_us_per_request"
run_one() {
  local i=$1 metric=$2 hdr=() n c0 c1 out
  [[ $metric == T3 ]] && hdr=(-H 'Connection: close')
  "${relays[$i]}" tcp 9234 127.0.0.1 8081 &
  relay_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:9234/1k.bin && break; sleep 0.1; done
  c0=$(cpu_ticks "$relay_pid")
  out=$(timeout $((secs + 20)) wrk -t2 -c50 -d"${secs}s" "${hdr[@]}" http://127.0.0.1:9234/1k.bin)
  c1=$(cpu_ticks "$relay_pid")
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  n=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -v n="$n" -v s="$secs" -v a="$c0" -v b="$c1" -v hz="$hz" \
    'BEGIN { printf "%.0f %.2f\n", n / s, (n > 0 ? 1e6 * (b - a) / hz / n : 0) }'
}

printf '%-5s %-3s %-14s %9s %8s   %-14s %9s %8s   %s\n' round m "${names[0]}" "per s" "us/req" "${names[1]}" "per s" "us/req" "rate A/B"
for r in $(seq "$rounds"); do
  order=(0 1)
  ((r % 2 == 0)) && order=(1 0)
  for m in T2 T3; do
    declare -A res=()
    for i in "${order[@]}"; do res[$i]=$(run_one "$i" "$m"); done
    read -r ra ca <<<"${res[0]}"
    read -r rb cb <<<"${res[1]}"
    printf '%-5s %-3s %-14s %9s %8s   %-14s %9s %8s   %.3f\n' "$r" "$m" "" "$ra" "$ca" "" "$rb" "$cb" \
      "$(awk -v a="$ra" -v b="$rb" 'BEGIN { print (b > 0 ? a / b : 0) }')"
  done
done
