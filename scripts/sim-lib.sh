# What the simulation table scripts share (sourced by sim-table.sh and
# sim-host.sh, POSIX sh).
#
# sim_setup NAME: root (the source tree), sim (the simulator: $SIM, or the
# native build's) and tmp (a folder removed at exit); NAME, the calling
# script's, names the folder and the message when there is no simulator.
sim_setup() {
  root=$(cd "$(dirname "$0")/.." && pwd)
  sim=${SIM:-$root/build/native/horolin-sim}
  [ -x "$sim" ] || { echo "$1: no $sim (run make native first)" >&2; exit 1; }
  tmp=$(mktemp -d "/tmp/horolin-$1.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
}

# sim_config CFG OUT: a world's configuration without iburst, as the
# reference runs poll.
sim_config() {
  sed 's/[[:space:]]iburst//' "$1" >"$2"
}

# Awk functions to put before a program: sortn(v, n) sorts v[1..n] in
# place, ascending; median(v, n) of a sorted v[1..n].
sim_awk_median='
  function sortn(v, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  }
  function median(v, n) { return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
'
