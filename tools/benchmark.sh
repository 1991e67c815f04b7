#!/usr/bin/env bash
# Times the whole ladder on a large installation against copying the same
# tree, and reports the upgrader's peak memory and the time of each step.
# Not a test: run it by hand.
#   tools/benchmark.sh [users] [bases] [per-base]
#   tools/benchmark.sh --many-bases     # 200 users, 10,000 + 10,000 small bases
#   tools/benchmark.sh --all            # the default board, twice its users and
#                                       # bases, and the many-bases board
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--all" ]; then
  "$0"
  "$0" 40000 1000 2000
  "$0" --many-bases
  exit 0
fi
if [ "${1:-}" = "--many-bases" ]; then
  set -- 200 10000 20
fi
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
  --mbases "$bases" --fbases "$bases" --per-base "$per_base" >/dev/null
sync
echo "board: $users users, $bases + $bases bases, $per_base per base;" \
  "$(du -sh "$work/board" | cut -f1) in $(find "$work/board" -type f | wc -l) files"

now() { date +%s.%N; }

start=$(now)
cp -a "$work/board" "$work/copy"
sync
copy_seconds=$(echo "$(now) - $start" | bc)
rm -rf "$work/copy"
sync

# Each progress line ends when its step does: the time between line ends is
# the step's time (the banner lines take none).
start=$(now)
last=$start
steps=""
while IFS= read -r line; do
  t=$(now)
  if [ -n "$line" ] && [ "${line#*: }" != "$line" ]; then
    steps+=$(printf '  %-55s %6.2f s' "${line:0:55}" "$(echo "$t - $last" | bc)")$'\n'
  fi
  last=$t
done < <(cd "$work/board" && /usr/bin/time -f "%M" -o "$work/peak-kb" \
           ../../../build/vantor-upgrade)
sync
upgrade_seconds=$(echo "$(now) - $start" | bc)

printf '%s' "$steps"
echo "cp -a + sync:          ${copy_seconds} s"
echo "vantor-upgrade + sync: ${upgrade_seconds} s"
echo "ratio:                 $(echo "scale=2; $upgrade_seconds / $copy_seconds" | bc)"
echo "peak memory:           $(cat "$work/peak-kb") KiB"
