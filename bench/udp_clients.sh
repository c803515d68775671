#!/usr/bin/env bash
# Many UDP clients through one rule, and a TCP session through another rule meanwhile: a
# benchmark, not a test.
#
# In a private network namespace (wide local port range, descriptors at the hard limit), with
# a UDP echo (fwdbench's udp_echo) on :5678 and nginx serving HTTP on :80, each SETUP runs a
# UDP rule :4321 -> :5678 and a TCP rule :1234 -> :80, then:
#   - 10 UDP clients (10 source ports), one datagram each: answers, thread count;
#   - a TCP session through :1234 starts sending a small request every millisecond
#     (tcp_pingpong) and keeps at it until the end;
#   - N clients (N source ports, udp_clients.c): one datagram from each, back to back (every
#     one a new client for the rule; with -p RATE at RATE new clients a second), then FLOOD_S
#     seconds in which the same N ports send round after round with no pause; the thread count
#     is sampled every 0.1 s all along;
#   - with the N clients' sessions held (and the clients' sockets still open): threads, PSS,
#     machine-wide KernelStack and Slab (`direct` measures the clients' and the echo's part,
#     and the report subtracts it), and the namespace's UDP counters (datagrams the kernel dropped on a full receive queue:
#     RcvbufErrors; answers that came after their client had gone: NoPorts);
#   - the TCP session's requests, failures and slowest answer while the N clients ran;
#   - with the N clients' sessions still held, NEW_TCP new TCP sessions through :1234 (each
#     proven with an HTTP HEAD, fwdbench's tcp_hold): how many the other rule still takes.
# quorv runs with a descriptor limit of HOST_NOFILE (20000); nginx (stream module, UDP with
# reuseport, `worker_processes auto`) with the same limit per worker and proxy_timeout 300s
# (a client's session lives as long as in quorv).
#
# usage: bench/udp_clients.sh [-n N] [-f FLOOD_S] [-p RATE] [SETUP...]
#   SETUP: direct quorv nginx nginx-rcvbuf (default the first three; direct: no forwarder,
#   the clients go straight to :5678 and :80; nginx-rcvbuf: nginx with rcvbuf=4m on its UDP
#   listener, the receive queue quorv asks for); N default 15000, FLOOD_S default 20, RATE
#   default 0 (all N back to back)
# Needs root, nginx with the stream module, gcc. Builds quorv with the bench preset
# (SKIP_BUILD=1 to use the one already built). LOG_DIR=DIR keeps the clients' output there.
set -euo pipefail
N=15000 FLOOD_S=20 RATE=0 NEW_TCP=${NEW_TCP:-100}
args=("$@")
while getopts "n:f:p:" o; do
  case $o in n) N=$OPTARG ;; f) FLOOD_S=$OPTARG ;; p) RATE=$OPTARG ;; *) sed -n 2,32p "$0"; exit 2 ;; esac
