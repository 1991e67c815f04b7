#!/usr/bin/env bash
# Builds the upgrader, writes a sample installation at data version
# "1.10 A11" into scratch/sample and upgrades it there, as an operator would.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vantor-upgrade vantor-sample >/dev/null
rm -rf scratch/sample
build/vantor-sample scratch/sample --version "1.10 A11" "$@"
cd scratch/sample
../../build/vantor-upgrade
