# Shared by session_count.sh and udp_clients.sh (sourced, not run): the private network
# namespace, the descriptor limit, the HTTP backend and the figures read from /proc.
# Every process started through `bg_start` is stopped by its PID at exit; the namespace goes
# with the last process in it.

root=$(cd "$(dirname "$0")/.." && pwd)
fwdbench=${FWDBENCH_DIR:-$root/../shared/fwdbench}
quorv_bin=$root/build/bench/tools/quorv/quorv
HOST_NOFILE=${HOST_NOFILE:-20000}  # the descriptor limit quorv runs with

# Re-runs the calling script ("$0" "$@") inside a network namespace of its own, once.
enter_netns() {
  [[ ${QUORV_BENCH_NETNS:-} == 1 ]] && return 0
  if [[ ${SKIP_BUILD:-0} != 1 ]]; then
    cmake --preset bench -S "$root" >/dev/null
    cmake --build "$root/build/bench" -j2 --target quorv >/dev/null
  fi
  exec env QUORV_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec "$@"' _ "$0" "$@"
}

# Inside the namespace: a wide local port range (the namespace's own), the listening ports
# kept out of it, descriptors raised to the hard limit.
setup_netns() {
  sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
  sysctl -qw net.ipv4.ip_local_reserved_ports="80,1234,4321,5678"
  ulimit -n "$(ulimit -Hn)"
  nofile=$(ulimit -n)
  run=$(mktemp -d /tmp/quorv-bench.XXXXXX)
  chmod 755 "$run"
  pids=()
  trap cleanup EXIT
}

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}

bg_pid=""
bg_start() { # command... -> bg_pid (stopped at exit)
  "$@" &
  bg_pid=$!
  pids+=("$bg_pid")
}
stop_pid() { # pid: SIGTERM, wait for it
  [[ -n ${1:-} ]] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

listening() { [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]]; }
bound_udp() { [[ -n $(ss -Hlun "sport = :$1" 2>/dev/null) ]]; }
wait_listening() { local i; for i in $(seq 200); do listening "$1" && return 0; sleep 0.05; done; return 1; }
wait_udp() { local i; for i in $(seq 200); do bound_udp "$1" && return 0; sleep 0.05; done; return 1; }
wait_free() { local i; for i in $(seq 200); do listening "$1" || bound_udp "$1" || return 0; sleep 0.05; done; return 1; }

meminfo() { awk '/^KernelStack:/ { k = $2 } /^Slab:/ { s = $2 } END { print k, s }' /proc/meminfo; }
tree() { # pid and all its descendants
  local p=$1 c
  echo "$p"
  for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do tree "$c"; done
}
pss_kb() { # summed over the process tree
  [[ -n ${1:-} ]] || { echo 0; return; }
  tree "$1" | sed 's#.*#/proc/&/smaps_rollup#' | xargs -r cat 2>/dev/null | awk '/^Pss:/ { p += $2 } END { print p + 0 }'
}
threads() { # summed over the process tree
  [[ -n ${1:-} ]] || { echo 0; return; }
  tree "$1" | sed 's#.*#/proc/&/status#' | xargs -r cat 2>/dev/null | awk '/^Threads:/ { t += $2 } END { print t + 0 }'
}
procs() { [[ -n ${1:-} ]] || { echo 0; return; }; tree "$1" | wc -l; }
fds() { # open descriptors, summed over the process tree
  [[ -n ${1:-} ]] || { echo 0; return; }
  local p n=0
  for p in $(tree "$1"); do n=$((n + $(ls "/proc/$p/fd" 2>/dev/null | wc -l))); done
  echo "$n"
}

# Samples the thread count of a process tree every 0.1 s into FILE (one line: the largest seen)
# until FILE.stop exists or LIMIT_S seconds have passed.
sample_threads() { # pid file limit_s
  local pid=$1 file=$2 limit=$3 max=0 t i
  for i in $(seq $((limit * 10))); do
    [[ -e $file.stop ]] && break
    t=$(threads "$pid")
    ((t > max)) && max=$t
    echo "$max" >"$file"
    sleep 0.1
  done
}

# nginx serving /1k.bin on 127.0.0.1:80, keep-alive for long and many requests.
start_http_backend() {
  mkdir -p "$run/be/www" "$run/be/tmp"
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
    keepalive_requests 10000000;
    client_body_temp_path $run/be/tmp/body;
    proxy_temp_path $run/be/tmp/proxy;
    fastcgi_temp_path $run/be/tmp/fastcgi;
    uwsgi_temp_path $run/be/tmp/uwsgi;
    scgi_temp_path $run/be/tmp/scgi;
    server { listen 127.0.0.1:80 backlog=4096; root $run/be/www; }
}
CONF
  bg_start nginx -p "$run/be" -c "$run/be/nginx.conf" -e "$run/be/error.log" -g 'daemon off;'
  wait_listening 80 || { echo "backend did not start" >&2; exit 1; }
}

# quorv with the given rules, its descriptor limit set to HOST_NOFILE (soft and hard).
start_quorv() { # rules... -> fwd
  bg_start prlimit --nofile="$HOST_NOFILE:$HOST_NOFILE" "$quorv_bin" -q "$@"
  fwd=$bg_pid
}

machine_note() {
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start; kernel $(uname -r)"
}
