#!/usr/bin/env bash
# Symmetric keys against chronyd: four chronyd servers on 127.0.0.X to X+3
# share one key file with a key of every type (AES128, SHA256, SHA1, MD5);
# horolin polls each with one of them, picked from one file of the same four
# keys by the source's key option. Every source gives samples, chronyd
# counts every NTP packet it received as authenticated, and the status and
# metrics files call each source's authentication key. A fifth chronyd on
# X+4 holds another secret under the same id: it drops the requests
# unanswered, and that source gives no sample and one WARN. A source whose
# key file others may read is refused with the reason. No secret reaches
# the log.
#
# usage: keys_chrony.sh HOROLIN X [WINE_PREFIX SCRIPTS_DIR]
HOROLIN=$1 SERVER=/bin/false x=$2
HOROLIN_PREFIX=${3:-} SCRIPTS_DIR=${4:-}
source "$(dirname "$0")/engine_lib.sh"

ip() { echo "127.0.0.$((x + $1))"; }

# The server's side, readable by chronyd after it drops its privileges.
cat >"$work/server.keys" <<'KEYS'
# one key of every type
1 AES128 HEX:8F1D3A62B0C4E5F60718293A4B5C6D7E
2 SHA256 HEX:00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F
3 SHA1 ASCII:sha1-Shared-Secret
4 MD5 md5SharedSecret
KEYS
cat >"$work/other.keys" <<'KEYS'
1 AES128 HEX:000102030405060708090A0B0C0D0E0F
KEYS
chmod 644 "$work/server.keys" "$work/other.keys"
secrets=(8F1D3A62B0C4E5F60718293A4B5C6D7E 00112233445566778899AABBCCDDEEFF sha1-Shared-Secret
         md5SharedSecret 000102030405060708090A0B0C0D0E0F)

user=$(getent passwd _chrony | cut -d: -f1 || true)
for i in 0 1 2 3 4; do
  keys=$work/server.keys
  [ "$i" = 4 ] && keys=$work/other.keys
  # chronyd wants its command socket's folder to be its own user's alone.
  mkdir -p "$work/cmd-$i"
  [ -n "$user" ] && chown "$user:" "$work/cmd-$i"
  chmod 700 "$work/cmd-$i"
  start_chrony "$(ip "$i")" 2 "keyfile $keys" "bindcmdaddress $work/cmd-$i/chronyd.sock"
done

# horolin's copies, the daemon's own and nobody else's, in a folder of its
# own beside the program, where no folder above is everyone's (the test's
# folder is, for chronyd, and so is /tmp): the same four keys, and for the
# fifth server key 1 of the others, which it does not hold.
keys=$(mktemp -d "$(dirname "$HOROLIN")/keys-e2e.XXXXXX")
trap 'rm -rf "$keys"; cleanup' EXIT
cp "$work/server.keys" "$keys/horolin.keys"
echo "1 AES128 HEX:8F1D3A62B0C4E5F60718293A4B5C6D7E" >"$keys/wrong.keys"
chmod 600 "$keys/horolin.keys" "$keys/wrong.keys"
# And one that others may read: its source is refused, never resolved or polled.
cp "$keys/horolin.keys" "$keys/open.keys"
chmod 644 "$keys/open.keys"
cat >"$work/horolin.cfg" <<CFG
server $(ip 0) iburst keyfile $(hpath "$keys/horolin.keys") key 1
server $(ip 1) iburst keyfile $(hpath "$keys/horolin.keys") key 2
server $(ip 2) iburst keyfile $(hpath "$keys/horolin.keys") key 3
server $(ip 3) iburst keyfile $(hpath "$keys/horolin.keys") key 4
server $(ip 4) iburst minpoll 3 maxpoll 3 keyfile $(hpath "$keys/wrong.keys")
server refused.invalid iburst keyfile $(hpath "$keys/open.keys") key 1
minpoll 3
maxpoll 3
driftfile $(hpath "$work/drift")
statusfile $(hpath "$work/status.json")
metricsfile $(hpath "$work/horolin.prom")
CFG
start_horolin
if [ -n "$HOROLIN_PREFIX" ]; then
  open="can be read by Everyone (S-1-1-0)"
else
  open="is open to others (mode 0644): only its owner may read it (chmod 600)"
fi
wait_for 20 "[WARN] server refused.invalid is not polled: keyfile $(hpath "$keys/open.keys") $open"
wait_for 20 "[WARN] keyfile $(hpath "$keys/horolin.keys"): key 4 is MD5, which is weak: use AES128 where the server offers it"
for i in 0 1 2 3; do wait_count 60 3 "[$(ip "$i")] sample offset="; done
wait_for 90 "[WARN] [$(ip 4)] no authenticated reply to 4 requests with key 1 (AES128): a server that does not hold this key drops them unanswered"
wait_count 90 6 "[$(ip 4)] read: "
wait_file 20 "$work/status.json" '"updates": [1-9]'
python3 - "$work/status.json" "$(ip 0)" <<'PY' || fail "status file: $(cat "$work/status.json")"
import json, sys
first = int(sys.argv[2].rsplit(".", 1)[1])
want = {0: (1, "AES128"), 1: (2, "SHA256"), 2: (3, "SHA1"), 3: (4, "MD5"), 4: (1, "AES128")}
sources = {s["address"]: s for s in json.load(open(sys.argv[1]))["sources"]}
for i, (kid, kind) in want.items():
    s = sources["127.0.0.%d" % (first + i)]
    assert s["auth"] == "key" and s["key_id"] == kid and s["key_type"] == kind, s
PY
[ "$(grep -cE '^horolin_source_auth_info\{.*auth="key"\} 1$' "$work/horolin.prom")" -eq 5 ] ||
  fail "metrics: $(grep auth "$work/horolin.prom")"
stop_horolin

log=$work/horolin.log
[ "$(grep -cF "[WARN] [$(ip 4)]" "$log")" -eq 1 ] || fail "not one WARN for $(ip 4): $(grep -F "[WARN] [$(ip 4)]" "$log")"
grep -qF "[$(ip 4)] sample" "$log" && fail "a sample from the server with another key"
grep -E '\[refused\.invalid\]|source server refused' "$log" && fail "the refused source was used"
for s in "${secrets[@]}"; do
  grep -qiF "$s" "$log" && fail "a secret in the log: $s"
done
samples=0
for i in 0 1 2 3; do
  n=$(grep -cF "[$(ip "$i")] sample offset=" "$log")
  received=$(chronyc -n -h "$work/cmd-$i/chronyd.sock" serverstats 2>/dev/null |
    sed -n 's/^NTP packets received *: *\([0-9]*\)$/\1/p')
  authenticated=$(chronyc -n -h "$work/cmd-$i/chronyd.sock" serverstats 2>/dev/null |
    sed -n 's/^Authenticated NTP packets *: *\([0-9]*\)$/\1/p')
  [ "${authenticated:-0}" -ge "$n" ] || fail "chronyd on $(ip "$i") authenticated $authenticated packets for $n samples"
  [ "$received" = "$authenticated" ] || fail "chronyd on $(ip "$i") received $received NTP packets, $authenticated authenticated"
  samples=$((samples + n))
done
echo "ok: $samples samples with AES128, SHA256, SHA1 and MD5, every packet authenticated by chronyd; another key: no sample, one WARN"
