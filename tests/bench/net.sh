#!/usr/bin/env bash
# Real network stacks against the simulator: the native daemon, its
# simulated clock started off time and off frequency, keeps time over a
# link between two network namespaces of this script's own, with
# wirefilter's delay and loss on each leg, from `chronyd -x` serving the
# machine's clock; then horolin-sim runs a world of the same physics with
# the same configuration. Prints, for each, the RMS and largest true error
# after the settling time and from when on the error stayed under 1 ms.
#
# usage: tests/bench/net.sh [SECONDS]   (default 600), as root
#   BENCH_DELAY   one-way delay of each leg, s, whole ms (0.001)
#   BENCH_LOSS    chance that a leg loses a datagram (0.05)
#   BENCH_OFFSET  seconds the daemon's clock starts ahead of true time (0.05)
#   BENCH_PPM     ppm it runs fast (20)
#   BENCH_SETTLE  statistics start after this many s (a fifth of the run)
#   BENCH_RTT, BENCH_JITTER  the world's round trip and mean extra delay
#                 of each leg, s (from the round trips the daemon measured)
#   BENCH_SEEDS   simulator runs, seeds 1..N (10)
#   HOROLIN, HOROLIN_SIM   the native daemon and the simulator (build/native)
#
# The link: two vde_switches, each with a tap in one of the namespaces,
# joined by wirefilter, which delays and loses each direction's frames.
# wirefilter's delays fall on its timer's grid, not on a world's law (a
# fixed round trip plus exponential jitter): the world is given the round
# trips the daemon measured, their least as its delay and their mean excess
# as its jitter. The true-error file is the daemon's own (-truefile): once a
# second, its clock against the machine's.
set -euo pipefail

secs=${1:-600}
root=$(cd "$(dirname "$0")/../.." && pwd)
HOROLIN=${HOROLIN:-$root/build/native/cmd/horolin/horolin}
HOROLIN_SIM=${HOROLIN_SIM:-$root/build/native/horolin-sim}
delay=${BENCH_DELAY:-0.001}
loss=${BENCH_LOSS:-0.05}
offset=${BENCH_OFFSET:-0.05}
ppm=${BENCH_PPM:-20}
settle=${BENCH_SETTLE:-$((secs / 5))}
seeds=${BENCH_SEEDS:-10}

