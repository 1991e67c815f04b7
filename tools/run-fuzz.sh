#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang++, libFuzzer, ASan, UBSan)
# and runs each one for a bounded time from its seeds in fuzz/corpus/. Any
# input that breaks a property, crashes or hangs fails the run; it is kept
# in build-fuzz/findings/ to be replayed with `build-fuzz/fuzz/fuzz_<what> FILE`.
#   tools/run-fuzz.sh [seconds per target, default 20] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(text dates record_tables batch file_buffer config steps journal copy_file commit manifest options)
tools/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
findings="$PWD/build-fuzz/findings"
mkdir -p "$findings"
status=0
for what in "${targets[@]}"; do
  # New inputs go to a scratch corpus, so the seeds in the repository stay
  # as they are.
  scratch=$(mktemp -d)
  echo "fuzz_$what: ${seconds}s"
  if ! "build-fuzz/fuzz/fuzz_$what" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$what-" "$scratch" "fuzz/corpus/$what" \
      >"build-fuzz/fuzz_$what.log" 2>&1; then
    echo "fuzz_$what FAILED; see build-fuzz/fuzz_$what.log and $findings" >&2
    grep -E "property failed|ERROR|SUMMARY" "build-fuzz/fuzz_$what.log" | head -5 >&2 || true
    status=1
  fi
  grep -E "^stat::number_of_executed_units|DONE" "build-fuzz/fuzz_$what.log" | tail -2 || true
  rm -rf "$scratch"
done
exit $status
