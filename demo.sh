#!/usr/bin/env bash
# Builds what the demo needs (the library and quorv-demo, Release, in build/demo: no tests, no
# benchmarks) and runs the demo program: TCP 1234 -> 127.0.0.1:80 and, for its first 20
# seconds, UDP 4321 -> 127.0.0.1:5678. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")"
packages=(cmake ninja-build g++ pkg-config libsystemd-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})) && [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
cmake --preset demo >/dev/null
cmake --build --preset demo
echo "quorv-demo forwards TCP 1234 -> 127.0.0.1:80 and, for its first 20 seconds, UDP 4321 -> 127.0.0.1:5678; Ctrl-C ends it."
exec build/demo/demo/quorv-demo
