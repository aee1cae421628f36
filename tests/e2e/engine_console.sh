#!/usr/bin/env bash
# Console mode against two loopback servers, the project's own and a real
# chronyd: both become peers, each gives samples carrying the stratum and
# reference identifier it sends, and an interrupt ends the engine cleanly,
# even with an exchange in flight (a third server never answers; it takes
# the address X_OURS + 4).
#
# usage: engine_console.sh HOROLIN SERVER X_OURS X_CHRONY [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=$2 ours=127.0.0.$3 chrony=127.0.0.$4 silent=127.0.0.$(($3 + 4))
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"

start_server "$ours" -stratum 2 -refid 10.9.8.7 -offset 0.0002
start_chrony "$chrony" 3
start_server "$silent" -faults drop
cat >"$work/horolin.cfg" <<CFG
server $ours iburst
server $chrony iburst
server $silent iburst
driftfile $(hpath "$work/drift")
CFG
start_horolin
wait_for 30 \
  "[INFO] starting horolin engine with 3 configured source(s)" \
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
# Each sample keeps when its reply came, whether read as it came or left in
# the socket until the second the loop acts on it: round trips well under
# the second a held reply waits,
# and offsets within half of one (and 50 us) of the server's 0.2 ms, which
# the loop only trims the frequency for, so that no slew keeps the
# discipline worker on those seconds; burst and all.
wait_count 20 4 "[$ours] sample offset="
grep -F "[$ours] sample offset=" "$work/horolin.log" | awk '
  function sec(v) {
    if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1e6
    if (v ~ /ms$/) return substr(v, 1, length(v) - 2) / 1e3
    return substr(v, 1, length(v) - 1)
  }
  { for (i = 1; i <= NF; i++) {
      if ($i ~ /^offset=/) off = sec(substr($i, 8))
      if ($i ~ /^delay=/) del = sec(substr($i, 7))
    }
    err = off - 0.0002; if (err < 0) err = -err
    # A reply stamped when the loop got to it, not when it came, would
    # carry up to a second of hold in its round trip; a loaded machine
    # (Wine above all) stretches an honest loopback one to tens of ms.
    if (err > del / 2 + 0.00005 || del > 0.1) { print "bad sample: " $0; bad = 1 } }
  END { exit bad }' || fail "samples of $ours off the server's offset or round trip"
grep -qF "[$silent] sample" "$work/horolin.log" && fail "a sample from the silent server"
# Its second poll waits for a reply now: the stop must not wait for it.
wait_count 10 2 ": drop" "$work/$silent.srv.log"
stop_horolin
echo "ok: $(grep -c ' sample ' "$work/horolin.log") samples, clean stop"
