# Helpers of the NTS end-to-end tests (sourced after engine_lib.sh).
#
# A client checks the server's certificate against the name in its `server`
# line, and Wine's check takes no IP-address name, so the servers are named
# `localhost`, which horolin resolves to 127.0.0.1: every key exchange runs
# on 127.0.0.1. Tests running side by side keep apart by ports: the test
# with slot X (127.0.0.X, 210-229) has its key exchange on port 14000+X;
# chronyd serves NTP on 127.0.0.1 port 12000+X (its answer names that port),
# the project's server on 127.0.0.X:123 (its answer names that address).
#
# Certificates come from tests/support/nts_certs.sh into $certs.

certs=$work/certs
nts_certs() {
  [ -f "$certs/ca.crt" ] && return 0
  bash "$(dirname "${BASH_SOURCE[0]}")/../support/nts_certs.sh" "$certs" || fail "test certificates"
  chmod -R a+rX "$certs"  # chronyd reads them after dropping its privileges
}

ke_port() { echo $((14000 + $1)); }
chrony_ntp_port() { echo $((12000 + $1)); }

# listening PROTO ADDR:PORT: a socket of this machine listens there.
listening() {
  local flag=-ltn
  [ "$1" = udp ] && flag=-lun
  ss -H $flag "src $2" 2>/dev/null | grep -q .
}

# start_chrony_nts X STRATUM [CERT]: chronyd as NTS server with the
# certificate CERT of $certs (localhost.crt by default). Its counters are
# read through a command socket in its own folder (no network command port):
# chrony_stats X.
start_chrony_nts() {
  local x=$1 stratum=$2 cert=${3:-localhost.crt}
  local dir=$work/chronyd-$x conf=$work/chronyd-$x/chrony.conf
  local ke ntp
  ke=$(ke_port "$x")
  ntp=$(chrony_ntp_port "$x")
  nts_certs
  mkdir -p "$dir/cmd"
  # chronyd wants its command socket's folder to be its own user's alone.
  local user
  user=$(getent passwd _chrony | cut -d: -f1)
  [ -n "$user" ] && chown "$user:" "$dir/cmd"
  chmod 700 "$dir/cmd"
  chmod 777 "$dir"
  cat >"$conf" <<CONF
local stratum $stratum
allow 127.0.0.0/8
bindaddress 127.0.0.1
bindaddress ::1
port $ntp
cmdport 0
bindcmdaddress $dir/cmd/chronyd.sock
ntsport $ke
ntsprocesses 0
ntsserverkey $certs/server.key
ntsservercert $certs/$cert
ntsdumpdir $dir
pidfile $dir/chronyd.pid
driftfile $dir/chronyd.drift
CONF
  local log=$work/chronyd-$x.srv.log pid
  chronyd -x -d -f "$conf" >"$log" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 1 50); do
    if [ -s "$dir/chronyd.pid" ] && listening tcp "127.0.0.1:$ke" && listening udp "127.0.0.1:$ntp"; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "chronyd with NTS on 127.0.0.1 ports $ke/$ntp did not start"
}

# chrony_stats X NAME: one counter of chronyd's serverstats ("NTS-KE
# connections accepted", "Authenticated NTP packets", ...).
chrony_stats() {
  chronyc -n -h "$work/chronyd-$1/cmd/chronyd.sock" serverstats 2>/dev/null |
    sed -n "s/^$2 *: *\([0-9]*\)\$/\1/p"
}

# start_nts_server X CERT ARGS...: the project's server with NTS, its NTP
# on 127.0.0.X:123 and its key exchange on 127.0.0.1; stopped at exit.
start_nts_server() {
  local x=$1 cert=$2; shift 2
  nts_certs
  start_server "127.0.0.$x" -ntscert "$certs/$cert" -ntskey "$certs/server.key" \
    -ntsport "$(ke_port "$x")" "$@"
}
