#!/usr/bin/env bash
# Times the whole ladder on a large installation against copying the same
# tree, and reports the upgrader's peak memory. Not a test: run it by hand.
#   tools/benchmark.sh [users] [bases] [per-base]
set -euo pipefail
cd "$(dirname "$0")/.."
users="${1:-20000}"
bases="${2:-500}"
per_base="${3:-2000}"
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vantor-upgrade vantor-sample >/dev/null
work="$(pwd)/scratch/benchmark"
rm -rf "$work"
mkdir -p "$work"
build/vantor-sample "$work/board" --version "1.10 A11" --users "$users" \
  --mbases "$bases" --fbases "$bases" --per-base "$per_base"
sync
echo "installation: $(du -sh "$work/board" | cut -f1)"

now() { date +%s.%N; }

start=$(now)
cp -a "$work/board" "$work/copy"
sync
copy_seconds=$(echo "$(now) - $start" | bc)
rm -rf "$work/copy"
sync

start=$(now)
(cd "$work/board" && /usr/bin/time -f "%M" -o "$work/peak-kb" ../../../build/vantor-upgrade >/dev/null)
sync
upgrade_seconds=$(echo "$(now) - $start" | bc)

echo "cp -a + sync:          ${copy_seconds} s"
echo "vantor-upgrade + sync: ${upgrade_seconds} s"
echo "ratio:                 $(echo "scale=2; $upgrade_seconds / $copy_seconds" | bc)"
echo "peak memory:           $(cat "$work/peak-kb") KiB"
