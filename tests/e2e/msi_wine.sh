#!/usr/bin/env bash
# The MSI package's life under Wine, in a fresh prefix of its own: a fresh
# install gives a running service registered exactly as "horolin.exe
# -install" registers it, with its event source, polling the project's
# server and writing its status and metrics files; the uninstall leaves no
# service, no event source and no program files. Installing any build over
# any other (a rebuild of the same version, a newer version) ends with one
# product and one running service with the new program, and keeps the
# administrator's horolin.cfg, the drift file, the log and the status file;
# an older version is refused with the package's message; a build that
# fails to install leaves the install before it working; the uninstall
# keeps a changed horolin.cfg.
#
# usage: msi_wine.sh HOROLIN_EXE WORKDIR SCRIPTS_DIR HOST_SERVER X Y OTHER_EXE
# (OTHER_EXE: a Windows program that fails "-version", the broken build's)
# The package is built here by SCRIPTS_DIR/msi.sh, with a configuration that
# polls the server on 127.0.0.X and the silent 127.0.0.Y; OPENSSL_LICENSE
# names the OpenSSL licence it ships, HOROLINCTL the horolinctl.exe.
set -euo pipefail
exe_src=$1 work=$2 scripts=$3 server=$4 ip=127.0.0.$5 silent=127.0.0.$6 wrong_exe=$7
root=$(cd "$scripts/.." && pwd)

rm -rf "$work"
mkdir -p "$work/stage"
source "$(dirname "$0")/wine_service_lib.sh"

pf="$prefix/drive_c/Program Files/horolin"
metrics_dir=$prefix/drive_c/metrics
log=$pf/horolin.log
# To stderr: a failure inside a function whose output is captured must
# still be seen.
fail() {
  {
    echo "FAIL: $*"
    for f in "$log" "$pf/horolin-service-error.log" "$work/server.log" "$work/msi.log"; do
      [ -f "$f" ] && { echo "--- $f"; tr -d '\r' <"$f" | tail -n 60; }
    done
  } >&2
  exit 1
}

# The package, with a configuration for this test in place of the shipped one.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
cp "$exe_src" "$work/stage/horolin.exe"
cp "${HOROLINCTL:?no horolinctl.exe named}" "$work/stage/horolinctl.exe"
crlf "$root/packaging/README.md" "$work/stage/README.txt"
crlf "$root/LICENSE" "$work/stage/LICENSE.txt"
crlf "${OPENSSL_LICENSE:?no OpenSSL licence named}" "$work/stage/OpenSSL-LICENSE.txt"
cat >"$work/stage/horolin.cfg" <<CFG
server $ip iburst
server $silent
statusfile "C:\\Program Files\\horolin\\status.json"
metricsfile C:\\metrics\\horolin.prom
CFG
msi=$work/horolin-test-x64.msi
"$scripts/msi.sh" "$work/stage" 1-dev "$msi" >"$work/msi.log" 2>&1 || fail "msi.sh"
msi_w=$(winpath "$msi")

property() { msiinfo export "$1" Property | tr -d '\r' | awk -v k="$2" -F'\t' '$1 == k {print $2}'; }
# A development build's version counts the commits (or the days when there
# is no git history): every later build is newer.
want_build=$(git -C "$root" rev-list --count HEAD 2>/dev/null) || want_build=
dev_version=$(property "$msi" ProductVersion)
case $dev_version in
  1.0.[0-9]*) [ -z "$want_build" ] || [ "$dev_version" = "1.0.$want_build" ] || fail "1-dev as $dev_version" ;;
  *) fail "1-dev as $dev_version" ;;
esac

