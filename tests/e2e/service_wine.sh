#!/usr/bin/env bash
# The service's whole life under Wine's Service Control Manager, in a fresh
# prefix of its own: install (paths with a space), start, samples from the
# project's server in the log beside the configuration, stop with the drift
# file written, the failure messages, uninstall of a running service, an
# event source left from before, console mode outside the manager, and the
# warning about a running Windows Time service.
#
# usage: service_wine.sh HOROLIN_EXE WORKDIR SCRIPTS_DIR HOST_SERVER X
# The server is built for this machine (Wine cannot bind 127.0.0.x itself)
# and listens on 127.0.0.X.
set -euo pipefail
exe_src=$1 work=$2 scripts=$3 server=$4 ip=127.0.0.$5

dir="$work/My Dir"            # a space, so every path gets quoted
drift_dir=$work/state          # config paths are single words: no space here
rm -rf "$work"
mkdir -p "$dir" "$drift_dir"
source "$(dirname "$0")/wine_service_lib.sh"

fail() {
  echo "FAIL: $*"
  for f in "$dir/horolin.log" "$dir/horolin-service-error.log" "$work/server.log"; do
    [ -f "$f" ] && { echo "--- $f"; cat "$f"; }
  done
  exit 1
}

cp "$exe_src" "$dir/horolin.exe"
exe="$dir/horolin.exe"
cfg="$dir/horolin.cfg"
cat >"$cfg" <<CFG
# no logfile line: the service logs to horolin.log beside this file
server $ip iburst
driftfile $(winpath "$drift_dir/horolin.drift")
CFG
log="$dir/horolin.log"

new_prefix
start_server -duration 900

echo "== console mode outside the manager"
w "$exe" -config "$dir/missing.cfg"
[ $rc -eq 1 ] || fail "console mode with a missing config: exit $rc"
grep -q "starting in console mode" "$work/out.txt" || fail "not console mode: $(out)"
[ ! -e "$dir/horolin-service-error.log" ] || fail "service mode was tried"

echo "== install"
w "$exe" -install -config "$cfg"
[ $rc -eq 0 ] && grep -q "Service installed successfully." "$work/out.txt" || fail "install: $(out) $(err)"
grep -q "Start it with" "$work/out.txt" && fail "instructions printed with the output in a file"
w reg query "$svc_key" /v ImagePath
image=$(awk -F'REG_SZ    ' '/ImagePath/ {print $2}' "$work/out.txt")
want="\"$(winpath "$exe")\" -config \"$(winpath "$cfg")\""
[ "$image" = "$want" ] || fail "command line: [$image], want [$want]"
w reg query "$svc_key"
grep -q 'Start    REG_DWORD    0x2' "$work/out.txt" || fail "not auto-start"
grep -q 'Type    REG_DWORD    0x10' "$work/out.txt" || fail "not an own-process service"
grep -q 'ErrorControl    REG_DWORD    0x0' "$work/out.txt" || fail "error control"
grep -q 'DisplayName    REG_SZ    Horolin Time Synchronization' "$work/out.txt" || fail "display name"
grep -q 'Description    REG_SZ    Synchronizes system clock using NTP (horolin).' "$work/out.txt" ||
  fail "description"
w reg query "$src_key"; src=$(out)
grep -q 'CustomSource    REG_DWORD    0x1' <<<"$src" || fail "event source: $src"
grep -q 'EventMessageFile    REG_EXPAND_SZ    %SystemRoot%\\System32\\EventCreate.exe' <<<"$src" ||
  fail "event source: $src"
grep -q 'TypesSupported    REG_DWORD    0x7' <<<"$src" || fail "event source: $src"

echo "== start"
w sc start horolin; [ $rc -eq 0 ] || fail "sc start: $(out)"
wait_state 4 10 || fail "not RUNNING: $(state)"
for ((i = 0; i < 50; i++)); do
  grep -q "horolin service starting, config=$(winpath "$cfg" | sed 's/\\/\\\\/g')" "$log" 2>/dev/null && break
  sleep 0.2
done
grep -q "horolin service starting, config=" "$log" || fail "no log beside the config"
# The initial burst gives a few samples within seconds.
wait_grep 30 2 "\[$ip\] sample offset=" "$log" || fail "no samples from $ip in the log"

echo "== a console beside the service"
# It refuses to run a second engine, on its own output, naming the service's
# process, and writes nothing into the service's log.
set +e
timeout -s KILL 30 "$wine" "$exe" -console -config "$(winpath "$cfg")" >"$work/out" 2>"$work/err" </dev/null
rc=$?
set -e
tr -d '\r' <"$work/out" >"$work/out.txt"
[ $rc -eq 1 ] || fail "console beside the service: exit $rc"
grep -qE '^[0-9-]+ [0-9:.]+ \[ERROR\] another horolin keeps this clock: process [0-9]+ \(.*\\horolin\.exe\); not starting a second engine$' "$work/out.txt" ||
  fail "console beside the service: $(out)"
