#!/bin/sh
# The worlds of tests/sim/worlds whose clock's frequency jumps (freqjump*),
# under "shipped" (adaptive with the discipline settings of the shipped
# packaging/horolin.cfg), polled as the reference client was measured (no
# iburst), each with both time-adjustment models over SEEDS seeds (20 by
# default). Prints a Markdown table of medians with the range over the
# seeds: the drift until the first sample after the jump (the jump times
# the time to that sample), the largest error from the jump on, that error
# less 1.1 times the drift and 0.1 ms, the time from that sample until the
# error stayed below 1 ms, the RMS after the settling time, and the seeds
# within both bounds (largest error at most 1.1 x drift + 0.1 ms, below
# 1 ms within 150 s of that sample).
#
# usage: scripts/sim-jump.sh [SEEDS]     (after make native)
set -eu
. "$(dirname "$0")/sim-lib.sh"
sim_setup sim-jump
seeds=${1:-20}

: >"$tmp/runs"
for w in "$root"/tests/sim/worlds/freqjump*.txt; do
  name=$(basename "$w" .txt)
  sim_config "${w%.txt}.cfg" "$tmp/$name.cfg"
  grep -Eiv '^[[:space:]]*(discipline|maxslewrate|corrtimeratio)' "$tmp/$name.cfg" >"$tmp/$name-shipped.cfg"
  grep -Ei '^[[:space:]]*(discipline|maxslewrate|corrtimeratio)' "$root/packaging/horolin.cfg" >>"$tmp/$name-shipped.cfg"
  for api in precise legacy; do
    sed "s/api=[a-z]*/api=$api/" "$w" >"$tmp/$name-$api.txt"
    s=1
    while [ "$s" -le "$seeds" ]; do
      printf '%s %s %s\n' "$name" "$api" "$("$sim" -jump -seed "$s" -world "$tmp/$name-$api.txt" -config "$tmp/$name-shipped.cfg")" >>"$tmp/runs"
      s=$((s + 1))
    done
  done
done

echo "| world | api | drift ms | max ms | max - (1.1 drift + 0.1) ms | < 1 ms after the sample, s | RMS ms | seeds within both |"
echo "|---|---|---|---|---|---|---|---|"
awk "$sim_awk_median"'
  function cell(key,   n, i, v, med) {
    n = cnt[key]
    for (i = 1; i <= n; i++) v[i] = val[key, i]
    sortn(v, n)
    med = median(v, n)
    if (!(n % 2) && v[n / 2 + 1] >= 1e9) med = 1e9
    return sprintf("%s (%s–%s)", fmt(med), fmt(v[1]), fmt(v[n]))
  }
  function fmt(x) { return x >= 1e9 ? "never" : (x == int(x) || x >= 100) ? sprintf("%.0f", x) : sprintf("%.3g", x) }
  function add(key, x) { val[key, ++cnt[key]] = x }
  {
    row = $1 " | " $2
    if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
    for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] + 0 }
    settle = f["jump_settle_s"] < 0 ? 1e9 : f["jump_settle_s"]
    excess = f["jump_max_ms"] - (1.1 * f["jump_drift_ms"] + 0.1)
    add(row SUBSEP "drift", f["jump_drift_ms"])
    add(row SUBSEP "max", f["jump_max_ms"])
    add(row SUBSEP "excess", excess)
    add(row SUBSEP "settle", settle)
    add(row SUBSEP "rms", f["rms_ms"])
    runs[row]++
    if (excess <= 0 && settle <= 150) ok[row]++
  }
  END {
    for (r = 1; r <= rows; r++) {
      k = order[r]
      printf "| %s | %s | %s | %s | %s | %s | %d/%d |\n", k, cell(k SUBSEP "drift"), cell(k SUBSEP "max"),
        cell(k SUBSEP "excess"), cell(k SUBSEP "settle"), cell(k SUBSEP "rms"), ok[k], runs[k]
    }
  }' "$tmp/runs"
