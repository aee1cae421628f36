#!/usr/bin/env bash
# The discipline and the drift file in the console daemon, against the
# project's server with a clock 4 ms ahead: the offset is slewed and the
# frequency trimmed, a status table appears at a wall-clock second that is a
# multiple of 30, the stop writes the drift file, and the next start loads it.
# Native only: there the daemon drives a simulated clock, never the real one.
#
# usage: discipline_drift.sh HOROLIN SERVER X
HOROLIN=$1 SERVER=$2 ip=127.0.0.$3
source "$(dirname "$0")/engine_lib.sh"

drift=$work/state/drift  # its directory does not exist yet
start_server "$ip" -stratum 2 -offset 0.004
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
driftfile $drift
CFG

start_horolin
wait_for 20 "[INFO] slewing clock offset="
wait_for 35 "[INFO] status: updates="
line=$(grep -F "[INFO] status: updates=" "$work/horolin.log" | head -n 1)
# "2025-03-01 14:05:30.004 [INFO] status: ..."
secs=$(printf '%s' "$line" | sed -E 's/^[0-9-]+ [0-9]{2}:[0-9]{2}:([0-9]{2})\..*$/\1/')
[ $((10#$secs % 30)) -eq 0 ] || fail "status table at second $secs: $line"
printf '%s\n' "$line" | grep -qE "\] status: updates=[0-9]+ freq=[+-][0-9]+\.[0-9]{3}ppm sources=1 survivors=1$" ||
  fail "status line: $line"
grep -qE "^[0-9-]+ [0-9:.]+ \[INFO\]  \* $ip +$ip +stratum=2  reach=[0-9a-f]{2} offset=" "$work/horolin.log" ||
  fail "no marked source line in the table"
stop_horolin

[ -f "$drift" ] || fail "no drift file after the stop"
for f in "$drift".*tmp; do [ ! -e "$f" ] || fail "temporary drift file $f left behind"; done
value=$(cat "$drift")
printf '%s\n' "$value" | grep -qE '^-?[0-9]+\.[0-9]{3}$' || fail "drift file holds \"$value\""
[ "$(wc -l <"$drift")" -eq 1 ] || fail "drift file is not one line"
# The slew's update trimmed the frequency, so the value is not zero.
[ "$value" != "0.000" ] || fail "drift file holds 0.000"

mv "$work/horolin.log" "$work/first.log"
start_horolin
want=$(printf 'loaded drift %+.3f ppm from %s' "$value" "$drift")
wait_for 10 "[INFO] $want" "[INFO] starting horolin engine with 1 configured source(s)"
stop_horolin
echo "ok: drift $value written on stop and loaded on start; status table at second $secs"
