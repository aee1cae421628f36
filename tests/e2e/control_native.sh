#!/usr/bin/env bash
# horolinctl against the native console daemon, which reaches its control
# socket through controlpipe and drives a simulated clock. One daemon
# follows the project's server (0.5 ms ahead) and chronyd beside a silent
# address; a second one, with the adaptive discipline, follows a server 2 s
# ahead with makestep 1 0, so that only the makestep command steps it.
#  - tracking, sources -v and sourcestats, text and -json, read the same
#    figures as the status file (check_control.py), the filters' under the
#    classic discipline and the regression's under the adaptive one;
#  - burst makes both servers see new requests at once;
#  - makestep steps the second daemon's clock, and leaves the first alone;
#  - measure polls the project's server and chronyd, no daemon needed;
#  - malformed, oversized and silent clients, and a hundred at once, get an
#    error or nothing, while the daemon keeps time and answers the next one;
#  - nothing listens but the socket (no TCP or UDP port of the daemon's own);
#  - a daemon whose socket another one holds takes it once that one is gone.
#
# usage: control_native.sh HOROLIN HOROLINCTL SERVER X
#   servers on 127.0.0.X (ours), X+1 (chronyd), X+3 (ours, 2 s ahead);
#   127.0.0.X+2 stays silent.
HOROLIN=$1 CTL=$2 SERVER=$3
base=$4
ip=127.0.0.$base chrony=127.0.0.$((base + 1)) silent=127.0.0.$((base + 2)) ahead=127.0.0.$((base + 3))
source "$(dirname "$0")/engine_lib.sh"
python=/usr/bin/python3
sock=$work/ctl.sock sock2=$work/ctl2.sock
eval "lib_$(declare -f fail)"
fail() {
  [ -f "$work/two/horolin.log" ] && { echo "--- second daemon"; cat "$work/two/horolin.log"; }
  lib_fail "$@"
}

start_server "$ip" -stratum 2 -offset 0.0005
start_chrony "$chrony" 3
start_server "$ahead" -stratum 2 -offset 2
# minpoll 10: after the initial burst nobody polls for 1024 s, so that the
# requests after a burst are the burst's. minsources 2: both answering
# servers are combined however far apart a loaded machine's loopback puts
# their offsets (with one asked for, clustering may leave one out).
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
server $chrony iburst
server $silent
minpoll 10
maxpoll 10
minsources 2
driftfile $work/drift
statusfile $work/status.json
controlpipe $sock
CFG
start_horolin
mkdir "$work/two"
cat >"$work/two/horolin.cfg" <<CFG
server $ahead iburst
discipline adaptive
makestep 1 0
driftfile $work/two/drift
statusfile $work/two/status.json
controlpipe $sock2
CFG
started2=$(date +%s.%N)
"$HOROLIN" -console -config "$work/two/horolin.cfg" >"$work/two/horolin.log" 2>&1 &
h2=$!
pids+=($h2)

ctl() { "$CTL" -controlpipe "$sock" "$@"; }
# Generous waits: they end as soon as what they wait for is there.
wait_for 60 "control channel listening on $sock"
# Both sources in the table before the figures are compared.
wait_file 120 "$work/status.json" '"selection": "combined"' '"selection": "selected"'
"$python" "$(dirname "$0")/check_control.py" "$work/status.json" \
  "$ip=selected,$chrony=combined,$silent=unreachable" "$CTL" -controlpipe "$sock" ||
  fail "horolinctl does not read what the status file says"

# Exit codes: a socket where nobody listens, bad usage.
rc=0; "$CTL" -controlpipe "$work/nobody.sock" tracking 2>"$work/err.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -q "the daemon is not running" "$work/err.txt" || fail "no daemon: exit $rc"
for args in "" "frobnicate" "tracking extra" "sources -n 3" "-bogus tracking" "measure" "-json -controlpipe" \
            "waitsync extra" "tracking -timeout 3" "waitsync -max-offset -1"; do
  rc=0
  # shellcheck disable=SC2086
  ctl $args >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 2 ] || fail "\"$args\": exit $rc, want 2"
done
ctl -help | grep -q "^  measure SERVER \[-n COUNT\] \[-interval S\]" || fail "help text"
# With -json a failure is a JSON document on standard output as well.
for args in "-controlpipe $work/nobody.sock -json tracking" "-json frobnicate" "-json waitsync -timeout x"; do
  rc=0
  # shellcheck disable=SC2086
  "$CTL" $args >"$work/err.json" 2>/dev/null || rc=$?
  [ "$rc" -ne 0 ] && "$python" -c 'import json,sys; d = json.load(open(sys.argv[1])); assert set(d) == {"error"} and d["error"], d' \
    "$work/err.json" || fail "\"$args\": exit $rc, not a JSON error: $(cat "$work/err.json")"
done

