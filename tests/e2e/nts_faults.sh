#!/usr/bin/env bash
# An nts source against the project's server and its NTS faults, one run of
# horolin per case, each against a fresh server on slot X (see nts_lib.sh).
# No case gives a sample, each logs what went wrong, and the server never
# sees a plain NTP request.
#   ntp: replies that fail the client's check (the key exchange succeeds and
#        requests flow, with NTS fields only);
#   ke:  a failed key exchange, so not one NTP request; the failure is
#        logged once as a warning, then the retry after the backoff is made;
#   nocerttimecheck: an expired certificate passes while the clock has not
#        been updated, and fails the key exchange that a NAK asks for after
#        the first update (the server started again, with a new cookie
#        key), after which no request is sent.
#   rekey: the server changes its cookie key after two answers and drops
#        every request with an old cookie, without a NAK: after three
#        unanswered requests a new key exchange, and samples again (this
#        case does take samples).
#
# usage: nts_faults.sh HOROLIN SERVER X ntp|ke|nocerttimecheck|rekey [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=$2 x=$3 kind=$4
HOROLIN_PREFIX=${5:-} SCRIPTS_DIR=${6:-}
source "$(dirname "$0")/engine_lib.sh"
source "$(dirname "$0")/nts_lib.sh"

ip=127.0.0.$x
ke=$(ke_port "$x")
srvlog=$work/$ip.srv.log
spid=

# run_case NAME CERT "SERVER ARGS" "EXTRA CONFIG": a fresh server and horolin.
run_case() {
  local name=$1 cert=$2 args=$3 extra=$4
  echo "== $name"
  [ -n "$spid" ] && { kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; }
  # shellcheck disable=SC2086  # the arguments are words
  start_nts_server "$x" "$cert" -stratum 2 $args
  spid=${pids[-1]}
  {
    # Polls 8 s apart (maxpoll 3) once the first burst is spent, so that
    # what a case waits for never waits for a longer poll interval.
    echo "server localhost iburst nts ntsport $ke minpoll 3 maxpoll 3"
    echo "ntstrustedcerts $(hpath "$certs/ca.crt")"
    echo "nosystemcert"
    echo "driftfile $(hpath "$work/drift")"
    [ -n "$extra" ] && echo "$extra"
  } >"$work/horolin.cfg"
  start_horolin
}

# srv_count N REGEX: wait for N lines of the server's log matching REGEX.
# The waits here are generous (a Wine start and a key exchange on a loaded
# machine): they end as soon as what they wait for is there.
srv_count() {
  local n=$1 re=$2
  for _ in $(seq 1 600); do
    [ "$(grep -cE -- "$re" "$srvlog" 2>/dev/null)" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "fewer than $n server lines matching: $re"
}

# end_case: horolin stops cleanly, took no sample and sent nothing plain.
end_case() {
  stop_horolin
  grep -q ' sample offset=' "$work/horolin.log" && fail "a sample: $(grep ' sample offset=' "$work/horolin.log")"
  grep -q '(plain)$' "$srvlog" && fail "a plain NTP request: $(grep '(plain)$' "$srvlog")"
  return 0
}

warn() { printf '[WARN] [localhost] NTS-KE with localhost:%s failed: %s' "$ke" "$1"; }

case $kind in
ntp)
  # name | reply fault | what the client's check says (at DEBUG)
  while IFS='|' read -r name fault line; do
    run_case "$name" localhost.crt "-faults $fault" ""
    wait_for 90 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server $ip:123"
    srv_count 2 "^request [0-9]+ from .*: $fault \(nts\)$"
    wait_count 60 2 "$line"
    end_case
  done <<'CASES'
