#!/usr/bin/env bash
# Short fuzz runs under ASan+UBSan, on the corpus kept in fuzz/corpus/: the XML parser and the
# base64 decoder (60 s each), and the gateway clients' readers of network input and the host's
# rules-file parser (30 s each).
# Usage: .ci/fuzz.sh [BUILD_DIR_ROOT] (default: build); the fuzz preset is built in
# BUILD_DIR_ROOT/fuzz. FUZZ_SECONDS and FUZZ_SECONDS_NET override the two times.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${1:-$root/build}"
build="$build_root/fuzz"
seconds="${FUZZ_SECONDS:-60}"
seconds_net="${FUZZ_SECONDS_NET:-30}"

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j2 --target fuzz_xml fuzz_base64 fuzz_http fuzz_ssdp fuzz_url fuzz_soap fuzz_pcp fuzz_rules

# New inputs go to a scratch folder: the corpus in the repository stays as committed. An
# input that fails is kept in $build/fuzz-artifacts/ for whoever reads the log.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

run() {
  local target="$1" seconds="$2" corpus="$3"
  shift 3
  mkdir -p "$scratch/$target"
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$scratch/$target" "$corpus"
}

run fuzz_xml "$seconds" "$root/fuzz/corpus/xml" -dict="$root/fuzz/xml.dict"
run fuzz_base64 "$seconds" "$root/fuzz/corpus/base64"
run fuzz_http "$seconds_net" "$root/fuzz/corpus/http"
run fuzz_ssdp "$seconds_net" "$root/fuzz/corpus/ssdp"
run fuzz_url "$seconds_net" "$root/fuzz/corpus/url"
run fuzz_soap "$seconds_net" "$root/fuzz/corpus/soap" -dict="$root/fuzz/xml.dict"
run fuzz_pcp "$seconds_net" "$root/fuzz/corpus/pcp"
run fuzz_rules "$seconds_net" "$root/fuzz/corpus/rules" -dict="$root/fuzz/rules.dict"