# waitsync: done at once for the synchronised daemon, within a bound that
# its loopback servers keep; over the time with a bound nobody keeps, and
# where nothing listens.
out=$(ctl waitsync -timeout 60 -max-offset 0.05) || fail "waitsync: $out"
printf '%s\n' "$out" | grep -qE '^waitsync: synchronised, offset [+-][0-9]+\.[0-9]{9} s, after [0-9]+ s$' ||
  fail "waitsync said: $out"
ctl -json waitsync -timeout 60 | "$python" -c 'import json,sys; d = json.load(sys.stdin); assert d["synchronised"] is True, d' ||
  fail "waitsync -json"
rc=0; ctl waitsync -timeout 1 -max-offset 0.000000001 2>"$work/err.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -qE "^horolinctl: waitsync: not synchronised with the offset within 1e-09 s within 1 s: the offset " "$work/err.txt" ||
  fail "waitsync over the bound: exit $rc: $(cat "$work/err.txt")"
rc=0; "$CTL" -controlpipe "$work/nobody.sock" waitsync -timeout 1 2>"$work/err.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -q "within 1 s: the daemon is not running" "$work/err.txt" ||
  fail "waitsync without a daemon: exit $rc: $(cat "$work/err.txt")"

# burst: both answering servers see new requests at once.
requests() { grep -c "^request " "$work/$1.srv.log" || true; }
n0=$(requests "$ip")
ctl burst | grep -qx "burst: polling 3 source(s) now" || fail "burst reply"
wait_count 30 $((n0 + 3)) "request " "$work/$ip.srv.log"
ctl -json burst | "$python" -c 'import json,sys; assert json.load(sys.stdin) == {"polled_sources": 3}' ||
  fail "burst -json"

# makestep: the first daemon is within its threshold and is not stepped.
ctl makestep | grep -q "^makestep: not stepped: " || fail "makestep below the threshold: $(ctl makestep 2>&1)"
grep -qF "stepping clock" "$work/horolin.log" && fail "the first daemon was stepped"
# The second one steps when told, by the 2 s it is behind.
wait_file 60 "$work/two/status.json" '"updates": [1-9]'
grep -qF "stepping clock" "$work/two/horolin.log" && fail "makestep 1 0 stepped on its own"
wait_file 60 "$work/two/status.json" '"stats": \{"samples": [2-9]'
"$python" "$(dirname "$0")/check_control.py" "$work/two/status.json" "$ahead=selected" \
  "$CTL" -controlpipe "$sock2" || fail "horolinctl does not read what the adaptive status file says"
"$CTL" -controlpipe "$sock2" -json tracking | "$python" -c '
import json, sys, time
d = json.load(sys.stdin)
since = time.time() - float(sys.argv[1])
assert d["discipline"] == "adaptive" and d["skew_ppm"] is not None, d
# The regression sees the server 2 s ahead, less what the clock has been
# slewed since the daemon started: at most 500 ppm (maxslewrate), which on
# a loaded machine, with its slower exchanges, adds up to some milliseconds.
assert 2 - 0.01 - 0.0005 * since < d["current_offset_seconds"] < 2 + 0.01, (d, since)' "$started2" ||
  fail "adaptive figures"
out=$("$CTL" -controlpipe "$sock2" makestep) || fail "makestep: $out"
printf '%s\n' "$out" | grep -qE '^makestep: stepped the clock by \+(1\.9|2\.0)[0-9]*s$' || fail "makestep said: $out"
grep -qE "\[WARN\] stepping clock by \+?(1\.9|2\.0)[0-9]*s " "$work/two/horolin.log" || fail "no step in the log"
"$CTL" -controlpipe "$sock2" -json tracking | "$python" -c 'import json,sys; assert json.load(sys.stdin)["steps"] == 1' ||
  fail "tracking after the step"

# measure, without the daemon: the server's configured 0.5 ms, and chronyd's
# clock (the machine's own) within the loopback's jitter.
for target in "$ip 0.0005" "$chrony 0"; do
  set -- $target
  "$CTL" -json measure "$1" -n 3 -interval 0.2 >"$work/measure.json" || fail "measure $1"
  # within half the round trip and 200 us of what the server was told
  "$python" "$(dirname "$0")/check_measure.py" "$work/measure.json" "$2" 0.0002 ||
    fail "measure $1: $(cat "$work/measure.json")"
done
"$CTL" measure "$ip" -n 2 -interval 0.1 >"$work/measure.txt" || fail "measure text: $(cat "$work/measure.txt")"
grep -qE "^2 sent, 2 answered; offset median [+-][0-9]+\.[0-9]{9} s, mean " "$work/measure.txt" ||
  fail "measure text: $(cat "$work/measure.txt")"
rc=0; "$CTL" measure "$silent" -n 1 >"$work/silent.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -q "no sample: " "$work/silent.txt" || fail "measure of a silent server: exit $rc"

# Abuse: each connection gets an error reply or nothing, and the daemon
# answers the next good client and keeps time.
"$python" - "$sock" <<'PY' || fail "abuse"
import socket, sys, json
path = sys.argv[1]
def talk(data, shut=True):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(path)
    try:
        s.sendall(data)
    except OSError:
        pass  # an oversized request may be cut off
    if shut:
        s.shutdown(socket.SHUT_WR)
    got = b""
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        got += b
    s.close()
    assert got.endswith(b"\0"), got
    return json.loads(got[:-1])
