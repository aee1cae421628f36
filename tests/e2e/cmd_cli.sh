#!/usr/bin/env bash
# cmd_cli.sh EXE [WINEPREFIX]
# Runs the real horolin binary (horolin.exe under Wine when a prefix is
# given) and checks stdout, stderr and the exit code byte for byte: help,
# version, flag errors, the configuration path, and console mode's start-up,
# log file redirection and shutdown on signals.
set -uo pipefail
exe=$(realpath "$1")
prefix=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/horolin-cmd-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

if [ -n "$prefix" ]; then
  win=1
  name=horolin.exe
  cmd=("$here/../../scripts/wine-run" "$prefix" "$exe")
  # A Unix path as the program sees it through Wine's Z: drive.
  native_path() { local p=${1//\//\\}; echo "Z:$p"; }
  os=windows
  notfound="File not found."
else
  win=0
  name=horolin
  cmd=("$exe")
  native_path() { echo "$1"; }
  os=linux
  notfound="no such file or directory"
fi

run() { "${cmd[@]}" "$@"; }

usage() {
  local n=$1
  cat <<EOF
horolin - NTP client for Windows

Usage:
  $n [options]

Options:
  -install              Install as Windows service (uses config next to exe or -config)
  -uninstall            Remove Windows service
  -config <path>        Path to config file (default: horolin.cfg next to executable)
  -console              Force console mode
  -version              Show version
  -help, --help, /?     Show this help

Behavior:
  With no parameters, runs in console mode and prints debug messages to screen.
  When started by Windows Service Control Manager, runs as a service.

Config:
  Default config file name: horolin.cfg (next to horolin.exe)
  The service does not use the Windows registry for settings.

Examples:
  $n
  $n -config C:\\Program Files\\horolin\\horolin.cfg
  $n -install
  $n -uninstall

EOF
}
usage "$name" > usage.txt
[ "$(wc -c < usage.txt)" -eq $((797 + 5 * (${#name} - 2))) ] || fail "usage fixture has the wrong size"

# check NAME WANT_RC WANT_STDOUT_FILE WANT_STDERR_TEXT -- ARGS...
check() {
  local label=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 5
  run "$@" > got.out 2> got.err
  local rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$label: exit code $rc, want $want_rc"
  cmp -s got.out "$want_out" || { fail "$label: stdout differs"; diff "$want_out" got.out | head -20; }
  printf '%s' "$want_err" > want.err
  cmp -s got.err want.err || { fail "$label: stderr differs"; diff want.err got.err | head -5; }
}

: > empty.txt
check "-h" 0 usage.txt "" -- -h
check "--help" 0 usage.txt "" -- --help
check "/? anywhere" 0 usage.txt "" -- -console /?
check "-config /?" 0 usage.txt "" -- -config /?
check "help after --" 0 usage.txt "" -- -- -Help
check "run -HELP" 0 usage.txt "" -- run -HELP
check "-HELP" 2 usage.txt $'flag provided but not defined: -HELP\n' -- -HELP
check "undefined flag" 2 usage.txt $'flag provided but not defined: -bogus\n' -- --bogus=1
check "bad syntax" 2 usage.txt $'bad flag syntax: ---x\n' -- ---x
check "bad syntax =" 2 usage.txt $'bad flag syntax: -=x\n' -- -=x
check "missing value" 2 usage.txt $'flag needs an argument: -config\n' -- -console -config
check "bad boolean" 2 usage.txt $'invalid boolean value "maybe" for -install: parse error\n' -- -install=maybe

printf 'horolin 1-dev (%s/amd64)\n' "$os" > version.txt
check "-version" 0 version.txt "" -- -version
check "-version -install" 0 version.txt "" -- -version -install
check "--version=true" 0 version.txt "" -- -install=F --version=true

# Console mode lines without their time stamps.
strip() { sed -E 's/^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} //' "$1"; }

# An empty -config, and "run -install" (parsing stops at run), both load the
# default file beside the executable, which the build tree does not have.
default_cfg=$(native_path "$(dirname "$exe")/horolin.cfg")
cat > want.txt <<EOF
[INFO] horolin 1-dev starting in console mode
[INFO] config: $default_cfg
[ERROR] failed to load config: open $default_cfg: $notfound
EOF
for args in "-config=" "run -install" "-console -config="; do
  # shellcheck disable=SC2086
  run $args > got.out 2> got.err
  rc=$?
  [ "$rc" -eq 1 ] || fail "$args: exit code $rc, want 1"
  strip got.out | cmp -s - want.txt || { fail "$args: stdout differs"; strip got.out | diff want.txt - ; }
  [ ! -s got.err ] || fail "$args: stderr not empty"
done

# A relative -config is made absolute against the current directory.
mkdir -p sub
printf 'minpoll 2\n' > sub/bad.cfg
cat > want.txt <<EOF
[INFO] horolin 1-dev starting in console mode
[INFO] config: $(native_path "$work/sub/bad.cfg")
[ERROR] failed to load config: no time sources configured (add server or pool)
EOF
run -config sub/bad.cfg > got.out 2> got.err
rc=$?
[ "$rc" -eq 1 ] || fail "relative config: exit code $rc, want 1"
strip got.out | cmp -s - want.txt || { fail "relative config: stdout differs"; strip got.out | diff want.txt -; }

# Files that are not regular files end the start with an error, at once:
# nothing is read from a device, and a FIFO without a writer does not hang it.
mkfifo fifo.cfg
mkdir dir.cfg
for f in /dev/zero "$work/fifo.cfg" "$work/dir.cfg"; do
  p=$(native_path "$f")
  timeout 60 "${cmd[@]}" -config "$p" > got.out 2> got.err
  rc=$?
  [ "$rc" -eq 1 ] || fail "$f: exit code $rc, want 1"
  # Wine refuses a Unix device or FIFO with a reason of its own.
  why=""
  [ "$win" = 0 ] && why="not a regular file"
  [ "$f" = "$work/dir.cfg" ] && why="is a directory"
  strip got.out | tail -1 | grep -qF "[ERROR] failed to load config: open $p: $why" ||
    { fail "$f: no load error"; cat got.out; }
done

# Starts console mode in the background; sets pid to the program's own
# process (wine-run execs Wine), so signals reach it and not a shell.
start() {
  "${cmd[@]}" "$@" > got.out 2> got.err &
  pid=$!
}
# Waits until file has a line matching pattern (at most about 20 s).
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq 200); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# wait_signals_ready FILE: waits until the process has taken over the
# signals: natively until they are blocked (the waiting thread takes them),
# under Wine until the engine's start shows in FILE, its output (the
# console handler goes in between the summary and that line).
wait_signals_ready() {
  if [ "$win" = 1 ]; then
    wait_for "$1" "starting horolin engine with " || fail "no engine start in $1"
    return
  fi
  for _ in $(seq 100); do
    local blk
    blk=$(awk '/^SigBlk:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return
    [ -n "$blk" ] && (( (0x$blk & 0x4002) == 0x4002 )) && return  # SIGINT, SIGTERM
    sleep 0.05
  done
}
# Waits for the process; fails when it does not end within about 10 s.
finish() {
  local label=$1
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$label: still running"
    kill -KILL "$pid"
  fi
  wait "$pid"
  rc=$?
}

log=$work/horolin.log
cat > redirect.cfg <<EOF
server 127.0.0.71 iburst
maxdistance 0.25
makestep 0.5 -1
rtcsync off
driftfile $(native_path "$work/drift")
logfile $(native_path "$log")
EOF
# One clock keeper: while one console runs, a second one with the same
# configuration refuses to start its engine, on the console before the log
# moves to the file, and writes nothing into the first one's log; -version
# and help are not affected. Once the first has stopped, the next one runs.
start -config redirect.cfg
wait_for "$log" "  server 127.0.0.71" || fail "keeper: no summary in the log file"
first=$pid
timeout -s KILL 30 "${cmd[@]}" -config redirect.cfg > second.out 2> second.err  # a second engine would run on
rc=$?
[ "$rc" -eq 1 ] || fail "keeper: second console exit code $rc, want 1"
if [ "$win" = 1 ]; then
  holder='process [0-9]+ \(.*\\horolin\.exe\)'
else
  holder="process $first \($exe\)"
fi
strip second.out > got.txt
{
  echo "[INFO] horolin 1-dev starting in console mode"
  echo "[INFO] config: $(native_path "$work/redirect.cfg")"
} > want.txt
head -2 got.txt | cmp -s - want.txt || { fail "keeper: start-up lines differ"; head -2 got.txt | diff want.txt -; }
sed -n 3p got.txt | grep -qxE "\[ERROR\] another horolin keeps this clock: $holder; not starting a second engine" ||
  fail "keeper: no ERROR naming the first process: $(sed -n 3p got.txt)"
[ "$(wc -l < got.txt)" -eq 3 ] || fail "keeper: more than the ERROR after the start-up lines"
[ ! -s second.err ] || fail "keeper: stderr not empty"
[ "$(grep -c 'sources: ' "$log")" -eq 1 ] || fail "keeper: the second console wrote into the first one's log"
run -version > version.out 2>&1 || fail "keeper: -version failed while the clock is kept"
cmp -s version.out version.txt || fail "keeper: -version output differs"
run /? > help.out 2>&1 || fail "keeper: help failed while the clock is kept"
wait_signals_ready "$log"
kill -INT "$pid"
finish "keeper"
[ "$rc" -eq 0 ] || fail "keeper: first console exit code $rc, want 0"
rm -f "$log"

start -config redirect.cfg
wait_for "$log" "  server 127.0.0.71" || fail "redirect: no summary in the log file"
wait_signals_ready "$log"
kill -INT "$pid"
kill -INT "$pid"  # a second interrupt while stopping must not end the process early
finish "redirect"
[ "$rc" -eq 0 ] || fail "redirect: exit code $rc, want 0"
cat > want.txt <<EOF
[INFO] horolin 1-dev starting in console mode
[INFO] config: $(native_path "$work/redirect.cfg")
EOF
strip got.out | cmp -s - want.txt || { fail "redirect: stdout differs"; strip got.out | diff want.txt -; }
[ ! -s got.err ] || fail "redirect: stderr not empty"
cat > want.txt <<EOF
[INFO] sources: 1, minsources=1, minpoll=6 maxpoll=10 maxdistance=250ms makestep=0.500s/-1 rtcsync=false driftfile=$(native_path "$work/drift")
[INFO]   server 127.0.0.71 iburst=true prefer=false noselect=false maxsources=0 nts=false
EOF
strip "$log" | head -2 | cmp -s - want.txt || { fail "redirect: summary differs"; strip "$log" | head -2 | diff want.txt -; }
[ "$(strip "$log" | grep -c '^\[INFO\] received signal')" -eq 1 ] || fail "redirect: want one signal line"
strip "$log" | grep -A100 '^\[INFO\] received signal' | tail -n +2 | grep -q '^\[INFO\] engine stopped$' ||
  fail "redirect: no 'engine stopped' after the signal line"
strip "$log" | grep -qx '\[INFO\] received signal interrupt, shutting down' || fail "redirect: signal line"
grep -q 'NTS' "$log" && fail "redirect: an NTS line without an nts source"

# A log file that cannot be opened: a WARN, and everything stays on stdout.
# NTS sources give no warning any more. Natively, terminate stops it too.
badlog=$(native_path "$work/missing-dir/x.log")
# Without a driftfile line: beside the program on Windows, none natively.
if [ "$win" = 1 ]; then default_drift='C:\Program Files\horolin\drift'; else default_drift=; fi
cat > nts.cfg <<EOF
server 127.0.0.72 nts
pool 127.0.0.73 NTS maxsources 2
server 127.0.0.74
logfile $badlog
EOF
start -config nts.cfg
wait_for got.out "server 127.0.0.74 iburst=" || fail "nts: no summary"
wait_signals_ready got.out
if [ "$win" = 1 ]; then kill -INT "$pid"; sig=interrupt; else kill -TERM "$pid"; sig=terminated; fi
finish "nts"
[ "$rc" -eq 0 ] || fail "nts: exit code $rc, want 0"
strip got.out > got.txt
{
  echo "[INFO] horolin 1-dev starting in console mode"
  echo "[INFO] config: $(native_path "$work/nts.cfg")"
  grep -m1 '^\[WARN\] could not open logfile ' got.txt
} > want.txt
head -3 got.txt | cmp -s - want.txt || { fail "nts: start-up lines differ"; head -3 got.txt | diff want.txt -; }
grep -q "^\[WARN\] could not open logfile $(printf '%s' "$badlog" | sed 's/[\\.]/\\&/g'): open " got.txt ||
  fail "nts: no WARN for the log file"
cat > want.txt <<EOF
[INFO] sources: 3, minsources=1, minpoll=6 maxpoll=10 maxdistance=1.5s makestep=1.000s/3 rtcsync=true driftfile=$default_drift
[INFO]   server 127.0.0.72 iburst=false prefer=false noselect=false maxsources=0 nts=true
[INFO]   pool 127.0.0.73 iburst=false prefer=false noselect=false maxsources=2 nts=true
[INFO]   server 127.0.0.74 iburst=false prefer=false noselect=false maxsources=0 nts=false
EOF
sed -n 4,7p got.txt | cmp -s - want.txt || { fail "nts: summary differs"; sed -n 4,7p got.txt | diff want.txt -; }
# This build speaks NTS: the old warning that it does not is gone.
[ "$(grep -c 'NTS is configured' got.txt)" -eq 0 ] || fail "nts: the not-implemented warning is still written"
grep -qx "\[INFO\] received signal $sig, shutting down" got.txt || fail "nts: no '$sig' line"
grep -qx '\[INFO\] engine stopped' got.txt || fail "nts: no 'engine stopped'"

# A drift file that is a FIFO: reported at start, never opened to wait for a
# writer, never written over at stop, and the stop is as quick as ever.
mkfifo drift.fifo
cat > fifodrift.cfg <<EOF
server 127.0.0.160
driftfile $(native_path "$work/drift.fifo")
EOF
start -config fifodrift.cfg
wait_for got.out "read driftfile: " || fail "fifo drift: no WARN"
wait_for got.out "  server 127.0.0.160" || fail "fifo drift: no summary"
wait_signals_ready got.out
kill -INT "$pid"
finish "fifo drift"
[ "$rc" -eq 0 ] || fail "fifo drift: exit code $rc, want 0"
strip got.out | grep -qx '\[INFO\] engine stopped' || fail "fifo drift: no 'engine stopped'"
grep -q "read driftfile: .*; the file is kept and not written$" got.out || fail "fifo drift: WARN text"
[ -p drift.fifo ] || fail "fifo drift: the FIFO was replaced"
for f in drift.fifo*.tmp; do [ ! -e "$f" ] || fail "fifo drift: temporary file $f left behind"; done

# A log file on a full disk (a file-size limit of 0, its signal ignored):
# said once on standard error, and the daemon runs and stops as ever.
if [ "$win" = 0 ]; then
  cat > full.cfg <<EOF
server 127.0.0.161
driftfile $work/full.drift
logfile $work/full.log
EOF
  # Standard output and error go through pipes, which the limit leaves alone.
  (trap "" XFSZ; ulimit -f 0; exec "${cmd[@]}" -config full.cfg) > >(cat > got.out) 2> >(cat > got.err) &
  pid=$!
  wait_for got.err "cannot write log file $work/full.log" || fail "full disk: nothing on stderr"
  wait_signals_ready got.err
  kill -INT "$pid"
  finish "full disk"
  [ "$rc" -eq 0 ] || fail "full disk: exit code $rc, want 0"
  strip got.err > got.txt
  echo "[ERROR] cannot write log file $work/full.log; lines are lost until it can be written again" > want.txt
  cmp -s got.txt want.txt || { fail "full disk: stderr differs"; diff want.txt got.txt; }
  [ "$(wc -l < got.out)" -eq 2 ] || fail "full disk: lines on stdout after the redirection"
fi

# A FIFO as the log file is refused without waiting for a reader, before
# the signal handlers exist: the WARN comes, and an interrupt stops it.
if [ "$win" = 0 ]; then
  mkfifo log.fifo
  cat > fifolog.cfg <<EOF
server 127.0.0.162
driftfile $work/fifolog.drift
logfile $work/log.fifo
EOF
  start -config fifolog.cfg
  wait_for got.out "could not open logfile $work/log.fifo: open $work/log.fifo: not a regular file" ||
    fail "fifo log: no WARN"
  wait_signals_ready got.out
  kill -INT "$pid"
  finish "fifo log"
  [ "$rc" -eq 0 ] || fail "fifo log: exit code $rc, want 0"
  [ -p log.fifo ] || fail "fifo log: the FIFO was replaced"
fi

# A symbolic link planted as the log file is refused, and the file it points
# to gets no line (under Wine too, which follows a Unix link without a word).
echo precious > victim.txt
ln -s "$work/victim.txt" linked.log
cat > linklog.cfg <<EOF
server 127.0.0.164
driftfile $(native_path "$work/linklog.drift")
logfile $(native_path "$work/linked.log")
EOF
start -config linklog.cfg
wait_for got.out "could not open logfile $(native_path "$work/linked.log" | sed 's/[\\.]/\\&/g'): open " ||
  fail "link log: no WARN"
grep -q "is a symbolic link" got.out || fail "link log: WARN text: $(grep -m1 'could not open logfile' got.out)"
wait_signals_ready got.out
kill -INT "$pid"
finish "link log"
[ "$rc" -eq 0 ] || fail "link log: exit code $rc, want 0"
[ "$(cat victim.txt)" = precious ] || fail "link log: the victim was written: $(head -c 200 victim.txt)"

# Under Wine, which keeps Unix permissions as access lists: a folder or a
# configuration file that everyone may write is refused by -install, with
# the reason, before anything is registered.
if [ "$win" = 1 ]; then
  mkdir open
  echo "server 127.0.0.163" > open/horolin.cfg
  for c in "folder:0777:0644:folder $(native_path "$work/open")" \
           "file:0755:0666:configuration file $(native_path "$work/open/horolin.cfg")"; do
    IFS=: read -r label dirmode filemode what <<<"$c"
    chmod "$dirmode" open
    chmod "$filemode" open/horolin.cfg
    rc=0
    run -install -config "$(native_path "$work/open/horolin.cfg")" > got.out 2> got.err || rc=$?
    [ "$rc" -eq 1 ] || fail "writable $label: exit code $rc, want 1"
    echo "install failed: unsafe permissions: $what can be written by Everyone (S-1-1-0)" > want.txt
    tr -d '\r' < got.err | cmp -s - want.txt || { fail "writable $label: stderr differs"; tr -d '\r' < got.err | diff want.txt -; }
    [ ! -s got.out ] || fail "writable $label: output on stdout"
  done

  # A folder above that everyone may write lets them swap the folder
  # below for their own, and a link is only as safe as where it leads.
  mkdir -p shared/cfg real/cfg
  chmod 0777 shared real
  chmod 0755 shared/cfg real/cfg
  echo "server 127.0.0.163" > shared/cfg/horolin.cfg
  echo "server 127.0.0.163" > real/cfg/horolin.cfg
  mkdir linked
  ln -s "$work/real/cfg" linked/cfg
  for c in "parent|$work/shared/cfg/horolin.cfg|configuration file $(native_path "$work/shared/cfg/horolin.cfg") can be replaced by Everyone (S-1-1-0) through folder $(native_path "$work/shared")" \
           "link|$work/linked/cfg/horolin.cfg|folder $(native_path "$work/real/cfg") can be replaced by Everyone (S-1-1-0) through folder $(native_path "$work/real")"; do
    IFS='|' read -r label cfgpath why <<<"$c"
    rc=0
    run -install -config "$(native_path "$cfgpath")" > got.out 2> got.err || rc=$?
    [ "$rc" -eq 1 ] || fail "$label: exit code $rc, want 1"
    echo "install failed: unsafe permissions: $why" > want.txt
    tr -d '\r' < got.err | cmp -s - want.txt || { fail "$label: stderr differs"; tr -d '\r' < got.err | diff want.txt -; }
  done
fi

# Nothing named after a Windows path was written where the daemons ran.
left=$(ls -A "$work" | grep -F '\' || true)
[ -z "$left" ] || fail "files named after Windows paths: $left"

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all command-line checks passed"
