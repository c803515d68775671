#!/usr/bin/env bash
# Prints the path of the quorv host as built from an earlier commit, building it once into
# /tmp when missing: the "before" of a before-and-after comparison.
# usage: bench/before.sh [COMMIT]   (default: QUORV_BEFORE, else ad6c4d6, the last commit with
#                                    a thread pair per TCP session and a thread per UDP session)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse --short=12 "${1:-${QUORV_BEFORE:-ad6c4d6}}^{commit}")
dir=/tmp/quorv-before-$commit
bin=$dir/build/bench/tools/quorv/quorv
if [[ ! -x $bin ]]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  git -C "$root" archive "$commit" | tar -x -C "$dir"
  cmake --preset bench -S "$dir" >/dev/null
  cmake --build "$dir/build/bench" -j2 --target quorv >/dev/null
fi
echo "$bin"
