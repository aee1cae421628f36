#!/usr/bin/env bash
# An nts source against a real NTS server: chronyd with the test certificate
# for localhost. The key exchange is logged with its cookies and the NTP
# server chronyd names (its own port), samples flow, and chronyd's own
# counters show that every NTP packet it received was authenticated.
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
CFG
start_horolin
wait_for 30 "[INFO] [localhost] NTS-KE with localhost:$ke: 8 cookies, NTP server 127.0.0.1:$ntp"
wait_count 30 3 "[127.0.0.1] sample offset="
stop_horolin

samples=$(grep -cF "[127.0.0.1] sample offset=" "$work/horolin.log")
received=$(chrony_stats "$x" "NTP packets received")
authenticated=$(chrony_stats "$x" "Authenticated NTP packets")
exchanges=$(chrony_stats "$x" "NTS-KE connections accepted")
[ "${exchanges:-0}" -ge 1 ] || fail "chronyd counted no key exchange"
[ "${authenticated:-0}" -ge "$samples" ] || fail "chronyd authenticated $authenticated packets for $samples samples"
[ "$received" = "$authenticated" ] || fail "chronyd received $received NTP packets, $authenticated authenticated"
echo "ok: $samples samples, chronyd: $exchanges key exchanges, $authenticated of $received packets authenticated"
