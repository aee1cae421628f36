#!/usr/bin/env bash
# The status and metrics files of the console daemon against the project's
# server (stratum 2, 4 ms ahead) and an address where nobody answers: they
# appear after the first clock updates, without temporary files left, and
# read back with standard parsers holding the same figures. Links planted at
# the temporary files' old fixed names lead nowhere.
#
# usage: status_files.sh HOROLIN SERVER X Y [PREFIX SCRIPTS_DIR]
#   the server listens on 127.0.0.X; 127.0.0.Y stays silent.
HOROLIN=$1 SERVER=$2 ip=127.0.0.$3 silent=127.0.0.$4
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"
python=/usr/bin/python3  # Debian's, with python3-prometheus-client

start_server "$ip" -stratum 2 -offset 0.004
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
server $silent
driftfile $(hpath "$work/drift")
statusfile $(hpath "$work/status.json")
metricsfile $(hpath "$work/horolin.prom")
CFG

echo precious >"$work/victim"
for f in status.json.tmp horolin.prom.tmp drift.tmp; do ln -s "$work/victim" "$work/$f"; done
start_horolin
# Generous waits: they end as soon as what they wait for is there.
wait_file 60 "$work/status.json" '"updates": [1-9]'
if [ -n "${HOROLIN_PREFIX:-}" ]; then
  # Under Wine the clock never takes the adjustment: the status says so.
  wait_for 30 "[WARN] the system did not take the time adjustment"
  wait_file 30 "$work/status.json" '"not_synchronised_reason": "the system did not take the time adjustment"'
else
  grep -q '"synchronised": true' "$work/status.json" || fail "not synchronised: $(cat "$work/status.json")"
fi
stop_horolin
[ -f "$work/horolin.prom" ] || fail "no metrics file"
for f in "$work"/*.tmp; do [ -L "$f" ] || fail "$f left behind"; done
[ "$(cat "$work/victim")" = precious ] || fail "a planted link was followed: $(cat "$work/victim")"
# As written on the way out: not running, not synchronised.
"$python" "$(dirname "$0")/check_status.py" "$work/status.json" "$work/horolin.prom" "$ip" "$silent" stopped ||
  fail "the files do not read back"
