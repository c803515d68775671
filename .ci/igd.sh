#!/usr/bin/env bash
# .ci/igd.sh BUILD_DIR - runs the gateway client's tests against the real gateway daemon.
# As root: installs Debian's daemon and its reference client when missing, then runs the
# ctest entries labelled "igd" of BUILD_DIR. Each test program builds its own private
# network in namespaces (named quorvt<pid>) and tears it down; here they must not skip.
set -euo pipefail

build="${1:?usage: .ci/igd.sh BUILD_DIR}"
root="$(git -C "$(dirname "$0")" rev-parse --show-toplevel 2>/dev/null || (cd "$(dirname "$0")/.." && pwd))"
netns="$root/../shared/igd/igd-netns.sh"
[ -r "$netns" ] || { echo "igd: $netns not found" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "igd: must run as root" >&2; exit 1; }

if ! command -v miniupnpd >/dev/null || ! command -v upnpc >/dev/null || ! command -v nft >/dev/null; then
    apt-get update -qq
    bash "$netns" install-deps
fi

# Setups left behind by test programs that died before their teardown (only those whose
# program is gone; a run beside this one keeps its own).
sweep() {
    local dir name pid
    for dir in /run/igd-netns/quorvt*; do
        [ -d "$dir" ] || continue
        name="${dir##*/}"; pid="${name#quorvt}"
        case "$pid" in ''|*[!0-9]*) continue ;; esac
        kill -0 "$pid" 2>/dev/null && continue
        IGD_PREFIX="$name" bash "$netns" down || true
    done
}
trap sweep EXIT

QUORV_IGD_REQUIRED=1 QUORV_IGD_NETNS="$netns" \
    ctest --test-dir "$build" -L igd --output-on-failure --no-tests=error -j2 --timeout 300
