#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, when it
# is missing: the compiler, CMake, Ninja and GoogleTest. The program itself
# needs nothing beyond the standard library. Extra groups on request:
#   clang    clang++, for the second compiler's build
#   package  what `cpack -G DEB`, lintian's check of the package and the
#            manual page check use
#   fuzz     clang++ and its libFuzzer runtime, for the fuzz targets
#   lint     clang-tidy and cppcheck, for the static analysis
#   strace   strace, for the benchmark's count of system calls (--calls)
#   windows  the mingw-w64 cross compiler (POSIX threading flavour, whose C++
#            library has std::thread and std::mutex), Wine to run the .exe
#            files, and the GoogleTest sources, which the build compiles for
#            Windows; without Wine's recommended packages, which it does not
#            need to run console programs
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev)
apt_options=()
for group in "$@"; do
  case "$group" in
    clang) packages+=(clang) ;;
    package) packages+=(dpkg-dev file groff-base lintian) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    lint) packages+=(clang-tidy cppcheck) ;;
    strace) packages+=(strace) ;;
    windows)
      packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest)
      apt_options+=(--no-install-recommends)
      ;;
    *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${apt_options[@]}" "${missing[@]}"
