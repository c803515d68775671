#!/usr/bin/env bash
# How many idle TCP sessions one rule holds, and what they cost: a benchmark, not a test.
#
# In a private network namespace (wide local port range, descriptors at the hard limit) with
# nginx as the backend on :80, each SETUP forwards :1234 to :80 and then:
#   - 10 sessions are held (fwdbench's tcp_hold: each proven with an HTTP HEAD), thread count read;
#   - N sessions are held, each proven with a HEAD when it is set up and again after the hold;
#     while they are set up the thread count is sampled every 0.1 s (the largest is reported);
#     with all of them held: threads, PSS, machine-wide KernelStack and Slab (/proc/meminfo);
#   - (quorv only) EXTRA more clients try to connect while the N are held: past the rule's
#     session limit each is accepted and closed at once, and the N held ones must still answer.
# quorv runs with a descriptor limit of HOST_NOFILE (20000): two descriptors per session, so
# about 9,900 sessions fit. The kernel figures are machine-wide (client and backend sockets
# too, and whatever else runs on the machine): `direct` (no forwarder) measures the part that
# is not the forwarder's, and the report subtracts it.
#
# usage: bench/session_count.sh [-n N] [-x EXTRA] [-H HOLD_S] [SETUP...]
#   SETUP: direct quorv nginx (default: direct quorv)
#   N default 9900, EXTRA default 200, HOLD_S (idle time before the second HEAD) default 10
# Needs root, nginx (with the stream module for the nginx setup), gcc. Builds quorv with the
# bench preset (SKIP_BUILD=1 to use the one already built).
set -euo pipefail
N=9900 EXTRA=200 HOLD_S=10
args=("$@")
while getopts "n:x:H:" o; do
  case $o in n) N=$OPTARG ;; x) EXTRA=$OPTARG ;; H) HOLD_S=$OPTARG ;; *) sed -n 2,22p "$0"; exit 2 ;; esac
