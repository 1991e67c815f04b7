#!/usr/bin/env bash
# Cross-builds the Windows .exe files with mingw-w64, runs the whole test
# suite under Wine (headless, in a prefix inside build-windows/), and checks
# that the Windows upgrader turns a sample installation at "1.10 A11" into
# the same bytes as the Linux one.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
tools/install-windows-deps.sh

export WINEPREFIX="$root/build-windows/wine"
export WINEDEBUG=-all
# No prompts for the .NET and HTML runtimes a new prefix would offer.
export WINEDLLOVERRIDES="mscoree,mshtml="
# One Wine server for the whole run, started before the prefix is made, so
# each test process starts at once and none meets a server on its way out;
# it is ended at the end unless it was running already.
mkdir -p "$WINEPREFIX"
if wineserver -p 2>/dev/null; then
  trap 'wineserver -k || true' EXIT
fi
[ -e "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
# The first Wine process of a server starts the prefix's services, and they
# hold that process's standard output and error open for as long as they
# run: a test (or the test discovery) that came first would never seem to
# end. A throwaway process starts them, with nothing of ours open.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true

cmake --preset windows
cmake --build --preset windows
# Each Wine process takes a while to start: the killed sweep, two processes
# a call, kills at every third call here (the Linux run kills at every one).
# Now and then a test process under a busy Wine server ends at once without
# printing a line (seen once in about 400 tests, on a unit test that passes
# on every rerun); a test that fails is run once more, so only a failure
# that repeats fails the run.
VANTOR_KILL_SWEEP_STRIDE=3 ctest --preset windows --repeat until-pass:2

# The same sample, upgraded by each build in the same place. The clock
# stands still, so the scan records' stamps agree too.
cmake --preset default >/dev/null
cmake --build --preset default --target vantor-sample vantor-upgrade vantor-fault-runner >/dev/null
work="$root/scratch/windows-compare"
rm -rf "$work"
mkdir -p "$work"
build/vantor-sample "$work/board" --version "1.10 A11" --seed 20261221 \
  --users 120 --mbases 6 --fbases 6 --per-base 40 >/dev/null
cp -a "$work/board" "$work/original"

upgrade() {  # upgrade NAME PROGRAM [ARGS...]: upgrades a fresh copy into $work/NAME
  local name="$1"
  shift
  rm -rf "$work/board"
  cp -a "$work/original" "$work/board"
  (cd "$work/board" && "$@" | tr -d '\r' >"$work/$name.out")
  mv "$work/board" "$work/$name"
}
now="--now=2026-12-21 03:30:00"
upgrade linux-fixed "$root/build/vantor-fault-runner" "$now"
upgrade windows-fixed wine "$root/build-windows/vantor-fault-runner.exe" "$now"
upgrade linux "$root/build/vantor-upgrade"
upgrade windows wine "$root/build-windows/vantor-upgrade.exe"

grep -q '^Complete!$' "$work/linux-fixed.out" || { echo "the Linux upgrade did not complete" >&2; exit 1; }
diff -r "$work/linux-fixed" "$work/windows-fixed"
diff "$work/linux-fixed.out" "$work/windows-fixed.out"
# With the real clock only the scan records may differ, by their stamps.
diff -r -x '*.scn' "$work/linux" "$work/windows"
diff "$work/linux.out" "$work/windows.out"
# A board written by the Windows sample writer, upgraded by the Windows
# build: only the files that hold directories differ, by their "\" paths.
wine "$root/build-windows/vantor-sample.exe" "$work/winboard" --version "1.10 A11" --seed 20261221 \
  --users 120 --mbases 6 --fbases 6 --per-base 40 >/dev/null
(cd "$work/winboard" && wine "$root/build-windows/vantor-fault-runner.exe" "$now" | tr -d '\r' \
  >"$work/winboard.out")
diff -r -x vantor.dat -x mbases.dat -x servers.dat "$work/linux-fixed" "$work/winboard"
diff "$work/linux-fixed.out" "$work/winboard.out"
echo "same bytes: $(find "$work/windows-fixed" -type f | wc -l) files of the Linux and the Windows upgrade agree"
