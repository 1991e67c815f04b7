#!/usr/bin/env bash
# Times the whole ladder on a large installation against copying the same
# tree, and reports the upgrader's peak memory and the time of each step.
# Not a test: run it by hand.
#   tools/benchmark.sh [--runs N] [--dir DIR] [--calls] [--lived-in] [users] [bases] [per-base]
#   tools/benchmark.sh [...] --many-bases  # 200 users, 10,000 + 10,000 small bases
#   tools/benchmark.sh [--runs N] [--dir DIR] [--calls] --all
# The default board has 20,000 users, 500 + 500 bases and 2,000 lastread
# records and listing entries per base. --lived-in shapes it as boards are
# after years of use (vantor-sample --lived-in): listed names of up to 120
# characters, indexes left from an earlier run, missing files and message
# base directories, bases over several directories, names outside ASCII.
# --all runs the default board, twice its users and bases, and the
# many-bases board, each tidy and lived-in.
# The boards are made in DIR/vantor-benchmark (scratch/benchmark unless given),
# so that the file system they are timed on can be chosen.
# Each of the N runs (3 unless given) copies the board and upgrades the copy,
# side by side; the timings of a busy machine scatter widely, so the medians
# are what to compare. --calls then upgrades one more fresh copy under
# `strace -c -f` and lists the system calls by kind: their count, and their
# count per file of the board. The last line of each board says whether it
# meets the targets: a median ratio of at most 1.5 and a peak of at most
# 8 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."

max_ratio=1.5
max_peak_kb=8192

runs=3
work="$(pwd)/scratch/benchmark"
dir_args=()
calls=""
lived_in=""
all=""
sizes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --dir) work="$(cd "$2" && pwd)/vantor-benchmark"; dir_args=(--dir "$2"); shift 2 ;;
    --calls) calls=yes; shift ;;
    --lived-in) lived_in=yes; shift ;;
    --all) all=yes; shift ;;
    --many-bases) sizes=(200 10000 20); shift ;;
    --*) echo "benchmark.sh: unknown option $1" >&2; exit 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
common=(--runs "$runs" "${dir_args[@]}")
[ -n "$calls" ] && common+=(--calls)
if [ -n "$all" ]; then
  # Each board's verdict again at the end, where all of them can be read
  # together.
  verdicts="$(mktemp)"
  trap 'rm -f "$verdicts"' EXIT
  export VANTOR_BENCHMARK_VERDICTS="$verdicts"
  for shape in tidy lived-in; do
    shape_flag=()
    [ "$shape" = lived-in ] && shape_flag=(--lived-in)
    "$0" "${common[@]}" "${shape_flag[@]}"
    "$0" "${common[@]}" "${shape_flag[@]}" 40000 1000 2000
    "$0" "${common[@]}" "${shape_flag[@]}" --many-bases
  done
  echo "all boards:"
  cat "$verdicts"
  exit 0
fi
users="${sizes[0]:-20000}"
bases="${sizes[1]:-500}"
per_base="${sizes[2]:-2000}"
shape_args=()
shape="tidy"
if [ -n "$lived_in" ]; then
  shape_args=(--lived-in)
  shape="lived-in"
fi

if [ -n "$calls" ]; then
  tools/install-deps.sh strace
else
  tools/install-deps.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default --target vantor-upgrade vantor-sample >/dev/null
upgrader="$(pwd)/build/vantor-upgrade"
rm -rf "$work"
mkdir -p "$work"
# The sample names its data directory by its full name, so each run's copy
# takes the board's own place: the original waits beside it.
board="$work/board"
build/vantor-sample "$board" --version "1.10 A11" --users "$users" \
  --mbases "$bases" --fbases "$bases" --per-base "$per_base" "${shape_args[@]}" >/dev/null
mv "$board" "$work/original"
sync
files=$(find "$work/original" -type f | wc -l)
label="$shape board: $users users, $bases + $bases bases, $per_base per base"
echo "$label; $(du -sh "$work/original" | cut -f1) in $files files"

# Microseconds from the shell's own clock: the loop that reads the
# upgrader's lines starts no process, so that it keeps up with a step that
# writes a line for each of hundreds of bases and adds nothing to the time.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
seconds() { printf '%d.%06d' $(($1 / 1000000)) $(($1 % 1000000)); }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