done
shift $((OPTIND - 1))
setups=("$@")
[[ ${#setups[@]} -gt 0 ]] || setups=(direct quorv)

source "$(dirname "$0")/netns_common.sh"
enter_netns "${args[@]}"
setup_netns

gcc -O2 -o "$run/tcp_hold" "$fwdbench/tcp_hold.c"
start_http_backend
machine_note

# nginx's stream module as a peer, the same way fwdbench and idle_memory.sh run it.
mkdir -p "$run/nginx"
cat >"$run/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
worker_rlimit_nofile $HOST_NOFILE;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log warn;
events { worker_connections $HOST_NOFILE; }
stream { server { listen 127.0.0.1:1234 backlog=4096; proxy_pass 127.0.0.1:80; } }
CONF

hold() { # port n out -> starts tcp_hold in the background (hold_pid), waits for READY
  "$run/tcp_hold" 127.0.0.1 "$1" "$2" 600 64 180 20 >"$3" 2>&1 &
  hold_pid=$!
  pids+=("$hold_pid")
  local i
  for i in $(seq 2000); do grep -q '^READY' "$3" && return 0; kill -0 "$hold_pid" 2>/dev/null || return 1; sleep 0.1; done
  return 1
}
release() { # out -> second HEAD on every held session, waits for DONE
  kill -USR1 "$hold_pid" 2>/dev/null || true
  wait "$hold_pid" 2>/dev/null || true
}
field() { sed -n "s/^$1.* $2=\([0-9.]*\).*/\1/p" "$3" | head -1; }

results=$run/results.txt
: >"$results"
for setup in "${setups[@]}"; do
  fwd="" port=1234
  case $setup in
    direct) port=80 ;;
    quorv) start_quorv tcp 1234 127.0.0.1 80 ;;
    nginx)
      bg_start prlimit --nofile="$HOST_NOFILE:$HOST_NOFILE" nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" -e "$run/nginx/error.log" -g 'daemon off;'
      fwd=$bg_pid ;;
    *) echo "unknown setup $setup" >&2; exit 2 ;;
  esac
  wait_listening "$port" || { echo "$setup did not listen" >&2; exit 1; }
  sleep 1
  t_idle=$(threads "$fwd")

  hold "$port" 10 "$run/h10.out" || { echo "$setup: 10 sessions not set up" >&2; cat "$run/h10.out" >&2; exit 1; }
  sleep 0.5
  t_10=$(threads "$fwd")
  release
  ok10=$(field DONE alive_end "$run/h10.out")
  sleep 1

  read -r ks0 slab0 < <(meminfo)
  pss0=$(pss_kb "$fwd")
  rm -f "$run/tmax" "$run/tmax.stop"
  [[ -n $fwd ]] && { sample_threads "$fwd" "$run/tmax" 600 & pids+=($!); }
  t_start=$(date +%s.%N)
  hold "$port" "$N" "$run/hold.out" || { echo "$setup: hold of $N did not get ready" >&2; cat "$run/hold.out" >&2; exit 1; }
  sleep 2  # let the last sessions settle
  touch "$run/tmax.stop"
  read -r ks1 slab1 < <(meminfo)
  pss1=$(pss_kb "$fwd")
  t_all=$(threads "$fwd")
  t_max=$(cat "$run/tmax" 2>/dev/null || echo 0)
  fd_all=$(fds "$fwd")
  procs_all=$(procs "$fwd")
  ready=$(grep '^READY' "$run/hold.out")
  echo "$setup: $ready" >&2

  ex_ok=- ex_closed=- ex_err=- ex_to=-
  if [[ $setup == quorv && $EXTRA -gt 0 ]]; then
    "$run/tcp_hold" 127.0.0.1 "$port" "$EXTRA" 0 16 60 10 >"$run/extra.out" 2>&1 || true
    ex_ok=$(field READY ok "$run/extra.out") ex_closed=$(field READY closed "$run/extra.out")
    ex_err=$(field READY connect_err "$run/extra.out") ex_to=$(field READY timeout "$run/extra.out")
    echo "$setup: extra $(grep '^READY' "$run/extra.out")" >&2
  fi
  t_after=$(threads "$fwd")

  sleep "$HOLD_S"
  release
  done_line=$(grep '^DONE' "$run/hold.out" || echo "DONE ok=0 dropped_during_hold=0 alive_end=0")
  echo "$setup: $done_line" >&2
  echo "$setup: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end" >&2
  ok_before=$(field READY ok "$run/hold.out") setup_s=$(field READY setup_s "$run/hold.out")
  alive=$(field DONE alive_end "$run/hold.out") dropped=$(field DONE dropped_during_hold "$run/hold.out")
  echo "$setup $N ${ok_before:-0} ${alive:-0} ${dropped:-0} ${setup_s:-0} ${t_idle} ${t_10} ${ok10:-0} ${t_all} ${t_max} ${t_after} $pss0 $pss1 $ks0 $ks1 $slab0 $slab1 $fd_all $procs_all $ex_ok $ex_closed $ex_err $ex_to" >>"$results"
  [[ -n $fwd ]] && stop_pid "$fwd"
  wait_free 1234
  sleep 3
done

echo
echo "raw: setup N ok_before alive_after dropped setup_s thr_idle thr_10 ok10 thr_all thr_max thr_after_extra pss0 pss1 ks0 ks1 slab0 slab1 fds procs extra_ok extra_closed extra_connerr extra_timeout"
cat "$results"
echo
awk '
  { s[++m] = $0 }
  $1 == "direct" { dk = ($16 - $15) + ($18 - $17); dn = $3 }
  END {
    print "| setup | sessions held / ok after hold | setup s | threads idle / 10 / all (max while setting up) | PSS MiB before → after (KiB/session) | KernelStack MiB before → after | Slab MiB before → after | kernel KiB/session (above direct) | past the limit: ok / closed |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= m; i++) {
      split(s[i], f, " ")
      n = f[3] > 0 ? f[3] : 1
      k = (f[16] - f[15]) + (f[18] - f[17])
      above = dn > 0 && f[1] != "direct" ? sprintf("%.1f (%.1f)", k / n, (k - dk * n / dn) / n) : sprintf("%.1f", k / n)
      thr = f[1] == "direct" ? "-" : sprintf("%d / %d / %d (%d)", f[7], f[8], f[10], f[11])
      printf "| %s | %d of %d / %d | %.2f | %s | %.1f → %.1f (%.2f) | %.1f → %.1f | %.1f → %.1f | %s | %s / %s |\n",
        f[1], f[3], f[2], f[4], f[6], thr, f[13] / 1024, f[14] / 1024, (f[14] - f[13]) / n,
        f[15] / 1024, f[16] / 1024, f[17] / 1024, f[18] / 1024, above, f[21], f[22]
    }
  }' "$results"