# package NAME VERSION [EXE]: $work/NAME.msi from the stage, with another
# program when EXE is given.
package() {
  rm -rf "$work/stage-$1"
  cp -r "$work/stage" "$work/stage-$1"
  [ -z "${3:-}" ] || cp "$3" "$work/stage-$1/horolin.exe"
  "$scripts/msi.sh" "$work/stage-$1" "$2" "$work/$1.msi" >>"$work/msi.log" 2>&1 || fail "msi.sh $1"
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# installed MSI: true when the product of that package is installed.
installed() { w reg query "$uninstall_key\\$(property "$1" ProductCode)"; [ $rc -eq 0 ]; }
# The state an install must keep: the administrator's configuration, the
# drift file (the new service loads it), the status file and the log so far.
remember() {
  for f in horolin.cfg drift status.json; do [ -f "$pf/$f" ] || fail "no $f before the install"; done
  cp "$pf/horolin.cfg" "$work/kept.cfg"
  cp "$pf/drift" "$work/kept.drift"
  cp "$log" "$work/kept.log"
  loaded=$(grep -c 'loaded drift ' "$log" || true)
}
# No empty element, none at the end: Wine's command interpreter stops its
# search at the first empty one.
path_ok() {  # path_ok WHAT
  w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
  local p
  p=$(grep -E '^ +PATH ' "$work/out.txt" | sed -E 's/^ +PATH +REG_[A-Z_]+ +//')
  case ";$p;" in *";;"*) fail "$1: an empty element in the PATH: $p" ;; esac
}
kept() {  # kept WHAT
  cmp -s "$pf/horolin.cfg" "$work/kept.cfg" || fail "$1: horolin.cfg was not kept"
  head -c "$(wc -c <"$work/kept.log")" "$log" | cmp -s - "$work/kept.log" || fail "$1: the log was not kept"
  [ -f "$pf/status.json" ] || fail "$1: the status file was removed"
  cmp -s "$pf/drift" "$work/kept.drift" || fail "$1: the drift file was not kept"
  wait_grep 20 $((loaded + 1)) 'loaded drift ' "$log" || fail "$1: the new service did not load the drift file"
}
# The program the service runs is the one of that stage.
runs() {  # runs NAME WHAT
  wait_state 4 30 || fail "$2: service not RUNNING: $(state)"
  cmp -s "$pf/horolin.exe" "$work/stage-$1/horolin.exe" || fail "$2: not the new program"
}

new_prefix
mkdir -p "$metrics_dir"

start_server -stratum 2 -offset 0.004 -duration 900

# The registration as reg shows it, without the values that tell nothing
# about what was asked for (Wine's own bookkeeping).
registration() {
  local values
  w reg query "$svc_key"
  [ $rc -eq 0 ] || fail "no service key: $(out) $(err)"
  values=$(grep -E '^    (Type|Start|ErrorControl|ImagePath|DisplayName|Description|ObjectName|DependOnService|Group) ' \
    "$work/out.txt" | sort) || fail "no service values: $(out) $(err)"
  echo "$values"
  w reg query "$src_key"
  [ $rc -eq 0 ] || fail "no event source key: $(out) $(err)"
  values=$(grep -E '^    ' "$work/out.txt" | sort) || fail "no event source values: $(out) $(err)"
  echo "$values"
}
gone() {
  w sc query horolin; [ $rc -ne 0 ] || fail "service still there: $(out)"
  w reg query "$svc_key"; [ $rc -ne 0 ] || fail "service key still there"
  w reg query "$src_key"; [ $rc -ne 0 ] || fail "event source still there"
}

echo "== install"
w msiexec /i "$msi_w" /qn
[ $rc -eq 0 ] || fail "msiexec /i: exit $rc"
wait_state 4 20 || fail "service not RUNNING after the install: $(state)"
for f in horolin.exe horolinctl.exe horolin.cfg horolin.cfg.default README.txt LICENSE.txt OpenSSL-LICENSE.txt; do
  [ -f "$pf/$f" ] || fail "$f not installed"
done
cmp -s "$pf/horolin.cfg" "$work/stage/horolin.cfg" || fail "horolin.cfg is not the packaged one"
registration >"$work/msi.reg"
image='"C:\Program Files\horolin\horolin.exe" -config "C:\Program Files\horolin\horolin.cfg"'
grep -qF "ImagePath    REG_EXPAND_SZ    $image" "$work/msi.reg" ||
  grep -qF "ImagePath    REG_SZ    $image" "$work/msi.reg" || fail "image path: $(cat "$work/msi.reg")"
