#!/usr/bin/env bash
# Static analysis of the program's own code (platform, fileio, util,
# convert, driver): clang-tidy with the checks of .clang-tidy, and cppcheck.
# Any finding fails the run. Tests, tools and fuzz targets are not checked.
#   tools/run-lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh lint
# The compile commands of the default build tell clang-tidy how each file
# is compiled.
cmake --preset default >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
echo "clang-tidy"
run-clang-tidy -quiet -p build -j "$jobs" '/(platform|fileio|util|convert|driver)/[^/]*\.cpp$' \
  >build/clang-tidy.log 2>&1 || {
  sed -E 's/\x1b\[[0-9;]*m//g' build/clang-tidy.log | grep -E "(warning|error):" | sort -u >&2
  echo "clang-tidy found the above; full log in build/clang-tidy.log" >&2
  exit 1
}
echo "cppcheck"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --error-exitcode=1 --quiet --inline-suppr -I . \
  --template='{file}:{line}: {severity} {id}: {message}' \
  platform fileio util convert driver
