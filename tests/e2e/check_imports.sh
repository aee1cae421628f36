#!/usr/bin/env bash
# The exe must run on a bare Windows: it may import only system DLLs.
set -euo pipefail
exe=$1
allowed='^(kernel32|advapi32|ws2_32|msvcrt|user32|shell32|iphlpapi|ntdll|bcrypt|ole32|secur32|crypt32|userenv|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')
[ -n "$dlls" ] || { echo "no imports read from $exe"; exit 1; }
bad=0
for d in $dlls; do
  if ! [[ $d =~ $allowed ]]; then echo "unexpected import: $d"; bad=1; fi
done
echo "imports: $(echo $dlls | tr '\n' ' ')"
exit $bad
