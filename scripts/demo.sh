#!/usr/bin/env bash
# The README's run command: shows horolin.exe running under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$PWD/build/windows/wineprefix
scripts/wine-run "$prefix" build/windows/horolin.exe -version
WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
