#!/usr/bin/env bash
# Runs the shared forwarding benchmark with the quorv host beside the peers it names.
# usage: bench/fwdbench.sh [fwdbench options] [peer setups...]
#   e.g. bench/fwdbench.sh -r 3 direct haproxy nginx
# Needs root and: socat rinetd haproxy nginx libnginx-mod-stream iperf3 wrk curl gcc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness=${FWDBENCH:-$root/../shared/fwdbench/fwdbench.sh}
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target quorv >/dev/null
quorv="$root/build/release/tools/quorv/quorv"
opts=()
while [[ $# -gt 0 && $1 == -* ]]; do
  opts+=("$1")
  [[ $1 == -q || $1 == -h ]] || { shift; opts+=("$1"); }
  shift
done
exec "$harness" "${opts[@]}" "$@" "custom:quorv=$quorv tcp 1234 127.0.0.1 80 udp 4321 127.0.0.1 5678"
