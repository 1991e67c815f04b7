#!/usr/bin/env bash
# Installs what the Windows build and its tests need from Debian's packages,
# when it is missing: the mingw-w64 cross compiler (POSIX threading flavour,
# whose C++ library has std::thread and std::mutex), Wine to run the .exe
# files, and the GoogleTest sources, which the build compiles for Windows.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
