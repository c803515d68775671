#!/usr/bin/env bash
# Short fuzz runs of the XML parser and the base64 decoder under ASan+UBSan, on the corpus
# kept in fuzz/corpus/. Usage: .ci/fuzz.sh [BUILD_DIR_ROOT] (default: build); the fuzz
# preset is built in BUILD_DIR_ROOT/fuzz. FUZZ_SECONDS overrides the 60 s per target.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${1:-$root/build}"
build="$build_root/fuzz"
seconds="${FUZZ_SECONDS:-60}"

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target fuzz_xml fuzz_base64

# New inputs go to a scratch folder: the corpus in the repository stays as committed. An
# input that fails is kept in $build/fuzz-artifacts/ for whoever reads the log.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

run() {
  local target="$1" corpus="$2"
  shift 2
  mkdir -p "$scratch/$target"
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$scratch/$target" "$corpus"
}

run fuzz_xml "$root/fuzz/corpus/xml" -dict="$root/fuzz/xml.dict"
run fuzz_base64 "$root/fuzz/corpus/base64"