grep -q 'Start    REG_DWORD    0x2' "$work/msi.reg" || fail "not auto-start"
grep -q 'ObjectName    REG_SZ    LocalSystem' "$work/msi.reg" || fail "not LocalSystem"
grep -q 'EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe' "$work/msi.reg" ||
  fail "event source: $(cat "$work/msi.reg")"

wait_grep 40 2 "\[$ip\] sample offset=" "$log" || fail "no samples from $ip in the log"
wait_grep 40 1 '"updates": [1-9]' "$pf/status.json" || fail "no status file with an update"
[ -f "$metrics_dir/horolin.prom" ] || fail "no metrics file"
# horolinctl, installed and on the system PATH, reaches the service on its
# default pipe; burst is an administrator's, as Wine's user is.
w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
grep -qiF 'C:\Program Files\horolin' "$work/out.txt" || fail "not on the PATH: $(out)"
path_ok "install"
w "$pf/horolinctl.exe" -json sources
[ $rc -eq 0 ] || fail "horolinctl sources: exit $rc: $(out) $(err)"
/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert [s["address"] for s in d["sources"]] == sys.argv[2:], d' \
  "$work/out.txt" "$ip" "$silent" || fail "horolinctl sources: $(out)"
w "$pf/horolinctl.exe" tracking
# No reference while not synchronised, as under Wine, whose clock does not
# take the time adjustment.
[ $rc -eq 0 ] && grep -qE "^Reference source : (none|$ip)$" "$work/out.txt" || fail "horolinctl tracking: $(out)"
w "$pf/horolinctl.exe" sources -v
[ $rc -eq 0 ] && grep -qE "^\* $ip +2 " "$work/out.txt" && grep -qE "^\? $silent " "$work/out.txt" &&
  grep -q "  | ? unreachable" "$work/out.txt" || fail "horolinctl sources -v: $(out)"
w "$pf/horolinctl.exe" -json sourcestats
[ $rc -eq 0 ] && /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["sources"][0]["samples"] >= 1, d' \
  "$work/out.txt" || fail "horolinctl sourcestats: $(out)"
w "$pf/horolinctl.exe" burst
[ $rc -eq 0 ] && grep -qx "burst: polling 2 source(s) now" "$work/out.txt" || fail "horolinctl burst: $(out) $(err)"
# Within the threshold: no step (a step here would be Wine's, the machine's clock).
w "$pf/horolinctl.exe" makestep
[ $rc -eq 0 ] && grep -q "^makestep: not stepped: " "$work/out.txt" || fail "horolinctl makestep: $(out) $(err)"
# The exchange with the shortest round trip, within half of it: a loaded
# machine can delay one leg of another by milliseconds.
w "$pf/horolinctl.exe" -json measure "$ip" -n 3 -interval 0.2
[ $rc -eq 0 ] && /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); b=min(d["exchanges"], key=lambda e: e["delay_seconds"]); assert d["answered"] == 3 and abs(b["offset_seconds"] - 0.004) < 0.001 + b["delay_seconds"] / 2, d' \
  "$work/out.txt" || fail "horolinctl measure: $(out)"
w sc stop horolin
wait_state 1 10 || fail "service did not stop"
/usr/bin/python3 "$root/tests/e2e/check_status.py" "$pf/status.json" "$metrics_dir/horolin.prom" \
  "$ip" "$silent" stopped || fail "status and metrics files"

grep -q "Start it with" "$work/out.txt" "$work/err.txt" && fail "the silent install printed instructions"