failed authentication|badauth|[127.0.0.1] nts: authentication failed
wrong unique identifier|baduid|[127.0.0.1] nts: unique identifier mismatch
missing authenticator|noauth|[127.0.0.1] nts: no authenticator
CASES
  # A NAK spends every cookie: a new key exchange, then authenticated
  # requests again.
  run_case "bad cookie" localhost.crt "-faults badcookie" ""
  srv_count 1 "^request 1 from .*: badcookie \(nts\)$"
  wait_for 90 "[DEBUG] [127.0.0.1] NTS NAK (kiss code NTSN): new key exchange"
  srv_count 1 "^ke 2 from .*: ok: 8 cookies$"
  srv_count 1 "^request 2 from .*: badcookie \(nts\)$"
  wait_count 60 2 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies"
  end_case
  ;;
ke)
  # name | server certificate | server arguments | the failure
  while IFS='|' read -r name cert args why; do
    run_case "$name" "$cert" "$args" ""
    wait_for 90 "$(warn "$why")"
    srv_count 2 "^ke [0-9]+ from "  # the retry after the backoff, too
    grep -q '^request ' "$srvlog" && fail "an NTP request without keys: $(grep '^request ' "$srvlog")"
    [ "$(grep -cF "$(warn "$why")" "$work/horolin.log")" -eq 1 ] || fail "the failure warned more than once"
    end_case
  done <<'CASES'
no ALPN|localhost.crt|-ntsfaults noalpn|no ntske/1 ALPN
no AEAD|localhost.crt|-ntsfaults noaead|server offered no supported AEAD
wrong name|otherhost.crt||certificate verify failed:
expired|expired.crt||certificate verify failed:
wrong CA|untrusted.crt||certificate verify failed:
CASES
  ;;
nocerttimecheck)
  # The server is started again once the clock has been updated: it cannot
  # read the old cookies, so its NAK asks for the key exchange that must now
  # fail.
  run_case "expired, nocerttimecheck 1" expired.crt "" \
    "nocerttimecheck 1"$'\n'"statusfile $(hpath "$work/status.json")"
  wait_for 90 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server $ip:123"
  wait_count 60 1 "[127.0.0.1] sample offset="
  wait_file 30 "$work/status.json" '"updates": [1-9]'
  kill "$spid"
  wait "$spid" 2>/dev/null || true
  start_nts_server "$x" expired.crt -stratum 2
  wait_for 90 "[DEBUG] [127.0.0.1] NTS NAK (kiss code NTSN): new key exchange"
  wait_for 90 "$(warn "certificate verify failed:")"
  srv_count 2 "^ke [0-9]+ from "
  [ "$(grep -c '^request ' "$srvlog")" -eq 1 ] || fail "requests after the failed key exchange"
  stop_horolin
  grep -q '(plain)$' "$srvlog" && fail "a plain NTP request"
  ;;
rekey)
  run_case "new cookie key" localhost.crt "-ntsrekey 2" "statusfile $(hpath "$work/status.json")"
  wait_for 90 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server $ip:123"
  srv_count 1 "^cookie key changed$"
  srv_count 3 "^request [0-9]+ from .*, dropped\)$"
  srv_count 1 "^ke 2 from .*: ok: 8 cookies$"
  wait_for 90 "[WARN] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server $ip:123 again, which left the last 3 requests unanswered"
  wait_count 90 3 "[127.0.0.1] sample offset="
  # maxpoll 3 holds: 8 s polls.
  wait_file 90 "$work/status.json" '"poll_seconds": 8,'
  stop_horolin
  [ "$(grep -c ', dropped)$' "$srvlog")" -eq 3 ] || fail "not three requests dropped: $(grep ', dropped)$' "$srvlog")"
  [ "$(grep -c '^ke [0-9]* from ' "$srvlog")" -eq 2 ] || fail "not two key exchanges: $(grep '^ke ' "$srvlog")"
  grep -q '(plain)$' "$srvlog" && fail "a plain NTP request: $(grep '(plain)$' "$srvlog")"
  ;;
*)
  fail "unknown kind $kind"
  ;;
esac
echo "ok"
