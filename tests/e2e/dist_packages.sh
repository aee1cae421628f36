#!/usr/bin/env bash
# The release packages as scripts/dist.sh builds them from a Windows tree:
# the zip and the MSI carry the same files, every text file among them
# with CRLF line ends (Notepad's), and the MSI's version of a development
# build counts the commits.
#
# usage: dist_packages.sh SOURCE_DIR WINDOWS_TREE WORKDIR
set -euo pipefail
src=$1 tree=$2 work=$3
rm -rf "$work"
mkdir -p "$work/zip" "$work/msi"
fail() { echo "FAIL: $*"; exit 1; }

DIST_TREE=$tree DIST_OUT=$work "$src/scripts/dist.sh" >"$work/dist.log" 2>&1 || { cat "$work/dist.log"; fail "dist.sh"; }
zip=$(ls "$work"/horolin-*-windows-amd64.zip)
msi=$(ls "$work"/horolin-*-x64.msi)
unzip -q "$zip" -d "$work/zip"
msiextract -C "$work/msi" "$msi" >/dev/null
# msiextract lays the files out under the installation folder.
msi_dir=$(dirname "$(find "$work/msi" -name horolin.exe | head -n 1)")
[ -f "$msi_dir/horolin.exe" ] || fail "no horolin.exe in the MSI"

texts="horolin.cfg README.txt LICENSE.txt OpenSSL-LICENSE.txt"
for where in "$work/zip" "$msi_dir"; do
  for f in $texts; do
    [ -s "$where/$f" ] || fail "$f missing in $where"
    # Every line ends CR LF: no line feed without its carriage return, and
    # the last line ends as well.
    lf=$(tr -cd '\n' <"$where/$f" | wc -c)
    crlf=$(grep -c $'\r$' "$where/$f" || true)
    [ "$lf" -gt 0 ] && [ "$lf" -eq "$crlf" ] || fail "$where/$f: $crlf of $lf lines end in CRLF"
    [ "$(tail -c 2 "$where/$f" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "$where/$f: last line"
  done
done
# The shipped configuration is the repository's, only with CRLF.
tr -d '\r' <"$work/zip/horolin.cfg" | cmp -s - "$src/packaging/horolin.cfg" || fail "horolin.cfg differs"
cmp -s "$work/zip/horolin.cfg" "$msi_dir/horolin.cfg" || fail "zip and MSI configurations differ"
# horolin.cfg.default beside it in the MSI, as shipped.
cmp -s "$msi_dir/horolin.cfg.default" "$msi_dir/horolin.cfg" || fail "horolin.cfg.default differs"

version=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" {print $2}')
if count=$(git -C "$src" rev-list --count HEAD 2>/dev/null); then
  [ "$version" = "1.0.$count" ] || fail "MSI version $version, want 1.0.$count"
fi
echo "PASS"