echo "== a rebuild of the same version"
# The same version with another product code, as every build gets: it
# replaces the installed one, which is running.
marked() { cp "$exe_src" "$work/$1.exe"; printf 'build %s' "$1" >>"$work/$1.exe"; echo "$work/$1.exe"; }
package rebuild 1-dev "$(marked rebuild)"
# A drift file as an earlier life left it (under Wine, whose clock never
# takes the adjustment, horolin saves none of its own).
printf '12.500\n' >"$pf/drift"
w sc start horolin
wait_state 4 20 || fail "service not RUNNING again: $(state)"
remember
w msiexec /i "$(winpath "$work/rebuild.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /i of the rebuild: exit $rc"
runs rebuild "rebuild"
kept "rebuild"
installed "$work/rebuild.msi" || fail "rebuild: the new product is not installed"
installed "$msi" && fail "rebuild: the old product is still installed"

echo "== uninstall"
w msiexec /x "$(winpath "$work/rebuild.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /x: exit $rc"
gone
w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
grep -qiF 'C:\Program Files\horolin' "$work/out.txt" && fail "still on the PATH: $(out)"
path_ok "uninstall"
[ ! -e "$pf" ] || fail "program files left: $(ls -la "$pf")"

echo "== the same registration by -install"
# Wine's installer removes the emptied parent keys with the event source;
# on Windows the Application log's key always stays.
w reg add 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application' /f
mkdir -p "$pf"
cp "$exe_src" "$pf/horolin.exe"
w "$pf/horolin.exe" -install -config 'C:\Program Files\horolin\horolin.cfg'
[ $rc -eq 0 ] || fail "-install: $(out)"
registration >"$work/install.reg"
diff "$work/install.reg" "$work/msi.reg" || fail "the package registers otherwise than -install"
w "$pf/horolin.exe" -uninstall
[ $rc -eq 0 ] || fail "-uninstall: $(out)"
rm -rf "$pf"

echo "== install over the administrator's own configuration"
mkdir -p "$pf"
{ cat "$work/stage/horolin.cfg"; echo "# changed by the administrator"; } >"$pf/horolin.cfg"
cp "$pf/horolin.cfg" "$work/own.cfg"
w msiexec /i "$msi_w" /qn
[ $rc -eq 0 ] || fail "msiexec /i over an own configuration: exit $rc"
cmp -s "$pf/horolin.cfg" "$work/own.cfg" || fail "the administrator's horolin.cfg was overwritten"
wait_state 4 20 || fail "service not RUNNING: $(state)"

echo "== upgrade to a newer version"
package new 1.1.0 "$(marked new)"
# A drift file to keep, loaded at the next start.
printf '12.500\n' >"$pf/drift"
w sc stop horolin
wait_state 1 10 || fail "service did not stop"
w sc start horolin
wait_state 4 20 || fail "service not RUNNING again: $(state)"
remember
w msiexec /i "$(winpath "$work/new.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /i of the newer version: exit $rc"
runs new "upgrade"
kept "upgrade"
path_ok "upgrade"
registration >"$work/upgrade.reg"
diff "$work/install.reg" "$work/upgrade.reg" || fail "the upgrade registers otherwise"
installed "$work/new.msi" || fail "upgrade: the new product is not installed"
installed "$msi" && fail "upgrade: the old product is still installed"

echo "== a downgrade is refused"
remember
w msiexec /i "$msi_w" /qn /l*v "$(winpath "$work/downgrade.log")"
[ $rc -ne 0 ] || fail "msiexec /i of the older version succeeded"
# Refused by the launch condition that carries the package's message (a
# silent install shows it nowhere; Wine's log names the condition's action).
msiinfo export "$msi" LaunchCondition | tr -d '\r' >"$work/launch.txt"
grep -qxF "$(printf 'NOT WIX_DOWNGRADE_DETECTED\tA newer version of horolin is already installed.')" \
  "$work/launch.txt" || fail "downgrade: no launch condition with the message"
tr -d '\0\r' <"$work/downgrade.log" >"$work/downgrade.txt"
grep -q "LaunchConditions. Return value 0" "$work/downgrade.txt" ||
  fail "downgrade: not refused by the launch condition"
