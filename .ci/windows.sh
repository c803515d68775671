#!/usr/bin/env bash
# .ci/windows.sh - the Windows build: cross-compiles the `windows` preset with MinGW-w64 and
# runs its tests under Wine. As root, installs the cross compiler and Wine when missing.
# The Wine prefix lives in build/windows/wineprefix; one wineserver is kept running for the
# whole test run (without it every program start costs seconds) and stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-x86-64-posix wine wine64 libgtest-dev)
missing=()
for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "windows: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEARCH=win64 WINEDEBUG=-all
# A crash must end the program with its code, not wait in the debugger; no menu entries, no
# downloads of Mono or Gecko. No desktop process either: without a display every message box
# would start one, which fails after about 3 s (far longer on a busy machine) before the box
# falls back to standard error; without it the box fails at once, as on a host with no desktop.
# The test preset sets the same overrides.
export WINEDLLOVERRIDES='winedbg.exe=d;winemenubuilder.exe=d;explorer.exe=d;mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

cmake --preset windows >/dev/null
cmake --build --preset windows

# The server's standard error stays in the log: when the server itself fails, every program
# connected to it waits until its test times out, and its last words are the only trace of why.
wineserver -f -p </dev/null >/dev/null &
wineserver_pid=$!
trap 'wineserver -k 2>/dev/null || true; wait "$wineserver_pid" 2>/dev/null || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1

ctest --preset windows
