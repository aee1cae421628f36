#!/usr/bin/env bash
# openssl-mingw.sh DIR
# OpenSSL for the Windows tree, as static libraries in DIR/lib with the
# headers in DIR/include and the licence in DIR/LICENSE.txt. The source is
# Debian's own upstream tarball of the version that libssl-dev has here (the
# native build's OpenSSL; once the archive no longer has that source, its
# newest source of the same series), found and fetched with apt's own tools
# so that its SHA256 comes from the signed source index and is checked on download. It is
# built once: while DIR/stamp names the same version and options, nothing is
# done. Called by CMake when it configures the Windows tree; JOBS sets the
# parallel build (default: the cores this process may use).
#
# The system's apt sources are only read: a private apt configuration in
# DIR/apt carries deb-src lines derived from them.
#
# Nothing in a horolin.exe reads OpenSSL's directories (no configuration
# file is loaded, there are no engines and no loadable modules), but their
# paths are compiled in: all lie under C:/Windows/System32/horolin-openssl, a
# folder only Administrators can create (OPENSSLDIR is its ssl subfolder:
# Configure takes a drive-letter path for relative and would put the prefix
# before it).
set -euo pipefail
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
jobs=${JOBS:-$(nproc)}
winroot=C:/Windows/System32/horolin-openssl

version=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null) || {
  echo "openssl-mingw: libssl-dev is not installed (run scripts/setup.sh)" >&2; exit 1; }
upstream=${version#*:}     # no epoch
upstream=${upstream%-*}    # no Debian revision
options=(mingw64 no-shared no-tests no-dso no-engine no-autoload-config
         "--prefix=$winroot" --openssldir=ssl
         --cross-compile-prefix=x86_64-w64-mingw32-)
stamp="openssl $version: ${options[*]}"
if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp" ]; then
  exit 0
fi

log=$dir/build.log
rm -rf "$dir/stamp" "$dir/include" "$dir/lib" "$dir/LICENSE.txt" "$dir/apt" "$dir/src"
: >"$log"
fail() {
  echo "openssl-mingw: $1 (log: $log)" >&2
  tail -n 30 "$log" >&2
  exit 1
}
echo "openssl-mingw: building OpenSSL $version for Windows in $dir (once; -j$jobs)" >&2
start=$(date +%s)

# deb-src twins of the enabled deb entries, in both source formats.
apt=$dir/apt
mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f"
done >"$apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Enabled:[ \t]*[Nn]o/ { next }
       /(^|\n)Types:([^\n]*[ \t])?deb([ \t\n]|$)/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    "$f" >"$apt/sources.list.d/$(basename "$f")"
done
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
         -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
# A source that has no deb-src index fails its part of the update only.
apt-get "${aptopts[@]}" update >>"$log" 2>&1 || echo "openssl-mingw: apt-get update reported errors" >>"$log"
# An archive keeps the sources of its current versions only: when the one
# installed here has been superseded, the newest source of the same 3.0
# series serves (the stamp still names the installed version, so that it is
# built once).
if ! uris=$(apt-get "${aptopts[@]}" source --print-uris "openssl=$version" 2>>"$log"); then
  newest=$(apt-cache "${aptopts[@]}" showsrc openssl 2>>"$log" |
    sed -n 's/^Version: //p' | sort -V | tail -n 1 || true)
  newestUp=${newest#*:}
  newestUp=${newestUp%-*}
  if [ -n "$newest" ] && [ "${newestUp%.*}" = "${upstream%.*}" ] &&
     uris=$(apt-get "${aptopts[@]}" source --print-uris "openssl=$newest" 2>>"$log"); then
    echo "openssl-mingw: no source of openssl $version in the archive; building $newest, its newest ${upstream%.*} source" >&2
    upstream=$newestUp
  else
    # Most often the archive could not be reached: say what apt said first.
    said=$(grep -m 1 -E '^(W|E): ' "$log" || true)
    fail "apt found no source of openssl $version${said:+ ($said)}"
  fi
fi
printf '%s\n' "$uris" >>"$log"
tarball=openssl_$upstream.orig.tar.gz
line=$(printf '%s\n' "$uris" | grep -E "^'[^']*' $tarball [0-9]+ SHA256:[0-9a-f]{64}\$" | head -n 1) ||
  fail "no $tarball with a SHA256 among the source's files"
uri=$(printf '%s\n' "$line" | sed -E "s/^'([^']*)'.*/\1/")
sha=$(printf '%s\n' "$line" | sed -E 's/.* SHA256:([0-9a-f]{64})$/\1/')
mkdir -p "$dir/src"
/usr/lib/apt/apt-helper download-file "$uri" "$dir/src/$tarball" "SHA256:$sha" >>"$log" 2>&1 ||
  fail "download of $tarball failed"

tar -xzf "$dir/src/$tarball" -C "$dir/src" || fail "cannot unpack $tarball"
src=$dir/src/openssl-$upstream
[ -f "$src/Configure" ] || fail "no Configure in $tarball"
(cd "$src" && ./Configure "${options[@]}") >>"$log" 2>&1 || fail "Configure failed"
make -C "$src" -j "$jobs" build_libs >>"$log" 2>&1 || fail "build failed"

mkdir -p "$dir/include" "$dir/lib"
cp -R "$src/include/openssl" "$dir/include/"
cp "$src/libcrypto.a" "$src/libssl.a" "$dir/lib/"
cp "$src/LICENSE.txt" "$dir/LICENSE.txt"
rm -rf "$dir/src" "$apt"
printf '%s\n' "$stamp" >"$dir/stamp"
echo "openssl-mingw: done in $(($(date +%s) - start)) s" >&2
