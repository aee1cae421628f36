#!/usr/bin/env bash
# The status and metrics files of the console daemon against the project's
# server (stratum 2, 4 ms ahead) and an address where nobody answers: they
# appear after the first clock updates, without temporary files left, and
# read back with standard parsers holding the same figures. Links planted at
# the temporary files' old fixed names lead nowhere. Natively, under a
# file-size limit that the files outgrow, their writes fail like any other:
# a WARN, no temporary file left, the daemon running on.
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

# A process that is killed leaves its last file saying it runs: the file
# names its writer, whose absence a reader can see. Natively the pid is the
# daemon's own (under Wine it is the Windows process id).
if [ -z "${HOROLIN_PREFIX:-}" ]; then
  start_horolin
  wait_file 30 "$work/status.json" "\"pid\": $hpid,"
  grep -q '"running": true' "$work/status.json" || fail "not running at start: $(cat "$work/status.json")"
  kill -KILL "$hpid"
  wait "$hpid" 2>/dev/null || true
  grep -q '"running": true' "$work/status.json" || fail "the killed daemon's file changed"
  "$python" - "$work/status.json" <<'PY' || fail "the reader does not see that the writer is gone"
import json, os, sys
doc = json.load(open(sys.argv[1]))
try:
    os.kill(doc["pid"], 0)
    sys.exit(1)  # the writer still runs
except ProcessLookupError:
    pass
PY
fi

if [ -z "${HOROLIN_PREFIX:-}" ]; then
  limited=$work/limited
  mkdir "$limited"
  cat >"$work/horolin.cfg" <<CFG
server $ip iburst
driftfile $limited/drift
statusfile $limited/status.json
metricsfile $limited/horolin.prom
CFG
  : >"$work/horolin.log"
  # 1 KiB (bash counts -f in KiB): less than either file. The output goes
  # through a pipe, which the limit does not cover.
  (ulimit -f 1 && exec "$HOROLIN" -console -config "$work/horolin.cfg") > >(cat >"$work/horolin.log") 2>&1 &
  hpid=$!
  pids+=($hpid)
  wait_match 60 "\\[WARN\\] write metricsfile: write $limited/horolin\\.prom\\.\\*\\.tmp: file too large"
  wait_match 30 "\\[WARN\\] write statusfile: write $limited/status\\.json\\.\\*\\.tmp: file too large"
  kill -0 "$hpid" 2>/dev/null || fail "horolin ended under the file-size limit"
  kill -INT "$hpid"
  for _ in $(seq 1 30); do kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$hpid" 2>/dev/null && fail "horolin still running 3 s after the interrupt"
  rc=0; wait "$hpid" || rc=$?
  [ "$rc" -eq 0 ] || fail "exit code $rc under the file-size limit"
  wait_for 30 "[INFO] engine stopped"
  for f in "$limited"/*; do
    case $f in *.tmp) fail "$f left behind";; esac
  done
  [ ! -e "$limited/horolin.prom" ] || fail "a metrics file past the limit: $(ls -l "$limited")"
fi
