#!/usr/bin/env bash
# The adaptive discipline in console mode, against the project's server (1 ms
# ahead, with a wide root dispersion, so that both sources agree) and a real
# chronyd: the summary names the discipline, both sources are sampled and
# survive, updates are made, a status table appears at a wall-clock second
# that is a multiple of 30, and an interrupt stops the engine cleanly and
# writes the drift file. minsources 2: both are combined however far apart a
# loaded machine's loopback puts their offsets (under Wine on two busy
# cores, 10 ms with delays of 40 ms), where with one asked for the
# clustering would rightly leave out the farther one.
#
# usage: discipline_adaptive.sh HOROLIN SERVER X_OURS X_CHRONY [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=$2 ours=127.0.0.$3 chrony=127.0.0.$4
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"

start_server "$ours" -stratum 2 -offset 0.001 -rootdisp 0.005
start_chrony "$chrony" 3
cat >"$work/horolin.cfg" <<CFG
server $ours iburst
server $chrony iburst
driftfile $(hpath "$work/drift")
discipline adaptive
minsources 2
CFG
start_horolin
# Generous waits: they end as soon as the line is there.
wait_for 120 "[INFO] sources: 2, minsources=2, minpoll=6 maxpoll=10 maxdistance=1.5s makestep=1.000s/3 rtcsync=true driftfile=$(hpath "$work/drift") discipline=adaptive"
wait_count 60 2 "[$ours] sample offset="
wait_count 60 2 "[$chrony] sample offset="
# A table with both sources selected after an update (the first ones may
# come before the first update, or before a noisy first sample has been
# outweighed).
table='\] status: updates=[1-9][0-9]* freq=[+-][0-9]+\.[0-9]{3}ppm sources=2 survivors=2$'
wait_match 150 "$table"
line=$(grep -E "$table" "$work/horolin.log" | head -n 1)
secs=$(printf '%s' "$line" | sed -E 's/^[0-9-]+ [0-9]{2}:[0-9]{2}:([0-9]{2})\..*$/\1/')
[ $((10#$secs % 30)) -eq 0 ] || fail "status table at second $secs: $line"
for ip in "$ours" "$chrony"; do
  grep -qE "\[INFO\]  \* $ip +$ip +stratum=[23]  reach=[0-9a-f]{2} offset=" "$work/horolin.log" ||
    fail "$ip not marked as a survivor"
done
grep -qF "stepping clock" "$work/horolin.log" && fail "a step for offsets of milliseconds"
stop_horolin
taken='[WARN] the system did not take the time adjustment: another program may own the clock; horolin cannot keep time here'
if [ -n "${HOROLIN_PREFIX:-}" ]; then
  # Wine's SetSystemTimeAdjustment reports success and changes nothing: the
  # read-back says so once, and nothing is learned or saved from it.
  [ "$(grep -cF "$taken" "$work/horolin.log")" -eq 1 ] || fail "no single WARN that the adjustment was not taken"
  [ ! -e "$work/drift" ] || fail "a drift file learned from a clock that does not move: $(cat "$work/drift")"
  value=none
else
  grep -qF "$taken" "$work/horolin.log" && fail "the simulated clock did not take the adjustment"
  value=$(cat "$work/drift" 2>/dev/null) || fail "no drift file after the stop"
  printf '%s\n' "$value" | grep -qE '^-?[0-9]+\.[0-9]{3}$' || fail "drift file holds \"$value\""
fi
echo "ok: $(grep -c ' sample ' "$work/horolin.log") samples, table at second $secs, drift $value"
