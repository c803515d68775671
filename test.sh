#!/usr/bin/env bash
# Builds quorv and runs every test: the release, AddressSanitizer+UndefinedBehaviorSanitizer
# and ThreadSanitizer builds, the short fuzz runs, and the tests against a real UPnP gateway
# daemon in private network namespaces. Installs what a fresh Debian 12 machine lacks.
# Run as root (packages and network namespaces need it); without root the parts that need it
# are skipped with a message.
set -euo pipefail
cd "$(dirname "$0")"

log() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

packages=(cmake ninja-build g++ pkg-config libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev iproute2 abigail-tools python3)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    log "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages (run as root to install): ${missing[*]}" >&2
  fi
fi

presets=(${QUORV_PRESETS:-release asan tsan})
for preset in "${presets[@]}"; do
  log "build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -LE igd
  if [[ $preset == release ]]; then
    log "ABI of libquorv-host against the recorded one"
    .ci/abi.sh build/release
  fi
done

log "Windows build (MinGW-w64), tests under Wine"
.ci/windows.sh

log "fuzz targets, short runs"
.ci/fuzz.sh build
.ci/soak.sh build

if [[ $(id -u) -eq 0 ]]; then
  log "gateway client against the real gateway daemon"
  .ci/igd.sh build/release
else
  echo "skipped: the gateway daemon tests need root (network namespaces)" >&2
fi
.ci/package.sh
log "all tests passed"
