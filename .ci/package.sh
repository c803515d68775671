#!/usr/bin/env bash
# .ci/package.sh - the builds a user or packager runs, and the Debian package:
#  1. the plain CMake build (no preset) with GCC, Release, warnings as errors, prefix /usr, of
#     what is shipped (the presets built and ran the tests);
#  2. the same with clang;
#  3. cpack -G DEB from the GCC tree, lintian (no errors allowed);
#  4. as root: dpkg -i, use it (quorv --help, the pages, a C program built with pkg-config),
#     then dpkg --purge and a check that nothing of it is left.
# Usage: .ci/package.sh [BUILD_ROOT] (default: the source tree; trees go to BUILD_ROOT/build-plain
# and BUILD_ROOT/build-clang).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${1:-$root}"
gcc_tree="$build_root/build-plain"
clang_tree="$build_root/build-clang"
cd "$root"

need=(cmake g++ clang pkg-config libsystemd-dev gzip file dpkg-dev lintian man-db libgtest-dev libgmock-dev)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  [[ $(id -u) -eq 0 ]] || { echo "package: missing ${missing[*]} (run as root to install)" >&2; exit 1; }
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

echo; echo "=== plain CMake build, GCC"
# The tests were built and run by the presets already: these trees build what is shipped.
cmake -S . -B "$gcc_tree" -DCMAKE_BUILD_TYPE=Release -DQUORV_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORV_BUILD_TESTS=OFF -DQUORV_BUILD_SOAK=OFF >/dev/null
cmake --build "$gcc_tree" -j2

echo "=== plain CMake build, clang"
CC=clang CXX=clang++ cmake -S . -B "$clang_tree" -DCMAKE_BUILD_TYPE=Release -DQUORV_WERROR=ON \
  -DQUORV_BUILD_TESTS=OFF -DQUORV_BUILD_SOAK=OFF >/dev/null
cmake --build "$clang_tree" -j2

echo "=== Debian package: build, lintian, install, use, purge"
rm -f "$gcc_tree"/quorv_*.deb
(cd "$gcc_tree" && cpack -G DEB >/dev/null)
deb="$(ls "$gcc_tree"/quorv_*.deb)"
dpkg-deb --info "$deb"
lintian --fail-on error --no-tag-display-limit "$deb"

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the package needs root" >&2
  exit 0
fi
if dpkg -s quorv >/dev/null 2>&1; then
  echo "package: a quorv package is installed already; not touching it" >&2
  exit 1
fi

scratch="$(mktemp -d)"
# The package goes again whatever happens, so the rest of the run sees the machine as before.
trap 'dpkg --purge quorv >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
dpkg -i "$deb"

cd "$scratch"  # away from the source tree: only installed files may be found
# Each output is taken whole before it is searched: grep -q leaves at the first match, and a
# writer still writing then dies of SIGPIPE, which pipefail reports as a failure (exit 141).
contains() { local out; out="$("${@:2}")"; grep -qF -- "$1" <<<"$out"; }
contains '--config FILE' quorv --help
contains 'external-ip' quorv-upnp --help
contains '/usr/share/man/man1/quorv.1.gz' man -w quorv
contains '/usr/share/man/man3/quorv.3.gz' man -w 3 quorv
man -w quorv-upnp >/dev/null
test -f /etc/quorv.conf
test -f /lib/systemd/system/quorv.service
cat > app.c <<'C'
#include <quorv.h>
#include <stdio.h>
int main(void) {
  if (quorv_init("package test") != 0) return 1;
  if (quorv_start("icmp", 1, "127.0.0.1", 1) != -1) return 1;  /* refused: no thread, no port */
  puts("quorv library ok");
  return 0;
}
C
cc app.c $(pkg-config --cflags --libs quorv) -o app
contains 'quorv library ok' ./app
# libquorv keeps exactly its three exports; everything else a host uses is in libquorv-host.
exports="$(nm -D --defined-only /usr/lib/*/libquorv.so.0 | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')"
[[ $exports == "quorv_init quorv_start quorv_stop " ]] || { echo "package: libquorv exports: $exports" >&2; exit 1; }
contains 'quorv-host' ldd /usr/bin/quorv
contains 'quorv-host' ldd /usr/bin/quorv-upnp
contains '/usr/share/man/man3/quorv-host.3.gz' man -w 3 quorv-host
# The example, built from its installed copy with one cc line.
cc /usr/share/doc/quorv/examples/forward.c $(pkg-config --cflags --libs quorv-host) -o forward
contains 'usage:' sh -c './forward 2>&1; true'
echo "installed package works"

dpkg --purge quorv
left=()
for f in /usr/bin/quorv /usr/bin/quorv-upnp /usr/include/quorv.h /etc/quorv.conf /lib/systemd/system/quorv.service \
         /usr/share/man/man1/quorv.1.gz /usr/share/doc/quorv; do
  [[ -e $f ]] && left+=("$f")
done
ls /usr/lib/*/libquorv.so* /usr/lib/*/libquorv-host.so* >/dev/null 2>&1 && left+=(libquorv)
((${#left[@]} == 0)) || { echo "package: left after purge: ${left[*]}" >&2; exit 1; }
echo "package removed cleanly"