[ -x "$HOROLIN" ] || { echo "net.sh: no horolin at $HOROLIN (make native)" >&2; exit 1; }
[ -x "$HOROLIN_SIM" ] || { echo "net.sh: no horolin-sim at $HOROLIN_SIM (make native)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "net.sh: network namespaces need root" >&2; exit 1; }

# What the bench needs and the machine lacks: ip (iproute2), vde_switch and
# wirefilter (vde2), chronyd.
missing=()
command -v ip >/dev/null || missing+=(iproute2)
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || missing+=(vde2)
command -v chronyd >/dev/null || missing+=(chrony)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

tag=hbn$$
srv=$tag-s
cli=$tag-c
net=$(( $$ % 250 ))
srvip=10.231.$net.1
cliip=10.231.$net.2
work=$(mktemp -d /tmp/horolin-bench-net.XXXXXX)
chmod 777 "$work"  # chronyd drops its privileges and still writes its files
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
  [ -n "${BENCH_KEEP:-}" ] && cp -r "$work" "$BENCH_KEEP"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

# Two switches, each with a tap in its own namespace, joined by wirefilter.
ip netns add "$srv"
ip netns add "$cli"
ip netns exec "$srv" vde_switch -daemon -pidfile "$work/sw-s.pid" -sock "$work/sw-s" -tap "${tag}s"
ip netns exec "$cli" vde_switch -daemon -pidfile "$work/sw-c.pid" -sock "$work/sw-c" -tap "${tag}c"
for sw in sw-s sw-c; do
  for _ in $(seq 1 100); do [ -s "$work/$sw.pid" ] && [ -S "$work/$sw/ctl" ] && break; sleep 0.1; done
  [ -s "$work/$sw.pid" ] || { echo "net.sh: vde_switch $sw did not start" >&2; exit 1; }
  pids+=("$(cat "$work/$sw.pid")")
done
ip -n "$srv" link show "${tag}s" >/dev/null && ip -n "$cli" link show "${tag}c" >/dev/null
ms=$(awk -v d="$delay" 'BEGIN { printf "%g", d * 1000 }')
pct=$(awk -v l="$loss" 'BEGIN { printf "%g", l * 100 }')
wirefilter -v "$work/sw-s:$work/sw-c" -d "$ms" -l "$pct" -daemon -pidfile "$work/wf.pid"
for _ in $(seq 1 100); do [ -s "$work/wf.pid" ] && break; sleep 0.1; done
[ -s "$work/wf.pid" ] || { echo "net.sh: wirefilter did not start" >&2; exit 1; }
pids+=("$(cat "$work/wf.pid")")
ip -n "$srv" addr add "$srvip/24" dev "${tag}s"
ip -n "$cli" addr add "$cliip/24" dev "${tag}c"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "${tag}s" up
ip -n "$cli" link set "${tag}c" up

cat >"$work/server.conf" <<CONF
local stratum 1
allow $cliip
bindaddress $srvip
cmdport 0
port 123
pidfile $work/server.pid
driftfile $work/server.drift
CONF
ip netns exec "$srv" chronyd -x -d -f "$work/server.conf" >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/server.pid" ] && break; sleep 0.1; done
[ -s "$work/server.pid" ] || { echo "net.sh: chronyd did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# The shipped configuration, with this link's server for its pool.
cat >"$work/horolin.cfg" <<CONF
server $srvip iburst
makestep 1.0 3
discipline adaptive
maxslewrate 83333
driftfile $work/horolin.drift
CONF

ip netns exec "$cli" "$HOROLIN" -console -config "$work/horolin.cfg" -simoffset "$offset" -simfreq "$ppm" \
  -truefile "$work/true.txt" >"$work/horolin.log" 2>&1 &
hpid=$!
pids+=($hpid)
echo "net.sh: ${secs} s over tap + vde_switch + wirefilter (one-way ${delay} s, loss ${loss} per leg), clock ${offset} s ahead, ${ppm} ppm fast" >&2
end=$(($(date +%s) + secs))
while [ "$(date +%s)" -lt "$end" ]; do
  kill -0 "$hpid" 2>/dev/null || { echo "net.sh: the daemon ended early" >&2; tail "$work/horolin.log" >&2; exit 1; }
  sleep 5
done
kill "$hpid"
wait "$hpid" 2>/dev/null || true
samples=$(grep -c ' sample offset=' "$work/horolin.log" || true)

# The true-error file's figures: after the settling time, the RMS and the
# largest |error| in ms; converge_s from the first line on, -1 when the
# last line was at 1 ms or more.
real=$(awk -v settle="$settle" -v secs="$secs" '
  NR == 1 { t0 = $1 }
  { t = $1 - t0; if (t > secs) exit; e = $3 < 0 ? -$3 : $3
    if (e >= 0.001) { over = t; bad = 1 } else bad = 0
    if (t >= settle) { n++; ss += e * e; if (e > mx) mx = e } }
  END { conv = bad ? -1 : (over == "" ? 0 : over + 1)
        printf "%.3f %.3f %d %d\n", sqrt(ss / n) * 1000, mx * 1000, conv, n }' "$work/true.txt")
read -r real_rms real_max real_conv real_n <<<"$real"

# The round trips the daemon measured: their least, and half their mean
# excess over it for each leg's jitter.
law=$(awk '
  match($0, / sample offset=[^ ]* delay=[^ ]*/) {
    d = substr($0, RSTART, RLENGTH); sub(/.* delay=/, "", d)
    if (d ~ /ns$/) v = d / 1e9; else if (d ~ /µs$/) v = substr(d, 1, length(d) - length("µs")) / 1e6
    else if (d ~ /ms$/) v = substr(d, 1, length(d) - 2) / 1e3; else v = substr(d, 1, length(d) - 1)
    n++; sum += v; if (n == 1 || v < lo) lo = v }
  END { if (n == 0) print "-1 0 0"; else printf "%.6f %.6f %d\n", lo, (sum / n - lo) / 2, n }' "$work/horolin.log")
read -r rtt_lo excess nrtt <<<"$law"
if [ "$rtt_lo" = -1 ]; then rtt_lo=$(awk -v d="$delay" 'BEGIN { printf "%g", 2 * d }'); fi
rtt=${BENCH_RTT:-$rtt_lo}
jitter=${BENCH_JITTER:-$excess}

# The same physics as a world; the same configuration.
cat >"$work/net.txt" <<WORLD
duration $secs
settle $settle
seed 1
clock offset=$(awk -v o="$offset" 'BEGIN { printf "%g", -o }') ppm=$ppm api=precise
server $srvip delay=$rtt jitter=$jitter loss=$loss stratum=1 rootdelay=0 rootdisp=0
WORLD
: >"$work/sim.txt"
for s in $(seq 1 "$seeds"); do
  "$HOROLIN_SIM" -world "$work/net.txt" -config "$work/horolin.cfg" -seed "$s" >>"$work/sim.txt"
done
sim=$(awk '
  function val(k,   i) { for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) return substr($i, length(k) + 2) }
  { rms[NR] = val("rms_ms"); mx[NR] = val("max_ms"); cv[NR] = val("converge_s") }
  function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t } }
  function med(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END { n = NR; sort(rms, n); sort(mx, n); sort(cv, n)
        printf "%.3f %.3f %.3f %.3f %.3f %.3f %g %g %g\n", med(rms, n), rms[1], rms[n], med(mx, n), mx[1], mx[n], med(cv, n), cv[1], cv[n] }' "$work/sim.txt")
read -r s_rms s_rms_lo s_rms_hi s_max s_max_lo s_max_hi s_conv s_conv_lo s_conv_hi <<<"$sim"

printf '%-28s %10s %10s %12s\n' "run (${secs} s, settle ${settle} s)" rms_ms max_ms converge_s
printf '%-28s %10s %10s %12s\n' "real: tap + wirefilter" "$real_rms" "$real_max" "$real_conv"
printf '%-28s %10s %10s %12s\n' "sim: median of $seeds seeds" "$s_rms" "$s_max" "$s_conv"
printf '%-28s %10s %10s %12s\n' "sim: range" "$s_rms_lo-$s_rms_hi" "$s_max_lo-$s_max_hi" "$s_conv_lo-$s_conv_hi"
echo "net.sh: real run: $real_n lines after settling, $samples samples; world: delay=$rtt jitter=$jitter loss=$loss" >&2
