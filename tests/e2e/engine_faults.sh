#!/usr/bin/env bash
# Each fault of the project's server gives its DEBUG line and no sample; a
# reply slower than maxdelay gives the rejection line with the limit in the
# standard Duration text. One server per fault, all polled at once.
#
# usage: engine_faults.sh HOROLIN SERVER X_FIRST [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=$2 first=$3
HOROLIN_PREFIX=${4:-} SCRIPTS_DIR=${5:-}
source "$(dirname "$0")/engine_lib.sh"

faults=(ok drop short mode origin zeroorigin zerorecv zeroxmit port delay)
ip() { echo "127.0.0.$((first + $1))"; }
{
  echo "maxdelay 0.1"
  echo "driftfile $(hpath "$work/drift")"
} >"$work/horolin.cfg"
for i in "${!faults[@]}"; do
  f=${faults[$i]}
  if [ "$f" = delay ]; then
    start_server "$(ip "$i")" -delay 0.3
  else
    start_server "$(ip "$i")" -faults "$f"
  fi
  echo "server $(ip "$i") iburst" >>"$work/horolin.cfg"
done
start_horolin
wait_for 30 \
  "[$(ip 0)] sample offset=" \
  "[$(ip 2)] decode: ntp packet too short" \
  "[$(ip 3)] unexpected mode 5" \
  "[$(ip 4)] origin mismatch (stale/unsolicited)" \
  "[$(ip 5)] origin mismatch (stale/unsolicited)" \
  "[$(ip 6)] zero server timestamps" \
  "[$(ip 7)] zero server timestamps" \
  "[$(ip 9)] rejected: delay " \
  "[$(ip 1)] read: " \
  "[$(ip 8)] read: "
grep -qE "\[$(ip 1)\] read: .*i/o timeout$" "$work/horolin.log" || fail "no timeout without a reply"
grep -qE "\[$(ip 8)\] read: .*i/o timeout$" "$work/horolin.log" ||
  fail "a reply from another port was taken"
grep -qE "\[DEBUG\] \[$(ip 9)\] rejected: delay 3[0-9]{2}\.[0-9]{3}ms > maxdelay 100ms$" "$work/horolin.log" ||
  fail "rejection line"
for i in $(seq 1 9); do
  ! grep -qF "[$(ip "$i")] sample" "$work/horolin.log" || fail "a sample from $(ip "$i") (${faults[$i]})"
done
# Each faulty server did answer (or was asked), so the lines are its faults'.
for i in $(seq 1 8); do
  grep -qF ": ${faults[$i]}" "$work/$(ip "$i").srv.log" || fail "server $(ip "$i") saw no request"
done
stop_horolin
echo "ok: every fault rejected"
