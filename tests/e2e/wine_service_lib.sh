# Helpers of the Wine service tests (sourced): a prefix of the test's own
# under $work, the project's host-built server, and Wine commands whose
# output is read back from files. The sourcing script sets work (created),
# scripts, server and ip, and defines fail.

wine=${WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
prefix=$work/prefix
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server_pid=
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

svc_key='HKLM\SYSTEM\CurrentControlSet\Services\horolin'
src_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\horolin'

winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Output goes through files, never pipes: a Wine process may leave system
# processes behind that hold a pipe open. Sets rc; $work/out and $work/err.
w() {
  set +e
  "$wine" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  set -e
  tr -d '\r' <"$work/out" >"$work/out.txt"
  tr -d '\r' <"$work/err" >"$work/err.txt"
}
out() { cat "$work/out.txt"; }
err() { cat "$work/err.txt"; }

state() { w sc query horolin; awk '/STATE/ {print $3}' "$work/out.txt"; }
wait_state() {  # wait_state STATE SECONDS
  local want=$1 tries=$(($2 * 5)) i
  for ((i = 0; i < tries; i++)); do
    [ "$(state)" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}
wait_grep() {  # wait_grep SECONDS N PATTERN FILE: N lines matching the ERE
  local tries=$(($1 * 5)) i
  for ((i = 0; i < tries; i++)); do
    [ "$(grep -cE -- "$3" "$4" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

# Creates the prefix and keeps its server, and with it services.exe, alive
# between commands: a new services.exe would start the auto-start service
# by itself.
new_prefix() {
  "$scripts/wine-run" "$prefix" cmd /c exit 0 >/dev/null 2>&1 </dev/null
  "$wineserver" -w
  "$wineserver" -p </dev/null >/dev/null 2>&1
  w sc query horolin  # brings services.exe up
}

# start_server ARGS...: the project's server on $ip, its output in
# $work/server.log, stopped at exit (a -duration among ARGS only ends one
# left behind: longer than the test may take on a slow machine).
start_server() {
  local i
  "$server" -addr "$ip" "$@" >"$work/server.log" 2>&1 </dev/null &
  server_pid=$!
  for ((i = 0; i < 50; i++)); do grep -q "^listening on" "$work/server.log" && break; sleep 0.1; done
  grep -q "^listening on" "$work/server.log" || fail "server on $ip did not start"
}
