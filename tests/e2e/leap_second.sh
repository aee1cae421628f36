#!/usr/bin/env bash
# Leap seconds against three of the project's servers (127.0.0.X to X+2).
#
# Natively, where the daemon drives a simulated clock: the servers' clocks
# read 75 s before the next new year's midnight and announce a leap second
# that ends there (-leapat), and the daemon steps its clock there first.
#   step:  an insertion: the pending leap is told, shown in the status
#          table, status.json and horolinctl; at the midnight one planned
#          step back by 1 s with a line before and after; the samples after
#          it agree with the servers, and no other step follows.
#   smear: a deletion, with leapsecmode smear: the smear begins at once
#          (the leap was learnt late), the status says so, the clock never
#          steps at the leap, and the samples after the servers' jump read
#          smeared time (no offset of a second).
# Under Wine the machine's clock must not move: the servers keep true time
# and the leap comes from a leap-seconds.list made here that lists one at
# the next midnight (the test does not run within 10 minutes of it, so that
# the daemon never steps): the list is read and its hash checked, the leap
# shown pending in the status table, status.json, the metrics file and
# horolinctl; a list with one figure changed is refused with a warning.
#
# usage: leap_second.sh step|smear|wine HOROLIN HOROLINCTL SERVER X [PREFIX SCRIPTS_DIR]
mode=$1 HOROLIN=$2 CTL=$3 SERVER=$4 base=$5
HOROLIN_PREFIX=${6:-} SCRIPTS_DIR=${7:-}
source "$(dirname "$0")/engine_lib.sh"
ips=(127.0.0.$base 127.0.0.$((base + 1)) 127.0.0.$((base + 2)))

if [ -n "$HOROLIN_PREFIX" ]; then
  pipe=horolin-e2e-leap-$$
  ctl() { "$SCRIPTS_DIR/wine-run" "$HOROLIN_PREFIX" "$CTL" -controlpipe "$pipe" "$@"; }
else
  pipe=$work/ctl.sock
  ctl() { "$CTL" -controlpipe "$pipe" "$@"; }
fi

# sample_offsets_from N: the offsets of the samples logged after the
# first N, in seconds, one a line.
sample_offsets_from() {
  grep -F '] sample offset=' "$work/horolin.log" | tail -n +$(($1 + 1)) |
    sed -E 's/.*sample offset=([-+0-9.]+)(s|ms|us) .*/\1 \2/' |
    awk '{ v = $1; if ($2 == "ms") v /= 1e3; if ($2 == "us") v /= 1e6; print v }'
}

# small_offsets_from N COUNT: at least COUNT samples after the first N, each
# within 50 ms.
small_offsets_from() {
  local deadline=$((SECONDS + 60))
  while [ "$(sample_offsets_from "$1" | wc -l)" -lt "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "fewer than $2 samples after the leap"
    sleep 0.5
  done
  sample_offsets_from "$1" | awk '{ if ($1 > 0.05 || $1 < -0.05) bad = bad " " $1 } END { if (bad != "") { print bad; exit 1 } }' ||
    fail "a sample a second off after the leap"
}

samples() { grep -cF '] sample offset=' "$work/horolin.log" || true; }

case $mode in
step | smear)
  now=$(date -u +%s)
  midnight=$(date -u -d "$(($(date -u +%Y) + 1))-01-01" +%s)
  offset=$((midnight - 75 - now))
  leap=1 kind=insertion
  [ "$mode" = smear ] && leap=2 kind=deletion
  for ip in "${ips[@]}"; do start_server "$ip" -stratum 1 -offset "$offset" -leap "$leap" -leapat "$midnight"; done
  {
    for ip in "${ips[@]}"; do echo "server $ip iburst minpoll 3 maxpoll 3"; done
    echo "minpoll 3"
    echo "maxpoll 3"
    echo "statusfile $work/status.json"
    echo "metricsfile $work/horolin.prom"
    echo "controlpipe $pipe"
    [ "$mode" = smear ] && echo "leapsecmode smear"
  } >"$work/horolin.cfg"
  at=$(date -u -d "@$midnight" +%Y-%m-%dT%H:%M:%SZ)
  at_ms=${at%Z}.000Z
  start_horolin
  wait_for 40 "[WARN] stepping clock by "
  # Two or three of them, as many as the tick that learnt it had selected.
  wait_match 40 "\\[INFO\\] leap second pending: $kind at $at, announced by ([23]) of \\1 sources \\(leapsecmode $mode\\)"
  wait_file 40 "$work/status.json" "\"leap_second\": \\{\"pending\": true, \"kind\": \"$kind\", \"at\": \"$at_ms\", \"from\": \"sources\", \"mode\": \"$mode\""
  wait_file 10 "$work/horolin.prom" "^horolin_leap_second_pending $([ $leap = 1 ] && echo 1 || echo -1)\$" \
    "^horolin_leap_second_mode_info\\{mode=\"$mode\"\\} 1\$"
  ctl tracking >"$work/tracking.txt" || fail "horolinctl tracking failed"
  grep -qF "Leap second      : $kind at $at_ms (sources), $mode" "$work/tracking.txt" ||
    fail "horolinctl tracking: $(cat "$work/tracking.txt")"
  if [ "$mode" = step ]; then
    wait_for 60 " leap: insertion at $at announced by the sources, leapsecmode step"
    wait_for 90 "[INFO] leap second: the clock reads " "stepping it back by 1s for the inserted second 23:59:60"
    wait_for 10 "[INFO] leap second inserted: clock stepped back by 1s"
    small_offsets_from "$(samples)" 3
    [ "$(grep -cF '[WARN] stepping clock by ' "$work/horolin.log")" -eq 1 ] || fail "a step besides the first"
    wait_file 40 "$work/status.json" '"steps": 2,'
    echo "ok: insertion pending by the sources, stepped back once at $at, samples after it agree"
  else
    wait_for 10 "[INFO] leap second smear began: the clock runs 11.574ppm fast until "
    wait_for 60 " leap: deletion at $at announced by the sources, leapsecmode smear: smearing, the clock runs +11.574ppm and never steps"
    wait_file 40 "$work/status.json" '"smearing": true'
    # The servers' clocks jump forward one second before the midnight, 74 s
    # after the start by the machine's clock.
    deadline=$((SECONDS + 120))
    while [ "$(date -u +%s)" -lt $((now + 74 + 3)) ]; do
      [ $SECONDS -lt $deadline ] || fail "the leap never came"
      sleep 0.5
    done
    small_offsets_from "$(samples)" 3
    grep -qF "leap second: the clock reads" "$work/horolin.log" && fail "smear: a leap step"
    [ "$(grep -cF '[WARN] stepping clock by ' "$work/horolin.log")" -eq 1 ] || fail "smear: a step besides the first"
    grep -qF '"steps": 1,' "$work/status.json" || fail "smear: steps in status.json: $(grep steps "$work/status.json")"
    echo "ok: deletion pending by the sources, smeared without a step, samples after the servers' jump read smeared time"
  fi
  stop_horolin
  ;;
