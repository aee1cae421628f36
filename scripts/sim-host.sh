#!/bin/sh
# What a busy host costs, and what the stack's stamps win back: every
# tests/sim/worlds/busy_*.txt world three ways, over SEEDS seeds (20 by
# default), with its configuration without iburst (as the reference runs
# poll): on an idle host (the world without its host line), on the busy host
# reading the clock around send and receive (its host line without stamps),
# and as written (the busy host, the stack stamping). Prints a Markdown table
# of the median RMS and largest error after the settling time, with the
# busy and the stamped figures as a share of the idle ones.
#
# usage: scripts/sim-host.sh [SEEDS]     (after make native)
set -eu
. "$(dirname "$0")/sim-lib.sh"
sim_setup sim-host
seeds=${1:-20}

: >"$tmp/runs"
for w in "$root"/tests/sim/worlds/busy_*.txt; do
  name=$(basename "$w" .txt)
  sim_config "${w%.txt}.cfg" "$tmp/$name.cfg"
  grep -v '^[[:space:]]*host' "$w" >"$tmp/$name-idle.txt"
  sed '/^[[:space:]]*host/s/[[:space:]]stamps=[a-z]*//' "$w" >"$tmp/$name-busy.txt"
  cp "$w" "$tmp/$name-stamped.txt"
  for v in idle busy stamped; do
    s=1
    while [ "$s" -le "$seeds" ]; do
      printf '%s %s %s\n' "$name" "$v" "$("$sim" -seed "$s" -world "$tmp/$name-$v.txt" -config "$tmp/$name.cfg")" >>"$tmp/runs"
      s=$((s + 1))
    done
  done
done

echo "| world | RMS ms idle | busy | stamped | max ms idle | busy | stamped | stamped / idle RMS, max |"
echo "|---|---|---|---|---|---|---|---|"
awk "$sim_awk_median"'
  function med(key,   n, i, v) {
    n = cnt[key]
    for (i = 1; i <= n; i++) v[i] = val[key, i]
    sortn(v, n)
    return median(v, n)
  }
  {
    for (i = 3; i <= NF; i++) {
      split($i, kv, "=")
      if (kv[1] == "rms_ms" || kv[1] == "max_ms") { k = $1 SUBSEP $2 SUBSEP kv[1]; val[k, ++cnt[k]] = kv[2] }
    }
    if (!($1 in seen)) { seen[$1] = 1; order[++nw] = $1 }
  }
  END {
    for (w = 1; w <= nw; w++) {
      name = order[w]
      ri = med(name SUBSEP "idle" SUBSEP "rms_ms"); rb = med(name SUBSEP "busy" SUBSEP "rms_ms"); rs = med(name SUBSEP "stamped" SUBSEP "rms_ms")
      mi = med(name SUBSEP "idle" SUBSEP "max_ms"); mb = med(name SUBSEP "busy" SUBSEP "max_ms"); ms = med(name SUBSEP "stamped" SUBSEP "max_ms")
      printf "| %s | %.3g | %.3g | %.3g | %.3g | %.3g | %.3g | %.2f, %.2f |\n", name, ri, rb, rs, mi, mb, ms, rs / ri, ms / mi
    }
  }' "$tmp/runs"
