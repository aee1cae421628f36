#!/usr/bin/env bash
# horolin against hostile servers: the project's server in its abusive modes
# (random bytes, every length from 0 to 1500, replies from another port or
# address, duplicates and replays, floods of unsolicited replies, extreme
# timestamps, leap 3, stratum 16, stratum 0 with kiss codes, extreme root
# delay and dispersion). horolin keeps running, takes no sample from any of
# them, its resident memory stays flat, RATE slows the polling, DENY and
# RSTR stop it, and the two honest servers (one of them behind a flood of
# junk) keep the clock.
#
# usage: engine_hostile.sh HOROLIN SERVER X_FIRST CHECK_RSS [WINE_PREFIX SCRIPTS_DIR]
#   Addresses 127.0.0.X_FIRST to X_FIRST+8. CHECK_RSS 0 skips the memory
#   check (sanitizer builds keep freed memory in quarantine).
HOROLIN=$1 SERVER=$2 first=$3 check_rss=$4
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"

ip() { echo "127.0.0.$((first + $1))"; }
good=$(ip 0) honest=$(ip 1) hostA=$(ip 2) hostB=$(ip 3) hostC=$(ip 4)
rate=$(ip 5) deny=$(ip 6) rstr=$(ip 7) elsewhere=$(ip 8)
hostile=("$hostA" "$hostB" "$hostC" "$rate" "$deny" "$rstr")

# Each entry is one request's treatment: abusive datagrams, then the reply.
faultsA=lengths+flood+dup+leap3,random+flood+stratum16,random+dup+kiss-INIT,flood+random+backwards,lengths+turnaround
# Every length from 0 to 1500 costs a slow client (Wine) time: two servers
# send them, the others lighter junk. On a loaded machine a slow client
# loses the reply behind them more often than not (its receive buffer
# overflows while it reads), so the kiss code comes behind lighter junk.
faultsB=flood+allones,random+rootdelay,flood+rootdisp,random+dup+zeroxmit,flood+kiss-STEP,random+mode
faultsC=flood+port,random+otheraddr,random+origin,dup+short,dup+zeroorigin,random+zerorecv

start_server "$good" -offset 0.05 -stratum 2
start_server "$honest" -offset 0.05 -stratum 2 -faults lengths+flood+dup+random+ok -seed 2
start_server "$hostA" -faults "$faultsA" -seed 3
start_server "$hostB" -faults "$faultsB" -seed 4
start_server "$hostC" -faults "$faultsC" -otheraddr "$elsewhere" -seed 5
start_server "$rate" -faults flood+kiss-RATE -seed 6
start_server "$deny" -faults flood+dup+kiss-DENY -seed 7
start_server "$rstr" -faults random+kiss-RSTR -seed 8
{
  echo "driftfile $(hpath "$work/drift")"
  for s in "$good" "$honest" "$hostA" "$hostB" "$hostC"; do echo "server $s iburst minpoll 4 maxpoll 4"; done
  echo "server $rate iburst minpoll 4 maxpoll 6"
  echo "server $deny iburst minpoll 4 maxpoll 4"
  echo "server $rstr iburst minpoll 4 maxpoll 4"
} >"$work/horolin.cfg"
start_horolin
began=$SECONDS

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$hpid/status"; }

# Every treatment of the three rotating servers has been served.
for pair in "$hostA:$faultsA" "$hostB:$faultsB" "$hostC:$faultsC"; do
  srv=${pair%%:*}
  IFS=, read -ra entries <<<"${pair#*:}"
  for e in "${entries[@]}"; do wait_count 90 1 ": $e" "$work/$srv.srv.log"; done
done
# A reply queued behind a flood can be lost where the client reads slowly
# (Wine, a loaded machine): the receive buffer overflows before the genuine
# reply arrives. Its treatment comes round again after five polls (80 s):
# a generous wait gives it several rounds.
wait_for 300 \
  "[DEBUG] [$hostA] unsynchronized server (leap=3 stratum=1)" \
  "[DEBUG] [$hostA] unsynchronized server (leap=0 stratum=16)" \
  "[DEBUG] [$hostA] kiss-o'-death INIT" \
  "[DEBUG] [$hostA] rejected: delay " \
  "[DEBUG] [$hostA] rejected: server turnaround " \
  "[DEBUG] [$hostB] rejected: root distance 32768." \
  "[DEBUG] [$hostB] rejected: root distance 65536." \
  "[DEBUG] [$hostB] zero server timestamps" \
  "[DEBUG] [$hostB] kiss-o'-death STEP" \
  "[DEBUG] [$hostB] unexpected mode 5" \
  "[DEBUG] [$hostC] decode: ntp packet too short" \
  "[DEBUG] [$hostC] zero server timestamps" \
  "[DEBUG] [$hostC] origin mismatch (stale/unsolicited)" \
  "[DEBUG] [$rate] kiss-o'-death RATE" \
  "[WARN] [$deny] server refuses service (kiss-o'-death DENY): no longer polled" \
  "[WARN] [$rstr] server refuses service (kiss-o'-death RSTR): no longer polled"