wine)
  now=$(date -u +%s)
  midnight=$(((now / 86400 + 1) * 86400))
  if [ $((midnight - now)) -lt 600 ]; then
    echo "skipped: within 10 minutes of midnight UTC, where the daemon would step the machine's clock"
    exit 0
  fi
  at=$(date -u -d "@$midnight" +%Y-%m-%dT%H:%M:%SZ)
  at_ms=${at%Z}.000Z
  ntp=$((midnight + 2208988800))
  expiry=$((ntp + 86400 * 30))
  /usr/bin/python3 - "$ntp" "$expiry" >"$work/leap-seconds.list" <<'PY'
import hashlib, sys
leap, expiry = sys.argv[1], sys.argv[2]
data = [("3644697600", "36"), ("3692217600", "37"), (leap, "38")]
h = hashlib.sha1(("3676924800" + expiry + "".join(t + d for t, d in data)).encode()).hexdigest()
print("#\tmade by the leap second test\n#$\t3676924800\n#@\t" + expiry)
for t, d in data: print(t + "\t" + d)
print("#h\t" + " ".join(h[i:i + 8] for i in range(0, 40, 8)))
PY
  sed 's/^3692217600\t37/3692217600\t37 /; s/^3644697600\t36/3644697601\t36/' "$work/leap-seconds.list" >"$work/damaged.list"
  # Each server announces a leap that is not due on this day: no source
  # counts, the list alone says it.
  for ip in "${ips[@]}"; do start_server "$ip" -stratum 1 -leap 1; done
  {
    for ip in "${ips[@]}"; do echo "server $ip iburst"; done
    echo "makestep 1 0"
    echo "leapsecfile $(hpath "$work/damaged.list")"
    echo "controlpipe $pipe"
  } >"$work/horolin.cfg"
  start_horolin
  wait_for 60 "[WARN] leapsecfile $(hpath "$work/damaged.list"): the hash (#h) does not match the file's data: damaged or altered: leap seconds are taken from the sources' announcements"
  stop_horolin
  {
    for ip in "${ips[@]}"; do echo "server $ip iburst"; done
    echo "makestep 1 0"
    echo "leapsecfile $(hpath "$work/leap-seconds.list")"
    echo "statusfile $(hpath "$work/status.json")"
    echo "metricsfile $(hpath "$work/horolin.prom")"
    echo "controlpipe $pipe"
  } >"$work/horolin.cfg"
  start_horolin
  wait_for 60 "[INFO] leapsecfile $(hpath "$work/leap-seconds.list"): 3 entries, valid until "
  wait_for 60 "[INFO] leap second pending: insertion at $at, listed in $(hpath "$work/leap-seconds.list") (leapsecmode step)"
  wait_for 60 " leap: insertion at $at listed in the leapsecfile, leapsecmode step"
  wait_file 60 "$work/status.json" "\"leap_second\": \\{\"pending\": true, \"kind\": \"insertion\", \"at\": \"$at_ms\", \"from\": \"leapsecfile\", \"mode\": \"step\""
  wait_file 10 "$work/horolin.prom" "^horolin_leap_second_pending 1\$" "^horolin_leap_second_timestamp_seconds $midnight\$"
  ctl tracking | tr -d '\r' >"$work/tracking.txt" || fail "horolinctl tracking failed"
  grep -qF "Leap second      : insertion at $at_ms (leapsecfile), step" "$work/tracking.txt" ||
    fail "horolinctl tracking: $(cat "$work/tracking.txt")"
  grep -qF "stepping clock" "$work/horolin.log" && fail "a step under Wine"
  stop_horolin
  echo "ok: a damaged list refused; the list's leap at $at pending in the table, status.json, metrics and horolinctl"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