grep -q "starting horolin engine" "$work/out.txt" && fail "console beside the service started an engine"
[ "$(grep -c 'starting horolin engine' "$log")" -eq 1 ] || fail "a second engine in the service's log"

echo "== stop"
w sc stop horolin; [ $rc -eq 0 ] || fail "sc stop: $(out)"
wait_state 1 10 || fail "not STOPPED within 10 s: $(state)"
grep -q "\[INFO\] service stop requested" "$log" || fail "stop not logged"
grep -q "\[INFO\] engine stopped" "$log" || fail "engine did not stop"
# Wine's SetSystemTimeAdjustment reports success and changes nothing: the
# service says so once, and saves no frequency learned from that clock.
grep -qF "[WARN] the system did not take the time adjustment: another program may own the clock; horolin cannot keep time here" "$log" ||
  fail "no WARN that the adjustment was not taken"
[ ! -e "$drift_dir/horolin.drift" ] || fail "a drift file from a clock that does not move"

grep -q "W32Time" "$log" && fail "a Windows Time service warned about, but Wine has none"

echo "== a second install updates the registration"
# As a package upgrade runs it: with its output in a file, the facts and no
# instructions.
cp "$cfg" "$dir/second.cfg"
w "$exe" -install -config "$dir/second.cfg"
[ $rc -eq 0 ] || fail "second install: exit $rc: $(err)"
printf 'Service updated successfully.\nConfig path: %s\n' "$(winpath "$dir/second.cfg")" >"$work/want.txt"
cmp -s "$work/out.txt" "$work/want.txt" || fail "second install said: $(out)"
w reg query "$svc_key" /v ImagePath
image=$(awk -F'REG_SZ    ' '/ImagePath/ {print $2}' "$work/out.txt")
[ "$image" = "\"$(winpath "$exe")\" -config \"$(winpath "$dir/second.cfg")\"" ] ||
  fail "second install: command line [$image]"
w "$exe" -install -config "$cfg"
[ $rc -eq 0 ] && grep -qx "Service updated successfully." "$work/out.txt" || fail "third install: $(out) $(err)"
w reg query "$svc_key" /v ImagePath
image=$(awk -F'REG_SZ    ' '/ImagePath/ {print $2}' "$work/out.txt")
[ "$image" = "$want" ] || fail "third install: command line [$image], want [$want]"

echo "== uninstall a running service"
w sc start horolin; [ $rc -eq 0 ] || fail "sc start again: $(out)"
wait_state 4 10 || fail "not RUNNING again"
w "$exe" -uninstall
[ $rc -eq 0 ] && grep -q "Service uninstalled successfully." "$work/out.txt" || fail "uninstall: $(out) $(err)"
w sc query horolin; [ $rc -ne 0 ] || fail "service still there: $(out)"
w reg query "$src_key"; [ $rc -ne 0 ] || fail "event source key still there"
[ "$(grep -c 'service stop requested' "$log")" -eq 2 ] || fail "uninstall did not stop the service"

echo "== an event source left from before keeps its values"
w reg add "$src_key" /v TypesSupported /t REG_DWORD /d 3 /f
w "$exe" -install -config "$cfg"
[ $rc -eq 0 ] || fail "install over an old source: $(err)"
w reg query "$src_key"; src=$(out)
grep -q 'TypesSupported    REG_DWORD    0x3' <<<"$src" || fail "old source changed: $src"
if grep -q CustomSource <<<"$src"; then fail "old source rewritten: $src"; fi
w "$exe" -uninstall; [ $rc -eq 0 ] || fail "uninstall a stopped service: $(err)"

echo "== a configuration that does not load: a service-specific failure"
w "$exe" -install -config "$dir/missing.cfg"; [ $rc -eq 0 ] || fail "install: $(err)"
# Wine's manager may reset the exit codes of a service that stops at once
# before anyone can query them, so the final status is read from Wine's own
# trace of SetServiceStatus (type, state, accepted, Win32 exit, specific
# exit, ...): a fresh services.exe, traced, starts the auto-start service.
"$wineserver" -k; "$wineserver" -w || true
"$wineserver" -p </dev/null >/dev/null 2>&1
WINEDEBUG=+service "$wine" sc query horolin </dev/null >/dev/null 2>"$work/service.trace" || true
final='SetServiceStatus [0-9A-Fa-f]+ 0x10 0x1 0 0x42a 0x1 0 0'
for ((i = 0; i < 50; i++)); do
  grep -qE "$final" "$work/service.trace" && break
  sleep 0.2
done
grep -qE "$final" "$work/service.trace" ||
  fail "no final SERVICE_STOPPED with 1066/1: $(grep SetServiceStatus "$work/service.trace")"
wait_state 1 10 || fail "not stopped after a failed load: $(state)"
w "$exe" -uninstall; [ $rc -eq 0 ] || fail "uninstall: $(err)"

