#!/bin/sh
# Leap seconds in the simulation: the leap_insert and leap_delete worlds of
# tests/sim/worlds with leapsecmode step and smear, under both disciplines,
# beside the same world without its leap line (paired by seed), each over
# SEEDS seeds (20 by default). Prints a Markdown table of medians and the
# worst seed: the largest error within two hours of the leap (its planned
# second left out; against UTC with step, smeared time with smear), the
# largest error against smeared time over the smear, the clock's largest
# rate against true time over 60 s and how far it strays from the smear's
# rate, and the RMS error after the settling time.
#
# usage: scripts/sim-leap.sh [SEEDS]     (after make native)
set -eu
. "$(dirname "$0")/sim-lib.sh"
sim_setup sim-leap
seeds=${1:-20}
w=$root/tests/sim/worlds

echo "| world | discipline | mode | leap max ms | smear max ms | max rate ppm | rate excess ppm | rms ms (without the leap) | steps |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in insert delete; do
  grep -v '^leap' "$w/leap_$kind.txt" >"$tmp/noleap.txt"
  for d in adaptive classic; do
    for mode in step smear; do
      cfg=$w/leap_$kind.cfg
      [ "$mode" = smear ] && cfg=$w/leap_${kind}_smear.cfg
      grep -iv '^[[:space:]]*discipline' "$cfg" >"$tmp/run.cfg"
      echo "discipline $d" >>"$tmp/run.cfg"
      : >"$tmp/runs"
      s=1
      while [ "$s" -le "$seeds" ]; do
        a=$("$sim" -seed "$s" -world "$w/leap_$kind.txt" -config "$tmp/run.cfg")
        b=$("$sim" -seed "$s" -world "$tmp/noleap.txt" -config "$tmp/run.cfg")
        echo "$a $b" >>"$tmp/runs"
        s=$((s + 1))
      done
      awk -v world="leap_$kind" -v d="$d" -v mode="$mode" "$sim_awk_median"'
        function val(k,   i, p) {
          for (i = 1; i <= NF; i++) { split($i, p, "="); if (p[1] == k) { seen[k]++; if (seen[k] == want) return p[2] } }
        }
        { delete seen; want = 1
          n++; lm[n] = val("leap_max_ms"); sm[n] = val("smear_max_ms"); mr[n] = val("max_rate_ppm")
          re[n] = val("rate_excess_ppm"); rms[n] = val("rms_ms"); st[n] = val("steps")
          delete seen; want = 2; base[n] = val("rms_ms") }
        END {
          split("lm sm mr re rms base st", names, " ")
          sortn(lm, n); sortn(sm, n); sortn(mr, n); sortn(re, n); sortn(rms, n); sortn(base, n); sortn(st, n)
          printf "| %s | %s | %s | %.4f (%.4f) | %.4f (%.4f) | %.3f (%.3f) | %.3f (%.3f) | %.4f (%.4f) | %s |\n",
            world, d, mode, median(lm, n), lm[n], median(sm, n), sm[n], median(mr, n), mr[n],
            median(re, n), re[n], median(rms, n), median(base, n), st[n]
        }' "$tmp/runs"
    done
  done
done
