#!/usr/bin/env bash
# A short soak of the ASan+UBSan build: quorv-soak drives the library under a mix of faults
# and fails on a lost or misplaced byte, a crash, a leak or resources left behind (see
# bench/soak/). Usage: .ci/soak.sh [BUILD_DIR_ROOT] (default: build); SOAK_SECONDS overrides
# the 120 s. As root it runs in a network namespace of its own, so its ports meet nobody's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${1:-$root/build}"
build="$build_root/asan"
seconds="${SOAK_SECONDS:-120}"

cd "$root"
echo "soak under faults, ASan+UBSan, ${seconds}s"
cmake --preset asan -B "$build" >/dev/null
cmake --build "$build" -j2 --target quorv-soak

# A small quarantine: freed memory that ASan holds back would otherwise read as growth.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The RSS tolerance adds that quarantine and the sanitizer allocator's caches to the 16 MiB
# allowed for the plain allocator.
soak=("$build/bench/soak/quorv-soak" --seconds "$seconds" --round 30 --rss-tolerance-mib 40)
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' soak "${soak[@]}"
else
  "${soak[@]}"
fi
