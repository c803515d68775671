#!/usr/bin/env bash
# The C example against the real gateway daemon in namespaces of its own: a rule forwarded,
# mapped and reachable (a client on the internet side gets through), and on Ctrl-C removed,
# with nothing left on the router. Needs root; skips (exit 77) without it or the daemon.
# A second argument picks the router: upnp (the default: a mapping over UPnP, and a client
# from the internet side), pcp (UPnP off: over PCP, and a router restart with the mapping
# lost and restored), cgnat (a router whose own internet address is in the provider's shared
# space: not reachable, and why).
# Usage: router_igd.sh FORWARD_PROGRAM [upnp|pcp|cgnat]
set -euo pipefail
forward="${1:?usage: router_igd.sh FORWARD_PROGRAM [upnp|pcp|cgnat]}"
case="${2:-upnp}"
netns="${QUORV_IGD_NETNS:-$(dirname "$0")/../../../shared/igd/igd-netns.sh}"
skip() { echo "skipped: $*"; [[ ${QUORV_IGD_REQUIRED:-0} == 1 ]] && exit 1; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "needs root to build network namespaces"
[[ -r $netns ]] || skip "no $netns"
command -v miniupnpd >/dev/null || [[ -x /usr/sbin/miniupnpd ]] || skip "miniupnpd not installed"

export IGD_PREFIX="quorvt$$"
case $case in
  pcp) export IGD_NATPMP=yes IGD_UPNP=no ;;
  cgnat) export IGD_WAN_IP=100.64.9.2 ;;
esac
work="$(mktemp -d)"
server=""
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  bash "$netns" down >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$netns" up >/dev/null

# The destination: a server on the client machine's loopback that says hello.
bash "$netns" exec python3 -c '
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7000)); s.listen()
while True:
    c, _ = s.accept(); c.sendall(b"hello\n"); c.close()' &
server=$!

port=18080
bash "$netns" exec "$forward" tcp "$port" 127.0.0.1 7000 >"$work/out" 2>&1 &
pid=$!
waitfor() {  # TEXT SECONDS: until the example printed TEXT
  for _ in $(seq $(( $2 * 10 ))); do grep -qF -- "$1" "$work/out" && return 0; sleep 0.1; done
  echo "no \"$1\" within $2 s; the example printed:"; cat "$work/out"; return 1
}
waitfor "rule listening" 5
case $case in
  upnp)
    waitfor "router: mapped" 10
    waitfor "router: reachable over UPnP at 1.2.3.4:$port" 10
    answer="$(bash "$netns" wan-exec python3 -c '
import socket
with socket.create_connection(("1.2.3.4", '"$port"'), timeout=5) as c:
    print(c.recv(100).decode().strip())')"
    [[ $answer == hello ]] || { echo "the internet side got \"$answer\""; exit 1; }
    waitfor "session " 5
    ;;
  pcp)
    waitfor "router: reachable over PCP at 1.2.3.4:$port" 20
    bash "$netns" reboot >/dev/null
    waitfor "router: lost" 30
    waitfor "router: restored over PCP at 1.2.3.4:$port" 30
    ;;
  cgnat)
    # The daemon refuses (UPnP 501) and will not tell its address: reason 4, the router's
    # own internet address is not public.
    waitfor "router: not reachable over UPnP (reason 4: UPnP 501 ActionFailed)" 30
    ;;
esac

kill -INT "$pid"
wait "$pid"
[[ $case == cgnat ]] || waitfor "router: removed" 1
waitfor "rule removed" 1
left="$(bash "$netns" exec upnpc -u "http://10.254.0.1:5000/rootDesc.xml" -l 2>&1 || true)"
if grep -q -- "$port" <<<"$(grep -E '^ *[0-9]+ (TCP|UDP)' <<<"$left" || true)"; then
  echo "a mapping is left on the router:"; echo "$left"; exit 1
fi
echo "router_igd $case: 1 passed, 0 failed"
