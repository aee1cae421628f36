#!/usr/bin/env bash
# Runs every fuzz target of a fuzz tree for a number of seconds each, at
# most JOBS at a time. Each target grows a working corpus in the tree,
# seeded from tests/fuzz/corpus/<target>. A crash, leak, timeout or memory
# blow-up fails the run; its reproducer stays in the tree and its path is
# printed, with the command that replays it.
#   scripts/fuzz.sh <tree> <seconds> [jobs]
set -uo pipefail

tree=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-1}
src=$(cd "$(dirname "$0")/.." && pwd)
targets=$(sed -n 's/^set(HOROLIN_FUZZ_TARGETS \(.*\))$/\1/p' "$src/tests/fuzz/CMakeLists.txt")
[ -n "$targets" ] || { echo "fuzz: no targets found" >&2; exit 1; }

run_one() {
  local t=$1 dir=$tree/fuzz-out/$1
  mkdir -p "$dir/corpus" "$dir/crashes"
  "$tree/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=70000 -print_final_stats=1 -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "$src/tests/fuzz/corpus/$t" >"$dir/log" 2>&1
}

stamp=$tree/fuzz-out/.started
mkdir -p "$tree/fuzz-out" && touch "$stamp"
declare -A pids
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
  pids[$t]=$!
done

failed=0
for t in $targets; do
  dir=$tree/fuzz-out/$t
  if wait "${pids[$t]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    echo "fuzz: $t ok (${runs:-?} runs in ${seconds}s)"
  else
    failed=1
    echo "fuzz: $t FAILED; log: $dir/log"
    grep -E -m 8 'check failed|==ERROR|runtime error|SUMMARY|Test unit written' "$dir/log" | sed 's/^/  /'
    find "$dir/crashes" -type f -newer "$stamp" | while read -r f; do
      echo "  reproducer: $f"
      echo "  replay with: $tree/tests/fuzz/${t}_fuzz $f"
    done
  fi
done
exit $failed