copies=""
upgrades=""
ratios=""
peaks=""
for run in $(seq 1 "$runs"); do
  # The copy is the run's reference and also the board it upgrades.
  start=$(now_us)
  cp -a "$work/original" "$board"
  sync
  copy_seconds=$(seconds $(($(now_us) - start)))

  # Each progress line ends when its step does: the time between line ends
  # is the step's time. A step's further lines (a message for each base the
  # scan step cannot do, then its "OK") count to it; the time up to
  # "Complete!" is the commit of the batch and the last stamp; the banner
  # lines take none.
  start=$(now_us)
  last=$start
  labels=()
  times=()
  pending=0
  continues=""
  closed=""
  while IFS= read -r line; do
    [ -z "$closed" ] || continue
    t=${EPOCHREALTIME//[!0-9]/}
    spent=$((t - last + pending))
    last=$t
    pending=0
    if [ -z "$line" ]; then
      pending=$spent
      continues=""
    elif [ "$line" = "Complete!" ]; then
      labels+=("commit of the batch, version stamp")
      times+=("$spent")
      closed=yes
    elif [ "${line#*: }" != "$line" ]; then
      labels+=("${line:0:55}")
      times+=("$spent")
      continues=yes
    elif [ -n "$continues" ]; then
      times[-1]=$((times[-1] + spent))
    fi
  done < <(cd "$board" && /usr/bin/time -f "%M" -o "$work/peak-kb" \
             "$upgrader")
  # The peak is written once the upgrader has ended.
  wait $! || true
  sync
  upgrade_seconds=$(seconds $(($(now_us) - start)))
  ratio=$(echo "scale=2; $upgrade_seconds / $copy_seconds" | bc)
  steps=""
  for i in "${!labels[@]}"; do
    steps+=$(printf '    %-55s %6.2f s' "${labels[i]}" "$(seconds "${times[i]}")")$'\n'
  done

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

median_ratio=$(printf '%.2f' "$(printf '%s' "$ratios" | median)")
peak=$(printf '%s' "$peaks" | sort -n | tail -1)
echo "medians of $runs runs:"
echo "  cp -a + sync:          $(printf '%.2f' "$(printf '%s' "$copies" | median)") s"
echo "  vantor-upgrade + sync: $(printf '%.2f' "$(printf '%s' "$upgrades" | median)") s"
echo "  ratio:                 $median_ratio"
echo "  peak memory (highest): $peak KiB"

if [ -n "$calls" ]; then
  # Not timed: strace slows every call down. -f follows the worker threads.
  cp -a "$work/original" "$board"
  (cd "$board" && strace -c -f -o "$work/calls.txt" "$upgrader" >/dev/null)
  rm -rf "$board"
  echo "system calls of one upgrade (strace -c -f), for $files files:"
  printf '  %-20s %10s %10s %10s\n' "call" "count" "per file" "errors"
  # The table's rows: the count is the fourth column, the name the last, and
  # the errors column is empty for calls that never failed.
  awk -v files="$files" '
    /^-+/ { table = !table; next }
    table && $NF != "total" && $NF != "syscall" {
      errors = (NF == 6) ? $5 : 0
      printf "  %-20s %10d %10.2f %10d\n", $NF, $4, $4 / files, errors
    }' "$work/calls.txt" | sort -k2,2nr
  awk -v files="$files" '$NF == "total" { printf "  %-20s %10d %10.2f\n", "total", $4, $4 / files }' \
    "$work/calls.txt"
fi

verdict="met"
reasons="ratio $median_ratio"
if [ "$(echo "$median_ratio <= $max_ratio" | bc)" -eq 1 ]; then
  reasons+=" <= $max_ratio"
else
  reasons+=" > $max_ratio"
  verdict="NOT met"
fi
if [ "$peak" -le "$max_peak_kb" ]; then
  reasons+=", peak $peak KiB <= $max_peak_kb KiB"
else
  reasons+=", peak $peak KiB > $max_peak_kb KiB"
  verdict="NOT met"
fi
line="targets $verdict on the $label ($reasons)"
echo "$line"
[ -z "${VANTOR_BENCHMARK_VERDICTS:-}" ] || echo "  $line" >>"$VANTOR_BENCHMARK_VERDICTS"
