#!/usr/bin/env bash
# Builds quorv (release) and runs the demo program: TCP 1234 -> 127.0.0.1:80 and, for its
# first 20 seconds, UDP 4321 -> 127.0.0.1:5678. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")"
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})) && [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
cmake --preset release >/dev/null
cmake --build --preset release
if [[ -x build/release/demo/quorv-demo ]]; then
  echo "quorv-demo forwards TCP 1234 -> 127.0.0.1:80 and, for its first 20 seconds, UDP 4321 -> 127.0.0.1:5678; Ctrl-C ends it."
  exec build/release/demo/quorv-demo
fi
# Until the demo program exists: the command-line host with the demo's TCP rule.
echo "quorv forwards TCP 1234 -> 127.0.0.1:80; Ctrl-C ends it."
exec build/release/tools/quorv/quorv tcp 1234 127.0.0.1 80
