#!/usr/bin/env bash
# Idle footprint beside chronyd: the native horolin daemon and `chronyd -x`,
# side by side in one run, each a client of the same 8 chronyd servers on
# 127.0.0.170-177, in a private network namespace. Reports for each client
# its wakeups per second (voluntary + involuntary context switches, summed
# over its threads) and its CPU time.
#
# usage: tests/bench/idle.sh [SECONDS]   (default 600)
#   HOROLIN  the native daemon (default build/native/cmd/horolin/horolin)
#
# Threads are sampled every few seconds; a thread that ends keeps its last
# reading, so a thread that lives less than one sampling period is missed
# (horolin's short drift-save tasks). CPU time is given twice: from the
# per-thread run time (ns, same sampling) and from /proc/PID/stat (whole
# process, dead threads included, in clock ticks).
set -euo pipefail

secs=${1:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
HOROLIN=${HOROLIN:-$root/build/native/cmd/horolin/horolin}
[ -x "$HOROLIN" ] || { echo "idle.sh: no horolin at $HOROLIN (make native)" >&2; exit 1; }
command -v chronyd >/dev/null || { echo "idle.sh: chronyd not installed (scripts/setup.sh)" >&2; exit 1; }

# A network of our own: the servers' port 123 never meets anyone else's.
if [ "${HOROLIN_BENCH_NETNS:-}" != 1 ]; then
  exec unshare -n env HOROLIN_BENCH_NETNS=1 HOROLIN="$HOROLIN" \
    sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/horolin-bench-idle.XXXXXX)
chmod 777 "$work"  # chronyd drops its privileges and still writes its files
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

servers=()
for i in $(seq 170 177); do servers+=("127.0.0.$i"); done

for ip in "${servers[@]}"; do
  cat >"$work/server-$ip.conf" <<CONF
local stratum 2
allow 127.0.0.0/8
bindaddress $ip
cmdport 0
port 123
pidfile $work/server-$ip.pid
driftfile $work/server-$ip.drift
CONF
  chronyd -x -d -f "$work/server-$ip.conf" >"$work/server-$ip.log" 2>&1 &
  pids+=($!)
done
for ip in "${servers[@]}"; do
  for _ in $(seq 1 100); do [ -s "$work/server-$ip.pid" ] && break; sleep 0.1; done
  [ -s "$work/server-$ip.pid" ] || { echo "idle.sh: server $ip did not start" >&2; cat "$work/server-$ip.log" >&2; exit 1; }
done

# The clients: the same servers, iburst for both; chronyd never serves
# (port 0) and never touches the clock (-x).
{
  for ip in "${servers[@]}"; do echo "server $ip iburst"; done
  echo "driftfile $work/horolin.drift"
} >"$work/horolin.cfg"
{
  for ip in "${servers[@]}"; do echo "server $ip iburst"; done
  echo "cmdport 0"
  echo "port 0"
  echo "pidfile $work/client.pid"
  echo "driftfile $work/client.drift"
} >"$work/client.conf"

# chronyd's client starts from a binary that its servers have just read
# into the page cache; horolin's would be read from disk, and that read is
# no part of its idle cost.
cat "$HOROLIN" >/dev/null
"$HOROLIN" -console -config "$work/horolin.cfg" >"$work/horolin.log" 2>&1 &
hpid=$!
pids+=($hpid)
chronyd -x -d -f "$work/client.conf" >"$work/client.log" 2>&1 &
cpid=$!
pids+=($cpid)

declare -A cs run   # per thread ("pid/tid"): context switches, run time (ns)

sample() {
  local pid=$1 d tid v n
  for d in /proc/"$pid"/task/*; do
    tid=${d##*/}
    v=0
    while read -r k n; do
      case $k in voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) v=$((v + n)) ;; esac
    done <"$d/status" 2>/dev/null || continue
    cs[$pid/$tid]=$v
    read -r n _ <"$d/schedstat" 2>/dev/null && run[$pid/$tid]=$n
  done
}

total() {  # total ARRAY PID
  local -n a=$1
  local k s=0
  for k in "${!a[@]}"; do [ "${k%%/*}" = "$2" ] && s=$((s + a[$k])); done
  echo "$s"
}

ticks() {  # utime + stime of the whole process
  local rest
  rest=$(sed 's/^.*) //' /proc/"$1"/stat)
  set -- $rest
  echo $((${12} + ${13}))
}

start=$(date +%s)
half=$((secs / 2))
half_cs_h=; half_cs_c=
while :; do
  for p in "$hpid" "$cpid"; do
    kill -0 "$p" 2>/dev/null || { echo "idle.sh: a client ended early" >&2; tail "$work"/*.log >&2; exit 1; }
    sample "$p"
  done
  elapsed=$(($(date +%s) - start))
  if [ -z "$half_cs_h" ] && [ "$elapsed" -ge "$half" ]; then
    half_cs_h=$(total cs "$hpid"); half_cs_c=$(total cs "$cpid"); half_at=$elapsed
  fi
  [ "$elapsed" -ge "$secs" ] && break
  sleep 5
done
hz=$(getconf CLK_TCK)
ticks_h=$(ticks "$hpid"); ticks_c=$(ticks "$cpid")
threads_h=$(ls /proc/"$hpid"/task | wc -l); threads_c=$(ls /proc/"$cpid"/task | wc -l)
cs_h=$(total cs "$hpid"); cs_c=$(total cs "$cpid")
run_h=$(total run "$hpid"); run_c=$(total run "$cpid")
samples=$(grep -c ' sample offset=' "$work/horolin.log" || true)

report() {  # NAME CS HALF_CS RUN_NS TICKS THREADS
  awk -v n="$1" -v cs="$2" -v hcs="$3" -v run="$4" -v t="$5" -v th="$6" \
      -v secs="$elapsed" -v half="$half_at" -v hz="$hz" 'BEGIN {
    printf "%-8s wakeups/s %6.3f (second half %6.3f)  cpu %7.3f s (stat %6.2f s)  threads %d\n",
      n, cs / secs, (cs - hcs) / (secs - half), run / 1e9, t / hz, th }'
}
echo "idle benchmark: ${elapsed} s, 8 servers on 127.0.0.170-177"
report horolin "$cs_h" "$half_cs_h" "$run_h" "$ticks_h" "$threads_h"
report chronyd "$cs_c" "$half_cs_c" "$run_c" "$ticks_c" "$threads_c"
echo "horolin samples: $samples"
# Where horolin's wakeups and CPU time go, thread by thread (in start order).
for k in $(printf '%s\n' "${!cs[@]}" | grep "^$hpid/" | sort -t/ -k2 -n); do
  awk -v t="${k#*/}" -v cs="${cs[$k]}" -v run="${run[$k]:-0}" -v secs="$elapsed" \
    'BEGIN { printf "  horolin thread %-8s wakeups/s %6.3f  cpu %7.3f ms\n", t, cs / secs, run / 1e6 }'
done
awk -v csh="$cs_h" -v csc="$cs_c" -v runh="$run_h" -v runc="$run_c" -v secs="$elapsed" 'BEGIN {
  ok = (csh <= csc && runh <= runc)
  printf "target (horolin at or below chronyd in wakeups/s and cpu): %s (wakeups ratio %.2f, cpu ratio %.2f)\n",
    ok ? "met" : "not met", (csc > 0 ? csh / csc : 0), (runc > 0 ? runh / runc : 0) }'
