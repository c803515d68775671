#!/usr/bin/env bash
# Runs the shared forwarding benchmark with the quorv host beside the peers it names.
# usage: bench/fwdbench.sh [fwdbench options] [setups...]
#   e.g. bench/fwdbench.sh -r 3 direct haproxy nginx floor before
# Besides fwdbench's own setups: `floor` is its one-thread-per-direction floor relay and
# `before` the quorv host of an earlier commit (bench/before.sh, QUORV_BEFORE), `before:COMMIT`
# that of COMMIT, labelled with it (several may run side by side); `asio` and
# `epoll` the two standalone TCP relays of bench/asio_relay (the same relay on Asio and on a raw
# epoll loop; no UDP, so T5 is n/a for them). quorv itself always runs last.
# Needs root and: socat rinetd haproxy nginx libnginx-mod-stream iperf3 wrk curl gcc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
harness=${FWDBENCH:-$root/../shared/fwdbench/fwdbench.sh}
cmake --preset bench -S "$root" >/dev/null
targets=(quorv)
[[ " $* " == *" epoll "* ]] && targets+=(epoll-relay)
[[ " $* " == *" asio "* ]] && targets+=(asio-relay)  # needs libasio-dev
cmake --build "$root/build/bench" -j2 --target "${targets[@]}" >/dev/null
quorv="$root/build/bench/tools/quorv/quorv"
asio_relay="$root/build/bench/bench/asio_relay/asio-relay"
epoll_relay="$root/build/bench/bench/asio_relay/epoll-relay"
floor_bin=$(mktemp /tmp/thread_relay.XXXXXX)
trap 'rm -f "$floor_bin"' EXIT
gcc -O2 -o "$floor_bin" "$(dirname "$harness")/floor/thread_relay.c" -lpthread
opts=()
while [[ $# -gt 0 && $1 == -* ]]; do
  opts+=("$1")
  [[ $1 == -q || $1 == -h ]] || { shift; opts+=("$1"); }
  shift
done
setups=()
for s in "$@"; do
  case $s in
    floor) setups+=("custom:floor=$floor_bin 1234 80 nodelay") ;;
    before) setups+=("custom:before=$("$root/bench/before.sh") tcp 1234 127.0.0.1 80 udp 4321 127.0.0.1 5678") ;;
    before:*) setups+=("custom:${s#before:}=$("$root/bench/before.sh" "${s#before:}") tcp 1234 127.0.0.1 80 udp 4321 127.0.0.1 5678") ;;
    asio) setups+=("custom:asio=$asio_relay tcp 1234 127.0.0.1 80") ;;
    epoll) setups+=("custom:epoll=$epoll_relay tcp 1234 127.0.0.1 80") ;;
    *) setups+=("$s") ;;
  esac
done
"$harness" "${opts[@]}" "${setups[@]}" "custom:quorv=$quorv tcp 1234 127.0.0.1 80 udp 4321 127.0.0.1 5678"
