#!/bin/sh
# The classic and the adaptive discipline side by side in the simulation,
# and "shipped": adaptive with the discipline settings of the shipped
# packaging/horolin.cfg (its discipline, maxslewrate and corrtimeratio lines):
# every reference world of tests/sim/worlds with both time-adjustment models
# (its configuration without iburst, as the reference runs poll) and every
# built-in scenario as it is, each over SEEDS seeds (10 by default). Prints
# a Markdown table of medians with the range over the seeds: RMS and largest
# error after the settling time, from when on the error stayed below 1 ms,
# the final frequency error, the steps, and the ticks on which a
# falseticker survived selection.
#
# usage: scripts/sim-table.sh [SEEDS]     (after make native)
set -eu
. "$(dirname "$0")/sim-lib.sh"
sim_setup sim-table
seeds=${1:-10}

# run NAME API WORLD CFG: one line per discipline and seed into $tmp/runs.
run() {
  for d in classic adaptive shipped; do
    if [ "$d" = shipped ]; then
      grep -Eiv '^[[:space:]]*(discipline|maxslewrate|corrtimeratio)' "$4" >"$tmp/$1-$d.cfg"
      grep -Ei '^[[:space:]]*(discipline|maxslewrate|corrtimeratio)' "$root/packaging/horolin.cfg" >>"$tmp/$1-$d.cfg"
    else
      grep -iv '^[[:space:]]*discipline' "$4" >"$tmp/$1-$d.cfg"
      echo "discipline $d" >>"$tmp/$1-$d.cfg"
    fi
    s=1
    while [ "$s" -le "$seeds" ]; do
      printf '%s %s %s %s\n' "$1" "$2" "$d" "$("$sim" -x -seed "$s" -world "$3" -config "$tmp/$1-$d.cfg")" >>"$tmp/runs"
      s=$((s + 1))
    done
  done
}

: >"$tmp/runs"
for w in "$root"/tests/sim/worlds/*.txt; do
  name=$(basename "$w" .txt)
  sim_config "${w%.txt}.cfg" "$tmp/$name.cfg"
  for api in precise legacy; do
    sed "s/api=[a-z]*/api=$api/" "$w" >"$tmp/$name-$api.txt"
    cp "$tmp/$name.cfg" "$tmp/$name-$api.cfg"
    run "$name" "$api" "$tmp/$name-$api.txt" "$tmp/$name-$api.cfg"
  done
done
for name in $("$sim" | sed -n 's/^scenario=\([^ ]*\).*/\1/p'); do
  "$sim" -dump "$name" "$tmp" >/dev/null
  api=$(sed -n 's/.*api=\([a-z]*\).*/\1/p' "$tmp/$name.txt")
  run "$name" "${api:-legacy}" "$tmp/$name.txt" "$tmp/$name.cfg"
done

echo "| world | api | RMS ms classic | adaptive | shipped | max ms classic | adaptive | shipped | < 1 ms from s classic | adaptive | shipped | freq err ppm classic | adaptive | shipped | steps classic | adaptive | shipped | falseticker ticks classic | adaptive | shipped |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
awk "$sim_awk_median"'
  function cell(key,   n, i, v, med) {
    n = cnt[key]
    for (i = 1; i <= n; i++) v[i] = val[key, i]
    sortn(v, n)
    med = median(v, n)
    if (!(n % 2) && v[n / 2 + 1] >= 1e9) med = 1e9  # half of the runs never
    return sprintf("%s (%s–%s)", fmt(med), fmt(v[1]), fmt(v[n]))
  }
  function fmt(x) { return x >= 1e9 ? "never" : (x == int(x) || x >= 100) ? sprintf("%.0f", x) : sprintf("%.3g", x) }
  {
    row = $1 " | " $2
    if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
    for (i = 5; i <= NF; i++) {
      split($i, kv, "=")
      x = kv[2] + 0
      if (kv[1] == "freq_err_ppm" && x < 0) x = -x
      if (kv[1] == "converge_s" && x < 0) x = 1e9  # never: sorts last
      key = row SUBSEP $3 SUBSEP kv[1]
      val[key, ++cnt[key]] = x
    }
  }
  END {
    for (r = 1; r <= rows; r++) {
      line = "| " order[r]
      split("rms_ms max_ms converge_s freq_err_ppm steps falseticker_ticks", fig, " ")
      for (f = 1; f <= 6; f++)
        for (d = 1; d <= 3; d++) {
          line = line " | " cell(order[r] SUBSEP (d == 1 ? "classic" : d == 2 ? "adaptive" : "shipped") SUBSEP fig[f])
        }
      print line " |"
    }
  }' "$tmp/runs"