done
shift $((OPTIND - 1))
setups=("$@")
[[ ${#setups[@]} -gt 0 ]] || setups=(direct quorv nginx)

source "$(dirname "$0")/netns_common.sh"
enter_netns "${args[@]}"
setup_netns

here=$(cd "$(dirname "$0")" && pwd)
gcc -O2 -o "$run/udp_echo" "$fwdbench/udp_echo.c"
gcc -O2 -o "$run/tcp_hold" "$fwdbench/tcp_hold.c"
gcc -O2 -o "$run/udp_clients" "$here/udp_clients.c"
gcc -O2 -o "$run/tcp_pingpong" "$here/tcp_pingpong.c"
start_http_backend
bg_start "$run/udp_echo" 127.0.0.1 5678 3600 >"$run/udp_echo.out"
echo_pid=$bg_pid
wait_udp 5678 || { echo "udp echo did not start" >&2; exit 1; }
machine_note

mkdir -p "$run/nginx"
cat >"$run/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
worker_rlimit_nofile $HOST_NOFILE;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log warn;
events { worker_connections $HOST_NOFILE; }
stream {
    server { listen 127.0.0.1:1234; proxy_pass 127.0.0.1:80; }
    server { listen 127.0.0.1:4321 udp reuseport; proxy_pass 127.0.0.1:5678; proxy_timeout 300s; }
}
CONF
# nginx-rcvbuf: the same with the receive queue of its UDP sockets raised as quorv raises its
# own (4 MiB asked, capped by net.core.rmem_max); nginx leaves the system default otherwise.
mkdir -p "$run/nginx-rcvbuf"
sed -e "s#$run/nginx/#$run/nginx-rcvbuf/#g" -e 's#udp reuseport;#udp reuseport rcvbuf=4m;#' \
  "$run/nginx/nginx.conf" >"$run/nginx-rcvbuf/nginx.conf"

udp_counters() { # the namespace's: RcvbufErrors NoPorts SndbufErrors InErrors
  awk '/^Udp:/ { if (!h) { for (i = 2; i <= NF; i++) c[$i] = i; h = 1 } else print $c["RcvbufErrors"], $c["NoPorts"], $c["SndbufErrors"], $c["InErrors"] }' /proc/net/snmp
}
during() { # tcp_pingpong output -> requests, slowest µs, failures, seconds, requests/s before
  # the UDP clients' run [f0, f1] (the ticks whose second ended inside it)
  awk -v a="$f0" -v b="$f1" '
    /^TICK/ { split($2, t, "="); split($3, r, "="); split($4, m, "=")
              if (t[2] > a + 1 && t[2] <= b + 1) { n += r[2]; if (m[2] > mx) mx = m[2]; k++ }
              else if (t[2] <= a) { pre += r[2]; kp++ } }
    /^FAIL/ { split($2, t, "="); if (t[2] >= a && t[2] <= b + 1) f++ }
    END { printf "%d %d %d %d %.0f\n", n, mx, f, k, kp ? pre / kp : 0 }' "$1"
}
field() { sed -n "s/^$1.* $2=\([0-9.]*\).*/\1/p" "$3" | head -1; }

results=$run/results.txt
: >"$results"
for setup in "${setups[@]}"; do
  fwd="" uport=4321 tport=1234
  case $setup in
    direct) uport=5678 tport=80 ;;
    quorv) start_quorv udp 4321 127.0.0.1 5678 tcp 1234 127.0.0.1 80 ;;
    nginx | nginx-rcvbuf)
      bg_start prlimit --nofile="$HOST_NOFILE:$HOST_NOFILE" nginx -p "$run/$setup" -c "$run/$setup/nginx.conf" -e "$run/$setup/error.log" -g 'daemon off;'
      fwd=$bg_pid ;;
    *) echo "unknown setup $setup" >&2; exit 2 ;;
  esac
  wait_listening "$tport" && wait_udp "$uport" || { echo "$setup did not listen" >&2; exit 1; }
  sleep 1
  t_idle=$(threads "$fwd")

  timeout 30 "$run/udp_clients" 127.0.0.1 "$uport" 10 2000 0 20 >"$run/u10.out"
  ans10=$(field UDPCLIENTS clients_answered "$run/u10.out")
  sleep 0.5
  t_10=$(threads "$fwd")

  "$run/tcp_pingpong" 127.0.0.1 "$tport" $((FLOOD_S + 120)) 1000 2000 >"$run/pp.out" &
  pp=$!
  pids+=("$pp")
  # The control: the same client straight to the backend, so that a stall of the machine (both
  # slow at once) is told from a stall of the forwarder (only the first one slow).
  "$run/tcp_pingpong" 127.0.0.1 80 $((FLOOD_S + 120)) 1000 2000 >"$run/ctl.out" &
  ctl=$!
  pids+=("$ctl")
  sleep 3

  read -r ks0 slab0 < <(meminfo)
  pss0=$(pss_kb "$fwd")
  read -r rb0 np0 sb0 ie0 < <(udp_counters)
  rm -f "$run/tmax" "$run/tmax.stop"
  sample_threads "$fwd" "$run/tmax" $((FLOOD_S + 120)) &
  pids+=($!)
  f0=$(date +%s.%N)
  "$run/udp_clients" 127.0.0.1 "$uport" "$N" 3000 "$FLOOD_S" $((FLOOD_S + 60)) "$RATE" 60 >"$run/u.out" &
  uc=$!
  pids+=("$uc")
  for _ in $(seq $(((FLOOD_S + 70) * 10))); do
    grep -q '^UDPCLIENTS' "$run/u.out" && break
    kill -0 "$uc" 2>/dev/null || break
    sleep 0.1
  done
  f1=$(date +%s.%N)
  touch "$run/tmax.stop"
  # Read while the clients' sockets are still open (as they are in `direct`).
  t_all=$(threads "$fwd")
  read -r ks1 slab1 < <(meminfo)
  pss1=$(pss_kb "$fwd")
  fd_all=$(fds "$fwd")
  procs_all=$(procs "$fwd")
  kill -USR1 "$uc" 2>/dev/null || true
  wait "$uc" 2>/dev/null || echo "udp_clients failed" >&2
  sleep 1
  read -r rb1 np1 sb1 ie1 < <(udp_counters)
  t_max=$(cat "$run/tmax" 2>/dev/null || echo 0)
  timeout 90 "$run/tcp_hold" 127.0.0.1 "$tport" "$NEW_TCP" 1 16 40 10 >"$run/newtcp.out" 2>&1 || true
  nt_ok=$(field READY ok "$run/newtcp.out") nt_alive=$(field DONE alive_end "$run/newtcp.out")
  sleep 1
  kill -USR1 "$pp" "$ctl" 2>/dev/null || true
  wait "$pp" "$ctl" 2>/dev/null || true
  [[ -n ${LOG_DIR:-} ]] && { mkdir -p "$LOG_DIR"; cp "$run/u10.out" "$LOG_DIR/$setup-udp10.out"; cp "$run/u.out" "$LOG_DIR/$setup-udp.out"; cp "$run/pp.out" "$LOG_DIR/$setup-tcp_pingpong.out"; cp "$run/ctl.out" "$LOG_DIR/$setup-tcp_pingpong-direct.out"; echo "$f0 $f1" >"$LOG_DIR/$setup-udp-window.txt"; }
  echo "$setup: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end" >&2
  sed "s/^/$setup: /" "$run/u10.out" "$run/u.out" >&2
  grep -E '^(PINGPONG|FAIL)' "$run/pp.out" | sed "s/^/$setup: /" >&2
  grep -E '^(READY|DONE)' "$run/newtcp.out" | sed "s/^/$setup: new TCP: /" >&2

  # The TCP session during the UDP clients' run: the ticks whose second ended inside it.
  read -r pp_reqs pp_max pp_fails pp_ticks pp_before < <(during "$run/pp.out")
  read -r ctl_reqs ctl_max ctl_fails _ ctl_before < <(during "$run/ctl.out")
  pp_total_fails=$(field PINGPONG fails "$run/pp.out")

  r0=$(field ROUND0 answered "$run/u.out") r0_last=$(field ROUND0 last_answer_s "$run/u.out")
  fl_sent=$(field FLOOD sent "$run/u.out") fl_ans=$(field FLOOD answered "$run/u.out") fl_rate=$(field FLOOD rate_pps "$run/u.out")
  sent=$(field UDPCLIENTS sent "$run/u.out") ans=$(field UDPCLIENTS answered "$run/u.out")
  cl=$(field UDPCLIENTS clients_answered "$run/u.out") mis=$(field UDPCLIENTS misrouted "$run/u.out")
  wsrc=$(field UDPCLIENTS wrong_src "$run/u.out") cor=$(field UDPCLIENTS corrupt "$run/u.out")
  echo "$setup $N ${ans10:-0} ${r0:-0} ${r0_last:-0} ${cl:-0} ${sent:-0} ${ans:-0} ${fl_sent:-0} ${fl_ans:-0} ${fl_rate:-0} ${mis:-0} ${wsrc:-0} ${cor:-0} $t_idle $t_10 $t_all $t_max $pss0 $pss1 $ks0 $ks1 $slab0 $slab1 $((rb1 - rb0)) $((np1 - np0)) $((sb1 - sb0)) $fd_all $procs_all $pp_reqs $pp_max $pp_fails $pp_ticks $pp_before ${pp_total_fails:-0} $ctl_reqs $ctl_max $ctl_fails $ctl_before ${nt_ok:-0} ${nt_alive:-0}" >>"$results"
  if [[ -n $fwd ]]; then
    stop_pid "$fwd"
    wait_free 1234
    wait_free 4321
  fi
  sleep 2