assert talk(b"{\"command\": \"tracking\"\n")["error"].startswith("bad request: bad JSON"), "malformed"
assert talk(b"\xff" * 100000, shut=False)["error"].startswith("bad request: longer than 4096"), "oversized"
silent = socket.socket(socket.AF_UNIX); silent.connect(path)
crowd = []
for _ in range(100):
    c = socket.socket(socket.AF_UNIX); c.connect(path); crowd.append(c)
assert "sources" in talk(b"{\"command\": \"sources\"}\n"), "good client after the crowd"
PY
grep -qF "[ERROR]" "$work/horolin.log" && fail "an error in the log"
u0=$(ctl -json tracking | "$python" -c 'import json,sys; print(json.load(sys.stdin)["updates"])')
ctl burst >/dev/null
for ((i = 0; i < 100; i++)); do
  u=$(ctl -json tracking | "$python" -c 'import json,sys; print(json.load(sys.stdin)["updates"])')
  [ "$u" -gt "$u0" ] && break
  sleep 0.1
done
[ "$u" -gt "$u0" ] || fail "no clock update after the abuse"

# reload: the silent server's line goes, a noselect one comes, the others
# keep their peers; a changed minpoll waits for a restart. A file that does
# not load changes nothing.
cat >"$work/horolin.cfg" <<CFG
server $ip iburst
server $chrony iburst
server $ahead noselect
minpoll 9
maxpoll 10
minsources 2
driftfile $work/drift
statusfile $work/status.json
controlpipe $sock
CFG
out=$(ctl reload) || fail "reload: $out"
[ "$out" = "reload: 1 source line(s) added, 1 removed, 2 kept
reload: changed, and applied at the next start only: minpoll" ] || fail "reload said: $out"
wait_for 10 "[INFO] reload: source server $silent -> $silent removed" "[INFO] reload: source server $ahead -> $ahead added"
# The replies come from the next tick's report.
reloaded() {
  ctl -json sources | "$python" -c '
import json, sys
got = sorted(s["address"] for s in json.load(sys.stdin)["sources"])
sys.exit(got != sorted(sys.argv[1:]))' "$ip" "$chrony" "$ahead"
}
for ((i = 0; i < 100; i++)); do reloaded && break; sleep 0.1; done
reloaded || fail "sources after the reload: $(ctl sources)"
echo "minpoll x" >>"$work/horolin.cfg"
rc=0; ctl reload 2>"$work/err.txt" || rc=$?
[ "$rc" -eq 1 ] && grep -q "^horolinctl: reload: reload: line 10: " "$work/err.txt" ||
  fail "reload of a bad file: exit $rc: $(cat "$work/err.txt")"
ctl -json sources | "$python" -c 'import json, sys; assert len(json.load(sys.stdin)["sources"]) == 3' ||
  fail "a bad file changed the sources"

# Nothing of the daemon's listens but its socket.
if command -v ss >/dev/null; then
  ss -lntup 2>/dev/null | grep -q "pid=$hpid," && fail "the daemon listens on a port: $(ss -lntup | grep "pid=$hpid,")"
fi

# A daemon whose socket another one holds says so, keeps time without it,
# and has it once the other is gone (tried every 10 s).
mkdir "$work/three"
cat >"$work/three/horolin.cfg" <<CFG
server $ahead iburst
driftfile $work/three/drift
controlpipe $sock
CFG
"$HOROLIN" -console -config "$work/three/horolin.cfg" >"$work/three/horolin.log" 2>&1 &
h3=$!
pids+=($h3)
await_lines 60 "$work/three/horolin.log" -F \
  "[WARN] control channel $sock: $sock: another daemon is listening there; horolinctl cannot reach this daemon" ||
  fail "third daemon: $(cat "$work/three/horolin.log")"
ctl -json sources | "$python" -c 'import json, sys; assert len(json.load(sys.stdin)["sources"]) == 3' ||
  fail "the first daemon no longer answers"
stop_horolin
await_lines 60 "$work/three/horolin.log" -F "[INFO] control channel listening on $sock" ||
  fail "the third daemon never took the socket: $(cat "$work/three/horolin.log")"
ctl -json sources | "$python" -c '
import json, sys
got = [s["address"] for s in json.load(sys.stdin)["sources"]]
assert got == [sys.argv[1]], got' "$ahead" || fail "the third daemon does not answer: $(ctl sources)"
kill -INT "$h3"
for _ in $(seq 1 100); do kill -0 "$h3" 2>/dev/null || break; sleep 0.1; done
kill -0 "$h3" 2>/dev/null && fail "the third daemon still runs 10 s after the interrupt"
rc=0; wait "$h3" || rc=$?
[ "$rc" -eq 0 ] || fail "third daemon: exit code $rc"
[ -e "$sock" ] && fail "the socket is left behind"
echo "ok: horolinctl"
