# Helpers of the engine's end-to-end tests (sourced).
#   HOROLIN_PREFIX set: horolin is a Windows exe run under Wine in that prefix,
#   with SCRIPTS_DIR holding wine-run.
set -euo pipefail

work=$(mktemp -d /tmp/horolin-e2e-engine.XXXXXX)
chmod 777 "$work"  # chronyd drops its privileges and still writes its drift file
pids=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  [ -f "$work/horolin.log" ] && { echo "--- horolin output"; cat "$work/horolin.log"; }
  for f in "$work"/*.srv.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# A path as horolin sees it.
hpath() {
  if [ -n "${HOROLIN_PREFIX:-}" ]; then printf 'Z:%s' "$1" | tr / '\\'; else printf '%s' "$1"; fi
}

# start_server IP ARGS...: the project's server on IP:123, stopped at exit.
# Port 123 is shared by every test on the machine: a bind that finds it
# taken (by a wildcard socket, say) is tried again for a few seconds. Its
# duration only ends a server left behind: it is longer than any test may
# take on a slow machine.
start_server() {
  local ip=$1; shift
  local log=$work/$ip.srv.log pid
  for _ in $(seq 1 20); do
    "$SERVER" -addr "$ip" -duration 900 "$@" >"$log" 2>&1 &
    pid=$!
    pids+=($pid)
    for _ in $(seq 1 50); do
      grep -q "^listening on" "$log" 2>/dev/null && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "in use" "$log" || break
    sleep 0.5
  done
  fail "server on $ip did not start"
}

# start_chrony IP STRATUM [LINE...]: a real chronyd serving its local clock
# on IP:123, with the extra configuration lines given.
start_chrony() {
  local ip=$1 stratum=$2 conf=$work/chrony-$1.conf
  cat >"$conf" <<CONF
local stratum $stratum
allow 127.0.0.0/8
bindaddress $ip
cmdport 0
port 123
pidfile $work/chronyd-$ip.pid
driftfile $work/chronyd-$ip.drift
CONF
  if [ $# -gt 2 ]; then printf '%s\n' "${@:3}" >>"$conf"; fi
  local pid
  for _ in $(seq 1 20); do
    chronyd -x -d -f "$conf" >"$work/$ip.srv.log" 2>&1 &
    pid=$!
    pids+=($pid)
    # chronyd runs on without its socket when the port is taken.
    for _ in $(seq 1 50); do
      grep -q "Could not open NTP socket" "$work/$ip.srv.log" && break
      [ -s "$work/chronyd-$ip.pid" ] && sleep 0.2 &&
        ! grep -q "Could not open NTP socket" "$work/$ip.srv.log" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$work/chronyd-$ip.pid"
    grep -q "Could not open NTP socket" "$work/$ip.srv.log" || break
    sleep 0.5
  done
  fail "chronyd on $ip did not start"
}

# start_horolin: console mode with $work/horolin.cfg; sets hpid. The log is
# emptied first, here and not in the background, so that a wait that follows
# never reads a line an earlier run left in it.
start_horolin() {
  : >"$work/horolin.log"
  if [ -n "${HOROLIN_PREFIX:-}" ]; then
    "$SCRIPTS_DIR/wine-run" "$HOROLIN_PREFIX" "$HOROLIN" -console -config "$(hpath "$work/horolin.cfg")" \
      >"$work/horolin.log" 2>&1 &
  else
    "$HOROLIN" -console -config "$work/horolin.cfg" >"$work/horolin.log" 2>&1 &
  fi
  hpid=$!
  pids+=($hpid)
}

# await_lines SECONDS FILE -F|-E PATTERN...: true once FILE has a line with
# every pattern (fixed strings, or extended regular expressions); false when
# the time is over, with the first pattern still missing in $missing.
await_lines() {
  local tries=$(($1 * 10)) file=$2 how=$3 p i
  shift 3
  for ((i = 0; i < tries; i++)); do
    missing=
    for p in "$@"; do grep -q "$how" -- "$p" "$file" 2>/dev/null || { missing=$p; break; }; done
    [ -z "$missing" ] && return 0
    sleep 0.1
  done
  return 1
}

# wait_for SECONDS PATTERN...: every fixed-string pattern in the log.
wait_for() {
  local missing
  await_lines "$1" "$work/horolin.log" -F "${@:2}" || fail "no line with: $missing"
}

# wait_match SECONDS REGEX: a line of horolin's log matching the extended
# regular expression.
wait_match() {
  local missing
  await_lines "$1" "$work/horolin.log" -E "$2" || fail "no line matching: $2"
}

# wait_file SECONDS FILE REGEX...: a line matching each extended regular
# expression in FILE (a status file, say, rewritten as it goes).
wait_file() {
  local missing
  await_lines "$1" "$2" -E "${@:3}" || fail "no line matching $missing in $2: $(cat "$2" 2>/dev/null)"
}

# wait_count SECONDS N PATTERN [FILE]: at least N lines with the fixed
# string in FILE (horolin's output by default).
wait_count() {
  local tries=$(($1 * 10)) n=$2 p=$3 file=${4:-$work/horolin.log}
  for ((i = 0; i < tries; i++)); do
    [ "$(grep -cF -- "$p" "$file" 2>/dev/null)" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "fewer than $n lines with: $p"
}

# The files $work/horolin.cfg has horolin write, as they are now (the status
# and metrics files, the drift file, the nts dump): one line per file with
# its checksum.
written_files() {
  local d p
  while read -r d p; do
    p=$(printf '%s' "$p" | sed 's/^Z://' | tr '\\' /)
    case $d in
    statusfile | metricsfile | driftfile) [ -f "$p" ] && md5sum "$p" ;;
    ntsdumpdir) [ -d "$p" ] && find "$p" -type f -print0 | sort -z | xargs -0 -r md5sum ;;
    esac
  done < <(grep -iE '^(statusfile|metricsfile|driftfile|ntsdumpdir) ' "$work/horolin.cfg" 2>/dev/null) 2>/dev/null || true
}

# stop_horolin: an interrupt, then the stop as the engine promises it:
# "engine stopped" is written; after it come DEBUG lines at most (no clock
# action, no worker's line above DEBUG) and no file changes; the process
# ends, with its workers, within the 5 s a worker may still take (an
# exchange in flight), and with exit code 0. Workers are not waited for, so
# the end comes at once; the wait for the stop itself is generous (a Wine
# process on a loaded machine) and ends as soon as the line is there.
stop_horolin() {
  kill -INT "$hpid"
  local rc=0 missing files after
  await_lines 60 "$work/horolin.log" -F "] engine stopped" ||
    fail "no \"engine stopped\" within 60 s of the interrupt"
  files=$(written_files)
  for _ in $(seq 1 50); do kill -0 "$hpid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$hpid" 2>/dev/null && fail "horolin still running 5 s after \"engine stopped\""
  wait "$hpid" || rc=$?
  [ "$rc" -eq 0 ] || fail "exit code $rc after the interrupt"
  grep -qF "[INFO] received signal interrupt, shutting down" "$work/horolin.log" || fail "no signal line"
  after=$(sed -n '/\] engine stopped$/,$p' "$work/horolin.log" | tail -n +2 | grep -v '^[^[]* \[DEBUG\] ' || true)
  [ -z "$after" ] || fail "after \"engine stopped\", lines above DEBUG: $after"
  [ "$(written_files)" = "$files" ] || fail "files changed after \"engine stopped\": $(diff <(echo "$files") <(written_files))"
}
