#!/usr/bin/env bash
# Builds the Debian package in build-package/ and checks what it holds:
# lintian finds no error, no warning and nothing at its info level either,
# where the missing hardening and an unstripped section would show (its
# pedantic notes are shown too); the packaged program runs and names its
# version; the manual page is there and formats without a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh package
cmake --preset package >/dev/null
cmake --build --preset package
(cd build-package && cpack -G DEB)
debs=(build-package/vantor-upgrade_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}" >&2; exit 1; }
deb="${debs[0]}"
dpkg-deb -f "$deb" Package Version Maintainer Depends
# lintian warns when run as root (as in a CI container), which is no
# finding about the package.
lintian --display-info --pedantic --fail-on error,warning,info "$deb" 2> >(grep -v '^running with root privileges' >&2)
echo "lintian: no error, no warning, no info"
unpacked=build-package/unpacked
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
first_line="$("$unpacked/usr/bin/vantor-upgrade" --version | head -n 1)"
echo "packaged --version: $first_line"
case "$first_line" in
  "vantor-upgrade "*"1.12 A39"*) ;;
  *) echo "the packaged program does not name its version" >&2; exit 1 ;;
esac
page="$unpacked/usr/share/man/man1/vantor-upgrade.1.gz"
[ -f "$page" ] || { echo "no manual page in the package" >&2; exit 1; }
warnings="$(gzip -dc "$page" | groff -man -ww -z -Tutf8 2>&1)"
[ -z "$warnings" ] || { echo "$warnings" >&2; exit 1; }
echo "package: $deb"