runs new "downgrade"
installed "$work/new.msi" || fail "downgrade: the newer product went"
cmp -s "$pf/horolin.cfg" "$work/kept.cfg" || fail "downgrade: horolin.cfg changed"

echo "== a failed install leaves the install before it"
# A build whose program does not work (another program in its place, which
# fails "-version"): the package's check of its program fails the install
# before the old product is touched.
package broken 1.2.0 "$wrong_exe"
remember
w msiexec /i "$(winpath "$work/broken.msi")" /qn
[ $rc -ne 0 ] || fail "the broken build installed"
runs new "failed install"
installed "$work/new.msi" || fail "failed install: the product before it went"
installed "$work/broken.msi" && fail "failed install: the broken product is installed"
cmp -s "$pf/horolin.cfg" "$work/kept.cfg" || fail "failed install: horolin.cfg changed"
head -c "$(wc -c <"$work/kept.log")" "$log" | cmp -s - "$work/kept.log" || fail "failed install: the log was not kept"
[ -f "$pf/drift" ] || fail "failed install: the drift file went"

echo "== uninstall after the upgrade"
# What the daemon's writers leave when stopped mid-way, and what the
# administrator keeps there, which stays.
: >"$pf/status.json.0123456789abcdef.tmp"
: >"$pf/drift.fedcba9876543210.tmp"
[ -f "$metrics_dir/horolin.prom" ] || fail "no metrics file before the uninstall"
w msiexec /x "$msi_w" /qn  # the old version is gone already
w sc query horolin; [ $rc -eq 0 ] || fail "removing the old version removed the new one"
w msiexec /x "$(winpath "$work/new.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /x: exit $rc"
gone
cmp -s "$pf/horolin.cfg" "$work/own.cfg" || fail "the changed horolin.cfg was not kept"
left=$(cd "$pf" && ls -A)
[ "$left" = "horolin.cfg" ] || fail "left in the folder: $left"
[ ! -e "$metrics_dir/horolin.prom" ] || fail "the metrics file was left"

echo "== the administrator's choices survive a reinstall and an upgrade"
# A service disabled and pointed at a configuration elsewhere; a rebuild
# of the installed version, then a newer version, install over it.
w msiexec /i "$(winpath "$work/new.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /i: exit $rc"
wait_state 4 20 || fail "service not RUNNING: $(state)"
mkdir -p "$prefix/drive_c/time"
cp "$pf/horolin.cfg" "$prefix/drive_c/time/horolin.cfg"
w sc stop horolin
wait_state 1 10 || fail "service did not stop"
# Wine's sc has no config: the values go into the registry, which the
# service manager reads when the prefix starts again.
own_image='"C:\Program Files\horolin\horolin.exe" -config C:\time\horolin.cfg'
w reg add "$svc_key" /v Start /t REG_DWORD /d 4 /f
[ $rc -eq 0 ] || fail "disable: $(out) $(err)"
w reg add "$svc_key" /v ImagePath /t REG_EXPAND_SZ /d "$own_image" /f
[ $rc -eq 0 ] || fail "image path: $(out) $(err)"
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p </dev/null >/dev/null 2>&1
w sc start horolin
[ $rc -ne 0 ] || fail "a disabled service started"
package same 1.1.0 "$(marked same)"
package newer 1.3.0 "$(marked newer)"
for pkg in same newer; do
  w msiexec /i "$(winpath "$work/$pkg.msi")" /qn
  [ $rc -eq 0 ] || fail "$pkg: msiexec /i over a disabled service: exit $rc"
  w reg query "$svc_key"
  grep -q 'Start    REG_DWORD    0x4' "$work/out.txt" || fail "$pkg: no longer disabled: $(out)"
  grep -qF 'C:\time\horolin.cfg' "$work/out.txt" || fail "$pkg: the configuration path went: $(out)"
  grep -qF '"C:\Program Files\horolin\horolin.exe"' "$work/out.txt" || fail "$pkg: the program: $(out)"
  [ "$(state)" = 1 ] || fail "$pkg: a disabled service was started: $(state)"
  cmp -s "$pf/horolin.exe" "$work/stage-$pkg/horolin.exe" || fail "$pkg: not the new program"
