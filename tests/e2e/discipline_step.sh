#!/usr/bin/env bash
# A step in the console daemon, against the project's server with a clock
# 3 s ahead: the clock is stepped by about 3 s, and the log reads the clock
# the engine drives, so the status table that follows the step is stamped at
# a second that is a multiple of 30 on that clock, like every table.
# Native only: there the daemon drives a simulated clock, never the real one.
#
# usage: discipline_step.sh HOROLIN SERVER X
HOROLIN=$1 SERVER=$2 ip=127.0.0.$3
source "$(dirname "$0")/engine_lib.sh"

start_server "$ip" -stratum 2 -offset 3
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
driftfile $work/drift
CFG

start_horolin
wait_for 20 "[WARN] stepping clock by "
# The first table after the step.
deadline=$((SECONDS + 40))
line=""
while [ -z "$line" ]; do
  [ $SECONDS -lt $deadline ] || fail "no status table after the step"
  sleep 0.5
  line=$(sed -n '/\[WARN\] stepping clock by/,$p' "$work/horolin.log" | grep -F "[INFO] status: updates=" | head -n 1 || true)
done
grep -F "[WARN] stepping clock by " "$work/horolin.log" | head -n 1 | grep -qE "by \+?(2\.9|3\.0)[0-9]*s " ||
  fail "step: $(grep -F 'stepping clock by' "$work/horolin.log" | head -n 1)"
secs=$(printf '%s' "$line" | sed -E 's/^[0-9-]+ [0-9]{2}:[0-9]{2}:([0-9]{2})\..*$/\1/')
[ $((10#$secs % 30)) -eq 0 ] || fail "status table after the step at second $secs: $line"
stop_horolin
echo "ok: stepped, and the next status table at second $secs"