done
stop_pid "$echo_pid"
grep -h udp_echo "$run/udp_echo.out" >&2 || true

echo
echo "raw: setup N ans10 round0_answered round0_last_s clients_answered sent answered flood_sent flood_answered flood_rate misrouted wrong_src corrupt thr_idle thr_10 thr_all thr_max pss0 pss1 ks0 ks1 slab0 slab1 d_rcvbuferr d_noports d_sndbuferr fds procs tcp_reqs_during tcp_max_us tcp_fails_during tcp_ticks tcp_reqs_per_s_before tcp_fails_total direct_reqs_during direct_max_us direct_fails_during direct_reqs_per_s_before new_tcp_ok new_tcp_alive_after_1s"
cat "$results"
echo
awk -v nt="$NEW_TCP" '
  { s[++m] = $0 }
  $1 == "direct" { dk = ($22 - $21) + ($24 - $23); dn = $2 }
  END {
    print "| setup | 10 clients answered | new clients answered (1st datagram) | clients answered at all | flood: datagrams answered / sent (rate/s) | misrouted / wrong source / damaged | lost datagrams: kernel full queue / late (client gone) / elsewhere | threads idle / 10 clients / all (max during) | PSS MiB before → after (KiB/client) | KernelStack MiB before → after | Slab MiB before → after | kernel KiB/client (above direct) | TCP session during the run: requests in s (per s; before: per s) / failures / slowest ms | the same straight to the backend | new TCP sessions with the UDP sessions held |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= m; i++) {
      split(s[i], f, " ")
      n = f[2]
      lost = f[7] - f[8]
      k = (f[22] - f[21]) + (f[24] - f[23])
      above = dn > 0 && f[1] != "direct" ? sprintf("%.1f (%.1f)", k / n, (k - dk) / n) : sprintf("%.1f", k / n)
      printf "| %s | %d / 10 | %d / %d (last answer at %.2f s) | %d / %d | %d / %d (%d) | %d / %d / %d | %d / %d / %d | %d / %d / %d (%d) | %.1f → %.1f (%.2f) | %.1f → %.1f | %.1f → %.1f | %s | %d in %d s (%.0f; %d) / %d / %.1f | %d (%.0f; %d) / %d / %.1f | %d / %d |\n",
        f[1], f[3], f[4], n, f[5], f[6], n, f[10], f[9], f[11], f[12], f[13], f[14],
        f[25], f[26], lost - f[25] - f[26] - f[27], f[15], f[16], f[17], f[18],
        f[19] / 1024, f[20] / 1024, (f[20] - f[19]) / n, f[21] / 1024, f[22] / 1024, f[23] / 1024, f[24] / 1024, above,
        f[30], f[33], f[33] ? f[30] / f[33] : 0, f[34], f[32], f[31] / 1000,
        f[36], f[33] ? f[36] / f[33] : 0, f[39], f[38], f[37] / 1000, f[40], nt
    }
  }' "$results"
