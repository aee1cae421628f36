#!/usr/bin/env bash
# horolinctl.exe against horolin.exe -console under Wine, on a control pipe
# of the test's own name in the tree's prefix: the project's server (0.5 ms
# ahead), chronyd and a silent address.
#  - tracking, sources -v and sourcestats, text and -json, read the same
#    figures as the status file (check_control.py);
#  - burst makes the server see new requests at once;
#  - makestep within the threshold leaves the clock alone (a step here
#    would be Wine's clock: only the native test steps, on its simulated one);
#  - measure polls the server and chronyd, no daemon needed.
# The pipe's handling of malformed, oversized, silent and crowding clients
# is control_test.exe's, under Wine as well.
#
# usage: control_wine.sh HOROLIN_EXE HOROLINCTL_EXE SERVER X PREFIX SCRIPTS_DIR
#   servers on 127.0.0.X (ours) and X+1 (chronyd); 127.0.0.X+2 stays silent.
HOROLIN=$1 CTL_EXE=$2 SERVER=$3
base=$4 HOROLIN_PREFIX=$5 SCRIPTS_DIR=$6
ip=127.0.0.$base chrony=127.0.0.$((base + 1)) silent=127.0.0.$((base + 2))
source "$(dirname "$0")/engine_lib.sh"
python=/usr/bin/python3
pipe=horolin-e2e-control-$$
ctl=("$SCRIPTS_DIR/wine-run" "$HOROLIN_PREFIX" "$CTL_EXE" -controlpipe "$pipe")

start_server "$ip" -stratum 2 -offset 0.0005
start_chrony "$chrony" 3
# maxpoll 10 and minpoll 10: after the initial burst nobody polls for 1024 s.
# minsources 2: both answering servers are combined however far apart a
# loaded machine puts their offsets (under Wine on two busy cores, 10 ms;
# with one asked for, clustering may leave one out).
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
server $chrony iburst
server $silent
minpoll 10
maxpoll 10
minsources 2
driftfile $(hpath "$work/drift")
statusfile $(hpath "$work/status.json")
controlpipe $pipe
CFG
start_horolin
# Generous waits: they end as soon as what they wait for is there.
wait_for 120 "control channel listening on \\\\.\\pipe\\$pipe"
wait_file 120 "$work/status.json" '"selection": "selected"' '"selection": "combined"'
"$python" "$(dirname "$0")/check_control.py" "$work/status.json" \
  "$ip=selected,$chrony=combined,$silent=unreachable" "${ctl[@]}" ||
  fail "horolinctl.exe does not read what the status file says"

rc=0; "$SCRIPTS_DIR/wine-run" "$HOROLIN_PREFIX" "$CTL_EXE" -controlpipe "nobody-$$" tracking \
  >/dev/null 2>"$work/err.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -q "the daemon is not running" "$work/err.txt" || fail "no daemon: exit $rc"

requests() { grep -c "^request " "$work/$ip.srv.log" || true; }
n0=$(requests)
"${ctl[@]}" burst >"$work/burst.txt" 2>&1 || fail "burst: $(cat "$work/burst.txt")"
tr -d '\r' <"$work/burst.txt" | grep -qx "burst: polling 3 source(s) now" || fail "burst: $(cat "$work/burst.txt")"
wait_count 30 $((n0 + 3)) "request " "$work/$ip.srv.log"

"${ctl[@]}" makestep >"$work/step.txt" 2>&1 || fail "makestep: $(cat "$work/step.txt")"
# Within the 1 s threshold, and within what a loaded machine's loopback
# makes of the servers' few milliseconds.
grep -qE "^makestep: not stepped: the offset [+-]0\.0[0-9]{8}s is within the threshold 1\.000s" "$work/step.txt" ||
  fail "makestep: $(cat "$work/step.txt")"
grep -qF "stepping clock" "$work/horolin.log" && fail "stepped"

for target in "$ip 0.0005" "$chrony 0"; do
  set -- $target
  "$SCRIPTS_DIR/wine-run" "$HOROLIN_PREFIX" "$CTL_EXE" -json measure "$1" -n 3 -interval 0.2 \
    >"$work/measure.json" || fail "measure $1: $(cat "$work/measure.json")"
  # Wine's clock reads the machine's, as the servers do: what they were
  # told, within half the round trip and a millisecond.
  "$python" "$(dirname "$0")/check_measure.py" "$work/measure.json" "$2" 0.001 ||
    fail "measure $1: $(cat "$work/measure.json")"
done
stop_horolin
echo "ok: horolinctl.exe"
