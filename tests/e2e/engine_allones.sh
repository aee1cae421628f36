#!/usr/bin/env bash
# A server alone answering with timestamps of all ones (but for the
# origin, which is the request's), which read as a time in 2104: its
# replies give no sample, so the clock is never stepped, with steps allowed
# on every update. Native only: there the daemon drives
# a simulated clock, never the real one.
#
# usage: engine_allones.sh HOROLIN SERVER X
HOROLIN=$1 SERVER=$2 ip=127.0.0.$3
source "$(dirname "$0")/engine_lib.sh"

start_server "$ip" -stratum 2 -faults allonestimes
cat >"$work/horolin.cfg" <<CFG
server $ip iburst minpoll 3 maxpoll 3
makestep 1 -1
driftfile $work/drift
CFG

start_horolin
wait_count 20 3 "[$ip] invalid server timestamps (all ones)"
sleep 2  # ticks after the replies
grep -qF "stepping clock" "$work/horolin.log" && fail "stepped: $(grep -F 'stepping clock' "$work/horolin.log" | head -n 1)"
grep -qF "[$ip] sample offset=" "$work/horolin.log" && fail "a sample from all-ones timestamps"
stop_horolin
echo "ok: $(grep -c 'invalid server timestamps' "$work/horolin.log") replies refused, no step"
