#!/usr/bin/env bash
# Builds the release packages from the Windows tree: the zip
# dist/horolin-<version>-windows-amd64.zip with horolin.exe, horolinctl.exe, the sample
# horolin.cfg, the README for Windows administrators (as README.txt, for
# Notepad), horolin's licence (LICENSE.txt) and the licence of the OpenSSL
# built into horolin.exe (OpenSSL-LICENSE.txt, from the tree's OpenSSL
# source), and the installer dist/horolin-<version>-x64.msi with the same
# files (scripts/msi.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${DIST_TREE:-build/windows}
exe=$tree/horolin.exe
[ -f "$exe" ] || exe=$tree/cmd/horolin/horolin.exe
[ -f "$exe" ] || { echo "dist: no horolin.exe in $tree (run make windows)" >&2; exit 1; }
ctl=$tree/cmd/horolinctl/horolinctl.exe
[ -f "$ctl" ] || { echo "dist: no horolinctl.exe in $tree (run make windows)" >&2; exit 1; }
openssl_licence=$tree/openssl/LICENSE.txt
[ -f "$openssl_licence" ] || { echo "dist: no $openssl_licence (run make windows)" >&2; exit 1; }

version=$(sed -n 's/.*kVersion = "\([^"]*\)".*/\1/p' cmd/horolin/run.h)
[ -n "$version" ] || { echo "dist: version not found in cmd/horolin/run.h" >&2; exit 1; }
name=horolin-$version-windows-amd64

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/horolin.exe"
cp "$ctl" "$stage/horolinctl.exe"
# The text files with CRLF line ends, as Windows tools expect them (older
# Notepad shows a file of bare line feeds as one long line).
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
crlf packaging/horolin.cfg "$stage/horolin.cfg"
crlf packaging/README.md "$stage/README.txt"
crlf LICENSE "$stage/LICENSE.txt"
crlf "$openssl_licence" "$stage/OpenSSL-LICENSE.txt"

# DIST_OUT: where the packages go (dist by default).
out=${DIST_OUT:-dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out/$name.zip"
# Flat: the files unpack straight into the folder chosen for them.
(cd "$stage" && zip -q -X "$out/$name.zip" horolin.exe horolinctl.exe horolin.cfg README.txt \
   LICENSE.txt OpenSSL-LICENSE.txt)
echo "$out/$name.zip:"
unzip -l "$out/$name.zip" | sed -n '4,9p'

msi=$out/horolin-$version-x64.msi
scripts/msi.sh "$stage" "$version" "$msi"
echo "$msi: $(wc -c <"$msi") bytes"
