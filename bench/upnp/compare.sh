#!/usr/bin/env bash
# bench/upnp/compare.sh QUORV_UPNP [RUNS] - times quorv-upnp beside the daemon's reference
# client (upnpc) against the real gateway daemon in a private namespace network: finding the
# gateway by SSDP (inside the namespaces only), then listing three mappings, adding one and
# deleting one with the description URL given (no SSDP); then `quorv-upnp check` per protocol
# (PCP, NAT-PMP, UPnP: a mapping made and removed) beside natpmpc and upnpc doing the same.
# As root. Uses hyperfine when installed, else a loop of date +%s%N. Figures go to stdout.
set -euo pipefail

tool="$(readlink -f "${1:?usage: compare.sh path/to/quorv-upnp [RUNS]}")"
runs="${2:-30}"
root="$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null || (cd "$(dirname "$0")/../.." && pwd))"
netns="$root/../shared/igd/igd-netns.sh"
[ "$(id -u)" = 0 ] || { echo "compare.sh: must run as root" >&2; exit 1; }
[ -x "$tool" ] || { echo "compare.sh: $tool is not executable" >&2; exit 1; }

export IGD_PREFIX="quorvb$$"
export IGD_NATPMP=yes  # the daemon answers NAT-PMP and PCP beside UPnP
trap 'bash "$netns" down >/dev/null 2>&1 || true' EXIT
bash "$netns" up >/dev/null 2>&1
url="$(bash "$netns" env | sed -n 's/^IGD_DESC_URL=//p')"
client="$(bash "$netns" env | sed -n 's/^IGD_CLIENT_IP=//p')"
in_ns() { bash "$netns" exec "$@"; }

# Three mappings for the listings.
for p in 7001 7002 7003; do in_ns upnpc -u "$url" -e "bench $p" -a "$client" "$p" "$p" TCP >/dev/null; done

echo "quorv-upnp vs upnpc against miniupnpd in a namespace ($runs runs each, description URL given)"
if command -v hyperfine >/dev/null; then
    hf() { in_ns hyperfine -N --warmup 3 --runs "$runs" --style basic "$@"; }
    echo "== discover (SSDP search and description)"
    hf -n "quorv-upnp discover" "$tool discover" -n "upnpc -s" "upnpc -s"
    echo "== list (three mappings)"
    hf -n "quorv-upnp list" "$tool --url $url list" -n "upnpc -l" "upnpc -u $url -l"
    echo "== add"
    hf --prepare "upnpc -u $url -d 9000 TCP" \
       -n "quorv-upnp add" "$tool --url $url add 9000 $client 9000 tcp" \
       -n "upnpc -a" "upnpc -u $url -a $client 9000 9000 TCP"
    echo "== del"
    hf --prepare "upnpc -u $url -a $client 9000 9000 TCP" \
       -n "quorv-upnp del" "$tool --url $url del 9000 tcp" \
       -n "upnpc -d" "upnpc -u $url -d 9000 TCP"
    echo "== one mapping made and removed, per protocol (check also asks all three protocols first)"
    gw="$(bash "$netns" env | sed -n 's/^IGD_GATEWAY_IP=//p')"
    hf -n "quorv-upnp check --via pcp" "$tool check --via pcp 9000" \
       -n "quorv-upnp check --via nat-pmp" "$tool check --via nat-pmp 9000" \
       -n "quorv-upnp check --via upnp" "$tool check --via upnp 9000" \
       -n "natpmpc -a, -a 0" "sh -c 'natpmpc -g $gw -a 9000 9000 tcp 120 >/dev/null && natpmpc -g $gw -a 9000 0 tcp 0 >/dev/null'" \
       -n "upnpc -a, -d (URL given)" "sh -c 'upnpc -u $url -a $client 9000 9000 TCP >/dev/null && upnpc -u $url -d 9000 TCP >/dev/null'"
    echo "== diagnosis"
    hf -n "quorv-upnp check" "$tool check" -n "natpmpc (address)" "natpmpc -g $gw" -n "upnpc -s" "upnpc -s"
else
    # mean wall time in ms of RUNS runs of a command line, each after an optional preparation
    mean() {
        local prepare="$1"; shift
        in_ns bash -c '
            prepare="$1"; runs="$2"; shift 2; total=0
            for _ in $(seq "$runs"); do
                [ -z "$prepare" ] || eval "$prepare" >/dev/null 2>&1 || true
                t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N)
                total=$((total + t1 - t0))
            done
            echo "scale=2; $total / $runs / 1000000" | bc' _ "$prepare" "$runs" "$@"
    }
    printf '%-22s %s ms\n' "quorv-upnp discover" "$(mean '' "$tool" discover)"
    printf '%-22s %s ms\n' "upnpc -s" "$(mean '' upnpc -s)"
    printf '%-22s %s ms\n' "quorv-upnp list" "$(mean '' "$tool" --url "$url" list)"
    printf '%-22s %s ms\n' "upnpc -l" "$(mean '' upnpc -u "$url" -l)"
    printf '%-22s %s ms\n' "quorv-upnp add" "$(mean "upnpc -u $url -d 9000 TCP" "$tool" --url "$url" add 9000 "$client" 9000 tcp)"
    printf '%-22s %s ms\n' "upnpc -a" "$(mean "upnpc -u $url -d 9000 TCP" upnpc -u "$url" -a "$client" 9000 9000 TCP)"
    printf '%-22s %s ms\n' "quorv-upnp del" "$(mean "upnpc -u $url -a $client 9000 9000 TCP" "$tool" --url "$url" del 9000 tcp)"
    printf '%-22s %s ms\n' "upnpc -d" "$(mean "upnpc -u $url -a $client 9000 9000 TCP" upnpc -u "$url" -d 9000 TCP)"
fi
