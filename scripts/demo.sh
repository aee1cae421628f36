#!/usr/bin/env bash
# The README's run command: horolin.exe live under Wine. Starts the project's
# own NTP server on a loopback address (its clock 12.5 ms ahead), writes a
# small configuration for it, runs horolin.exe in console mode for about 20
# seconds, then interrupts it and shows that it ended cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${DEMO_TREE:-build/windows}
prefix=$PWD/$tree/wineprefix
exe=$tree/horolin.exe
[ -f "$exe" ] || exe=$tree/cmd/horolin/horolin.exe
# Wine would bind the server's 127.0.0.x to every address, so the server
# runs natively (built for this machine in the same tree).
server=$tree/horolin-testserver-native
ip=127.0.0.55
seconds=${DEMO_SECONDS:-20}

work=$(mktemp -d /tmp/horolin-demo.XXXXXX)
spid= hpid=
cleanup() {
  [ -n "$hpid" ] && kill "$hpid" 2>/dev/null || true
  [ -n "$spid" ] && kill "$spid" 2>/dev/null || true
  wait 2>/dev/null || true
  WINEPREFIX=$prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

echo "== test NTP server on $ip:123 (stratum 2, clock 12.5 ms ahead)"
"$server" -addr "$ip" -stratum 2 -refid 10.55.0.1 -offset 0.0125 -duration $((seconds + 60)) \
  >"$work/server.log" 2>&1 &
spid=$!
for _ in $(seq 1 50); do grep -q '^listening' "$work/server.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^listening' "$work/server.log" || { cat "$work/server.log"; exit 1; }

cat >"$work/horolin.cfg" <<CFG
# horolin demo: one loopback server, polled in a burst at start
server $ip iburst
driftfile $(winpath "$work/horolin.drift")
CFG
# DEMO_DISCIPLINE=adaptive (or classic) shows the other clock discipline.
if [ -n "${DEMO_DISCIPLINE:-}" ]; then echo "discipline $DEMO_DISCIPLINE" >>"$work/horolin.cfg"; fi
echo "== configuration $(winpath "$work/horolin.cfg")"
sed 's/^/   /' "$work/horolin.cfg"

echo "== horolin.exe -version (the first start of a new Wine prefix takes a minute)"
scripts/wine-run "$prefix" "$exe" -version

echo "== horolin.exe -console under Wine for ${seconds} s"
scripts/wine-run "$prefix" "$exe" -console -config "$(winpath "$work/horolin.cfg")" \
  > >(tee "$work/horolin.log") 2>&1 &
hpid=$!
for _ in $(seq 1 600); do grep -q 'starting horolin engine' "$work/horolin.log" 2>/dev/null && break; sleep 0.1; done
sleep "$seconds"
echo "== interrupt"
kill -INT "$hpid"
rc=0
wait "$hpid" || rc=$?
hpid=
if [ "$rc" -eq 0 ]; then
  echo "== horolin.exe ended cleanly (exit code 0)"
else
  echo "== horolin.exe ended with exit code $rc"
fi
exit "$rc"