grep -qE "\[DEBUG\] \[$hostA\] [0-9]+ more datagrams skipped$" "$work/horolin.log" ||
  fail "no count of the datagrams skipped"
# The refusing servers are asked no more from here on.
deny_asked=$(grep -c '^request ' "$work/$deny.srv.log")
rstr_asked=$(grep -c '^request ' "$work/$rstr.srv.log")
# Memory after the first round of abuse, to compare with the end.
rss_start=$(rss_kb)

# RATE doubled the interval: answered RATE polls come at least 32 s apart,
# where the burst and minpoll would have polled every 2 s and 16 s. (Under
# load a burst poll can lose its answer behind the flood; only the answered
# ones are timed.)
wait_count 120 2 "[DEBUG] [$rate] kiss-o'-death RATE"
wait_count 60 2 "[INFO] status:"
while ((SECONDS - began < 50)); do sleep 1; done
kill -0 "$hpid" 2>/dev/null || fail "horolin is no longer running"
rss_end=$(rss_kb)

gaps=$(grep -F "[DEBUG] [$rate] kiss-o'-death RATE" "$work/horolin.log" |
  awk '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]; if (NR > 1) printf "%d ", (s - last + 86400) % 86400; last = s }')
for g in $gaps; do [ "$g" -ge 30 ] || fail "RATE did not slow the polling: answers $gaps s apart"; done
grep -qE "\[INFO\] +$rate +$rate +stratum=0  reach=00 .* poll=(32|64)s$" "$work/horolin.log" ||
  fail "no poll=32s or 64s for the RATE server"
[ "$(grep -c '^request ' "$work/$deny.srv.log")" -eq "$deny_asked" ] || fail "$deny polled after DENY"
[ "$(grep -c '^request ' "$work/$rstr.srv.log")" -eq "$rstr_asked" ] || fail "$rstr polled after RSTR"
for s in "$deny" "$rstr"; do
  [ "$(grep -c "\[WARN\] \[$s\] server refuses service" "$work/horolin.log")" -eq 1 ] ||
    fail "not one warning for $s"
done
for s in "${hostile[@]}"; do
  ! grep -qF "[$s] sample" "$work/horolin.log" || fail "a sample from hostile server $s"
done
# The honest server behind the junk gives samples, never two for one request.
wait_count 5 3 "[$honest] sample offset="
[ "$(grep -cF "[$honest] sample offset=" "$work/horolin.log")" -le "$(grep -c '^request ' "$work/$honest.srv.log")" ] ||
  fail "more samples than requests from $honest"
# The clock follows the honest servers (50 ms ahead) only.
grep -qF "[WARN] stepping clock" "$work/horolin.log" && fail "the clock was stepped"
grep -qF "[INFO] slewing clock offset=" "$work/horolin.log" || fail "no slew"
awk '/\[INFO\] slewing clock offset=/ {
       v = $0; sub(/.*offset=/, "", v); sub(/ .*/, "", v)
       n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[^m]s$/) n *= 1000
       if (n < -100 || n > 100) { print "bad slew: " $0; exit 1 }
     }' "$work/horolin.log" || fail "a slew toward a hostile offset"
wait_match 75 "\[INFO\]  \* $good +$good +stratum=2 "
# The honest server's reply waits behind some 1 800 junk datagrams, and its
# receive time is read when the client gets to it: a slow client (Wine, or
# any client on a loaded machine) measures round trips of up to hundreds of
# milliseconds and offsets to match, which selection rightly leaves out.
# A native client reads fast enough for a clean sample to lead the filter
# within a status table or two.
if [ -z "$HOROLIN_PREFIX" ]; then
  wait_match 75 "\[INFO\]  \* $honest +$honest +stratum=2 "
fi
if [ "$check_rss" != 0 ]; then
  # Flat: at most 2 MiB more than after the first round.
  [ $((rss_end - rss_start)) -le 2048 ] || fail "RSS grew from $rss_start kB to $rss_end kB"
fi
stop_horolin
echo "ok: no hostile sample in $(grep -c '^request ' "$work"/*.srv.log | awk -F: '{ s += $2 } END { print s }') requests; RSS ${rss_start} -> ${rss_end} kB"
