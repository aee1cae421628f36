#!/usr/bin/env bash
# An nts source against a real NTS server: chronyd with the test certificate
# for localhost. The key exchange is logged with its cookies and the NTP
# server chronyd names (its own port), samples flow, the status and metrics
# files call the source's authentication nts (with its cookies and the time
# of its key exchange), and chronyd's own counters show that every NTP
# packet it received was authenticated. A
# second run takes its keys and cookies from the first run's ntsdumpdir and
# keeps time from chronyd without a key exchange of its own.
#
# usage: nts_chrony.sh HOROLIN X [WINE_PREFIX SCRIPTS_DIR]   (slot 127.0.0.X, see nts_lib.sh)
HOROLIN=$1 SERVER=/bin/false x=$2
HOROLIN_PREFIX=${3:-} SCRIPTS_DIR=${4:-}
source "$(dirname "$0")/engine_lib.sh"
source "$(dirname "$0")/nts_lib.sh"

ke=$(ke_port "$x")
ntp=$(chrony_ntp_port "$x")
start_chrony_nts "$x" 2
cat >"$work/horolin.cfg" <<CFG
server localhost iburst nts ntsport $ke
ntstrustedcerts $(hpath "$certs/ca.crt")
driftfile $(hpath "$work/drift")
ntsdumpdir $(hpath "$work/ntsdump")
statusfile $(hpath "$work/status.json")
metricsfile $(hpath "$work/horolin.prom")
CFG
# The bounds are generous (a Wine start and a key exchange on a loaded
# machine) and end as soon as what they wait for is there: the engine's
# start, then the key exchange's outcome (its line or its warning; it has a
# deadline of its own), then the samples.
start_horolin
wait_for 120 "[INFO] starting horolin engine"
wait_match 60 "\[localhost\] NTS-KE with localhost:$ke"
wait_for 1 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server 127.0.0.1:$ntp"
wait_count 60 3 "[127.0.0.1] sample offset="
wait_file 60 "$work/status.json" '"updates": [1-9]'
python3 - "$work/status.json" <<'PY' || fail "status file: $(cat "$work/status.json")"
import json, sys
s = json.load(open(sys.argv[1]))["sources"][0]
assert s["auth"] == "nts" and 1 <= s["nts_cookies"] <= 8 and s["nts_last_key_exchange"], s
PY
grep -qE '^horolin_source_auth_info\{.*auth="nts"\} 1$' "$work/horolin.prom" ||
  fail "metrics: $(grep auth "$work/horolin.prom")"
stop_horolin
samples=$(grep -cF "[127.0.0.1] sample offset=" "$work/horolin.log")

mv "$work/horolin.log" "$work/first.log"
start_horolin
wait_for 120 "[INFO] starting horolin engine"
wait_match 60 "^.* \[INFO\] \[localhost\] NTS keys and [1-8] cookies from .*, NTP server 127\.0\.0\.1:$ntp\$"
wait_count 60 2 "[127.0.0.1] sample offset="
stop_horolin
grep -qF "NTS-KE with" "$work/horolin.log" && fail "a key exchange despite the dump: $(grep -F "NTS-KE with" "$work/horolin.log")"
samples=$((samples + $(grep -cF "[127.0.0.1] sample offset=" "$work/horolin.log")))

received=$(chrony_stats "$x" "NTP packets received")
authenticated=$(chrony_stats "$x" "Authenticated NTP packets")
exchanges=$(chrony_stats "$x" "NTS-KE connections accepted")
[ "${exchanges:-0}" -eq 1 ] || fail "chronyd counted $exchanges key exchanges, not one"
[ "${authenticated:-0}" -ge "$samples" ] || fail "chronyd authenticated $authenticated packets for $samples samples"
[ "$received" = "$authenticated" ] || fail "chronyd received $received NTP packets, $authenticated authenticated"
echo "ok: $samples samples, chronyd: $exchanges key exchanges, $authenticated of $received packets authenticated"
