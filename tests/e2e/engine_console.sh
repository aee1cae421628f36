#!/usr/bin/env bash
# Console mode against two loopback servers, the project's own and a real
# chronyd: both become peers, each gives samples carrying the stratum and
# reference identifier it sends, and an interrupt ends the engine cleanly.
#
# usage: engine_console.sh HOROLIN SERVER X_OURS X_CHRONY [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=$2 ours=127.0.0.$3 chrony=127.0.0.$4
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"

start_server "$ours" -stratum 2 -refid 10.9.8.7 -offset 0.004
start_chrony "$chrony" 3
cat >"$work/horolin.cfg" <<CFG
server $ours iburst
server $chrony iburst
driftfile $(hpath "$work/drift")
CFG
start_horolin
wait_for 30 \
  "[INFO] starting horolin engine with 2 configured source(s)" \
  "[INFO] source server $ours -> $ours iburst=true prefer=false noselect=false nts=false" \
  "[INFO] source server $chrony -> $chrony iburst=true prefer=false noselect=false nts=false"
wait_for 30 "[$ours] sample offset=" "[$chrony] sample offset="
grep -qE "\[DEBUG\] \[$ours\] sample offset=-?[0-9.]+(us|ms|s) delay=[0-9.]+(us|ms|s) disp=[0-9.]+(us|ms|s) stratum=2 ref=10\.9\.8\.7 leap=0$" \
  "$work/horolin.log" || fail "sample line of $ours"
grep -qE "\[DEBUG\] \[$chrony\] sample offset=-?[0-9.]+(us|ms|s) delay=[0-9.]+(us|ms|s) disp=[0-9.]+(us|ms|s) stratum=3 ref=127\.127\.1\.1 leap=0$" \
  "$work/horolin.log" || fail "sample line of $chrony"
# The initial burst polls again about 2 s after each reply.
wait_count 10 2 "[$ours] sample offset="
wait_count 10 2 "[$chrony] sample offset="
stop_horolin
echo "ok: $(grep -c ' sample ' "$work/horolin.log") samples, clean stop"
