#!/usr/bin/env bash
# Times the whole ladder on a large installation against copying the same
# tree, and reports the upgrader's peak memory and the time of each step.
# Not a test: run it by hand.
#   tools/benchmark.sh [--runs N] [--dir DIR] [users] [bases] [per-base]
#   tools/benchmark.sh [--runs N] [--dir DIR] --many-bases  # 200 users, 10,000 + 10,000
#                                                           # small bases
#   tools/benchmark.sh [--runs N] [--dir DIR] --all  # the default board, twice its users
#                                                    # and bases, and the many-bases board
# The boards are made in DIR/vantor-benchmark (scratch/benchmark unless given),
# so that the file system they are timed on can be chosen.
# Each of the N runs (3 unless given) copies the board and upgrades the copy,
# side by side; the timings of a busy machine scatter widely, so the medians
# are what to compare.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
work="$(pwd)/scratch/benchmark"
dir_args=()
while [ "${1:-}" = "--runs" ] || [ "${1:-}" = "--dir" ]; do
  if [ "$1" = "--runs" ]; then
    runs="$2"
  else
    work="$(cd "$2" && pwd)/vantor-benchmark"
    dir_args=(--dir "$2")
  fi
  shift 2
done
if [ "${1:-}" = "--all" ]; then
  "$0" --runs "$runs" "${dir_args[@]}"
  "$0" --runs "$runs" "${dir_args[@]}" 40000 1000 2000
  "$0" --runs "$runs" "${dir_args[@]}" --many-bases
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
upgrader="$(pwd)/build/vantor-upgrade"
rm -rf "$work"
mkdir -p "$work"
# The sample names its data directory by its full name, so each run's copy
# takes the board's own place: the original waits beside it.
board="$work/board"
build/vantor-sample "$board" --version "1.10 A11" --users "$users" \
  --mbases "$bases" --fbases "$bases" --per-base "$per_base" >/dev/null
mv "$board" "$work/original"
sync
echo "board: $users users, $bases + $bases bases, $per_base per base;" \
  "$(du -sh "$work/original" | cut -f1) in $(find "$work/original" -type f | wc -l) files"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

copies=""
upgrades=""
ratios=""
peaks=""
for run in $(seq 1 "$runs"); do
  # The copy is the run's reference and also the board it upgrades.
  start=$(now)
  cp -a "$work/original" "$board"
  sync
  copy_seconds=$(echo "$(now) - $start" | bc)

  # Each progress line ends when its step does: the time between line ends
  # is the step's time (the banner lines take none).
  start=$(now)
  last=$start
  steps=""
  while IFS= read -r line; do
    t=$(now)
    if [ -n "$line" ] && [ "${line#*: }" != "$line" ]; then
      steps+=$(printf '    %-55s %6.2f s' "${line:0:55}" "$(echo "$t - $last" | bc)")$'\n'
    fi
    last=$t
  done < <(cd "$board" && /usr/bin/time -f "%M" -o "$work/peak-kb" \
             "$upgrader")
  sync
  upgrade_seconds=$(echo "$(now) - $start" | bc)
  ratio=$(echo "scale=2; $upgrade_seconds / $copy_seconds" | bc)

  echo "  run $run: cp -a + sync $(printf '%.2f' "$copy_seconds") s," \
    "vantor-upgrade + sync $(printf '%.2f' "$upgrade_seconds") s, ratio $ratio," \
    "peak memory $(cat "$work/peak-kb") KiB"
  printf '%s' "$steps"
  copies+="$copy_seconds"$'\n'
  upgrades+="$upgrade_seconds"$'\n'
  ratios+="$ratio"$'\n'
  peaks+="$(cat "$work/peak-kb")"$'\n'
  rm -rf "$board"
  sync
done

echo "medians of $runs runs:"
echo "  cp -a + sync:          $(printf '%.2f' "$(printf '%s' "$copies" | median)") s"
echo "  vantor-upgrade + sync: $(printf '%.2f' "$(printf '%s' "$upgrades" | median)") s"
echo "  ratio:                 $(printf '%.2f' "$(printf '%s' "$ratios" | median)")"
echo "  peak memory (highest): $(printf '%s' "$peaks" | sort -n | tail -1) KiB"
