#!/usr/bin/env bash
# Builds the upgrader, writes a sample installation at data version
# "1.10 A11" into scratch/sample and upgrades it there, as an operator would.
# Says what it is doing at each step and shows the build's progress, so that
# a failure (a missing tool, a compiler error) is never silent.
set -euo pipefail
cd "$(dirname "$0")/.."
# The step that failed, said last; the upgrade's own failures are in its
# output and its exit status, which this script passes on.
step=""
trap 'status=$?; [ -z "$step" ] || echo "run-sample.sh: $step failed (exit status $status)" >&2' EXIT
say() { step="$1"; echo "run-sample.sh: $1..."; }

say "installing what the build needs (only what is missing)"
tools/install-deps.sh
say "configuring the build in build/"
if ! configure_output="$(cmake --preset default 2>&1)"; then
  echo "$configure_output" >&2
  exit 1
fi
if [ -x build/vantor-upgrade ] && [ -x build/vantor-sample ]; then
  say "bringing build/vantor-upgrade and build/vantor-sample up to date"
else
  say "building vantor-upgrade and the sample writer (the first time: 10 to 40 s, by the number of cores)"
fi
cmake --build --preset default --target vantor-upgrade vantor-sample
say "writing a sample installation at data version 1.10 A11 into scratch/sample"
rm -rf scratch/sample
build/vantor-sample scratch/sample --version "1.10 A11" "$@"
cd scratch/sample
say "upgrading scratch/sample with build/vantor-upgrade"
step=""
../../build/vantor-upgrade