echo "== a killed service's status file names the process that is gone"
# Written as the engine starts, with the writer's process id and start
# time; a process killed outright writes nothing more, and its id is then
# no running process's. The restarted one says so at once.
statcfg="$dir/status.cfg"
cat >"$statcfg" <<CFG
server $ip iburst
driftfile $(winpath "$drift_dir/horolin.drift")
statusfile $(winpath "$drift_dir/status.json")
CFG
w "$exe" -install -config "$statcfg"; [ $rc -eq 0 ] || fail "install: $(err)"
w sc start horolin; [ $rc -eq 0 ] || fail "sc start: $(out)"
wait_state 4 10 || fail "not RUNNING: $(state)"
wait_grep 30 1 '"running": true' "$drift_dir/status.json" || fail "no status file saying it runs"
pid=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$drift_dir/status.json")
# (Wine's sc has no queryex: a console horolin names the keeper's process.)
set +e
timeout -s KILL 30 "$wine" "$exe" -console -config "$(winpath "$statcfg")" >"$work/out" 2>"$work/err" </dev/null
set -e
tr -d '\r' <"$work/out" >"$work/out.txt"
grep -qE "another horolin keeps this clock: process $pid \(" "$work/out.txt" ||
  fail "status pid $pid is not the service's: $(out)"
w taskkill /F /PID "$pid"; [ $rc -eq 0 ] || fail "taskkill: $(out) $(err)"
# The file stays as the killed process left it: its pid is no process's.
for ((i = 0; i < 50; i++)); do w taskkill /PID "$pid"; [ $rc -ne 0 ] && break; sleep 0.2; done
[ $rc -ne 0 ] || fail "process $pid still there after the kill"
/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["running"] is True and d["pid"] == int(sys.argv[2]), d' \
  "$drift_dir/status.json" "$pid" || fail "the killed service's file changed: $(cat "$drift_dir/status.json")"
# Wine's manager does not see its process go: a fresh one starts the
# auto-start service again, whose engine writes its own file at once.
"$wineserver" -k; "$wineserver" -w || true
"$wineserver" -p </dev/null >/dev/null 2>&1
restarted() {
  /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(not (d["running"] is True and d["pid"] != int(sys.argv[2])))' \
    "$drift_dir/status.json" "$pid" 2>/dev/null
}
w sc query horolin
for ((i = 0; i < 300; i++)); do restarted && break; sleep 0.1; done
restarted || fail "no file from a restarted service: $(cat "$drift_dir/status.json")"
w sc stop horolin
wait_state 1 10 || fail "not stopped: $(state)"
w "$exe" -uninstall; [ $rc -eq 0 ] || fail "uninstall: $(err)"

echo "== second uninstall"
w "$exe" -uninstall
[ $rc -eq 1 ] || fail "second uninstall: exit $rc"
grep -q "^uninstall failed: open service: ." "$work/err.txt" || fail "second uninstall: $(err)"

echo "== a running Windows Time service is warned about once"
# Wine has no W32Time: horolin.exe itself, under that name, plays it.
w32cfg="$drift_dir/w32time.cfg"
cat >"$w32cfg" <<CFG
server $ip
driftfile $(winpath "$drift_dir/w32time.drift")
logfile $(winpath "$drift_dir/w32time.log")
CFG
w sc create w32time binPath= "\"$(winpath "$exe")\" -config \"$(winpath "$w32cfg")\""
[ $rc -eq 0 ] || fail "sc create w32time: $(out)"
w sc start w32time; [ $rc -eq 0 ] || fail "sc start w32time: $(out)"
for ((i = 0; i < 50; i++)); do
  w sc query w32time; [ "$(awk '/STATE/ {print $3}' "$work/out.txt")" = 4 ] && break
  sleep 0.2
done
# Being a horolin, it keeps the clock as well: horolin's service says so
# after the warning, and stops.
w "$exe" -install -config "$cfg"; [ $rc -eq 0 ] || fail "install: $(err)"
w sc start horolin; [ $rc -eq 0 ] || fail "sc start: $(out)"
warning='[WARN] the Windows Time service (W32Time) is running: it and horolin would fight over the clock; turn it off with "sc stop w32time" and "sc config w32time start= disabled"'
for ((i = 0; i < 50; i++)); do grep -qF "$warning" "$log" && break; sleep 0.2; done
[ "$(grep -cF "$warning" "$log")" -eq 1 ] || fail "no single W32Time warning in the log"
wait_grep 10 1 '\[ERROR\] engine exited with error: another horolin keeps this clock: process [0-9]+ \(.*\\horolin\.exe\); not starting a second engine$' "$log" ||
  fail "the second clock keeper was not refused"
wait_state 1 10 || fail "a second clock keeper still runs: $(state)"
grep -q "starting horolin engine" "$drift_dir/w32time.log" || fail "the first keeper did not run"
w "$exe" -uninstall; [ $rc -eq 0 ] || fail "uninstall: $(err)"
w sc stop w32time
w sc delete w32time

echo "PASS"