done
w msiexec /x "$(winpath "$work/newer.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /x: exit $rc"
gone

echo "== another folder"
# Installed to a folder of its own choosing: the shipped configuration names
# it, the service writes its files there, and the uninstall, which names no
# folder, finds it again and leaves nothing.
custom_w='C:\Time Service\horolin\'
custom="$prefix/drive_c/Time Service/horolin"
w msiexec /i "$(winpath "$work/newer.msi")" /qn INSTALLDIR="$custom_w"
[ $rc -eq 0 ] || fail "msiexec /i INSTALLDIR=$custom_w: exit $rc"
[ -f "$custom/horolin.exe" ] || fail "not installed to $custom_w: $(ls "$prefix/drive_c")"
[ ! -e "$pf/horolin.exe" ] || fail "installed to the default folder as well"
grep -qF 'statusfile "C:\Time Service\horolin\status.json"' "$custom/horolin.cfg" ||
  fail "the configuration names another folder: $(cat "$custom/horolin.cfg")"
wait_state 4 20 || fail "service not RUNNING from $custom_w: $(state)"
wait_grep 40 1 '"updates": [1-9]' "$custom/status.json" || fail "no status file in $custom_w"
w msiexec /x "$(winpath "$work/newer.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /x of the install in $custom_w: exit $rc"
gone
[ ! -e "$custom" ] || fail "left in $custom_w: $(ls -A "$custom")"
w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
grep -qiF 'Time Service' "$work/out.txt" && fail "still on the PATH: $(out)"
path_ok "another folder"

echo "== a folder at the drive's root"
root_w='C:\horolin\'
rootdir="$prefix/drive_c/horolin"
w msiexec /i "$(winpath "$work/newer.msi")" /qn INSTALLDIR="$root_w"
[ $rc -eq 0 ] || fail "msiexec /i INSTALLDIR=$root_w: exit $rc"
wait_state 4 20 || fail "service not RUNNING from $root_w: $(state)"
w msiexec /x "$(winpath "$work/newer.msi")" /qn
[ $rc -eq 0 ] || fail "msiexec /x of the install in $root_w: exit $rc"
gone
[ ! -e "$rootdir" ] || fail "left in $root_w: $(ls -A "$rootdir")"

echo "== a failed install leaves nothing behind"
# The service cannot start while a console horolin keeps the clock: the
# install fails at its last step and takes back the service it made, the
# files and the PATH. (The administrator's horolin.cfg that stayed with the
# uninstalls goes first: this install starts from nothing.)
rm -rf "$pf"
w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
path_before=$(grep -E '^ +PATH ' "$work/out.txt")
cat >"$work/console.cfg" <<CFG
server $silent
CFG
"$wine" "$(winpath "$exe_src")" -console -config "$(winpath "$work/console.cfg")" >"$work/console.log" 2>&1 </dev/null &
console_pid=$!
wait_grep 30 1 'starting horolin engine' "$work/console.log" || fail "the console horolin did not start: $(cat "$work/console.log")"
w msiexec /i "$(winpath "$work/newer.msi")" /qn /l*v "$(winpath "$work/failed.log")"
install_rc=$rc
kill "$console_pid" 2>/dev/null || true
wait "$console_pid" 2>/dev/null || true
[ "$install_rc" -ne 0 ] || fail "the install succeeded while the clock was kept"
w sc query horolin; [ $rc -ne 0 ] || fail "the failed install left a service: $(out)"
installed "$work/newer.msi" && fail "the failed install left the product installed"
[ ! -e "$pf" ] || fail "the failed install left files: $(ls -A "$pf")"
w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH
[ "$(grep -E '^ +PATH ' "$work/out.txt")" = "$path_before" ] ||
  fail "the failed install changed the PATH: $(out) (before: $path_before)"
path_ok "rollback"
echo "PASS"
