#!/usr/bin/env bash
# .ci/abi.sh BUILD_DIR [--record] - guards the ABI of libquorv-host.
# Compares the library just built with the ABI recorded in abi/ (libabigail): any change to
# an existing function or type fails, added functions pass. A deliberate change records the
# new ABI in the same commit (--record), and an incompatible one raises the soname as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: .ci/abi.sh BUILD_DIR [--record]}"
lib="$(ls "$build"/src/host/libquorv-host.so.* 2>/dev/null | grep -E '\.so\.[0-9]+$' | head -1)"
[[ -n $lib ]] || { echo "abi: no libquorv-host.so.N in $build/src/host" >&2; exit 1; }
if ! command -v abidiff >/dev/null; then
  [[ $(id -u) -eq 0 ]] || { echo "abi: abigail-tools missing (run as root to install)" >&2; exit 1; }
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq abigail-tools >/dev/null
fi
soname="$(basename "$lib")"
recorded="$root/abi/$soname.abi"
dump() { abidw --headers-dir "$root/include" --drop-private-types --exported-interfaces-only --no-show-locs --no-corpus-path "$lib"; }
if [[ ${2:-} == --record ]]; then
  dump > "$recorded"
  echo "abi: recorded $recorded"
  exit 0
fi
if [[ ! -f $recorded ]]; then
  echo "abi: no ABI recorded for $soname (a new soname): record it with .ci/abi.sh $build --record" >&2
  exit 1
fi
current="$(mktemp)"
trap 'rm -f "$current"' EXIT
dump > "$current"
if abidiff --no-added-syms "$recorded" "$current"; then
  echo "abi: $soname unchanged against $recorded"
else
  echo "abi: $soname differs from the recorded ABI (above). A change to a released function or type" >&2
  echo "     breaks callers: keep it, or raise the soname and record with .ci/abi.sh $build --record." >&2
  exit 1
fi
