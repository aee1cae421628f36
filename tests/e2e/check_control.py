"""Runs horolinctl's reading commands against a running daemon and checks
each output, text and -json, against the status file taken at the same
moment: the file as it was before the commands and still is after them.
The figures that are the same snapshot must be equal; those that grow
with time (dispersion, error bounds, ages) must have moved by what the time
between the file and the reply explains.

usage: check_control.py STATUS.json EXPECT CTL [ARGS...]
  CTL ARGS... runs horolinctl with its -controlpipe (under Wine: wine-run).
  EXPECT: ADDRESS=SELECTION,... the selection each source must show.
"""
import datetime
import json
import re
import subprocess
import sys
import time

status_path, expect = sys.argv[1], sys.argv[2]
ctl = sys.argv[3:]
want_selection = dict(kv.split("=", 1) for kv in expect.split(",") if kv)
# Dispersion grows 15 us per second of a sample's age; a little more for rounding.
GROWTH = 16e-6
MARKERS = {"selected": "*", "combined": "+", "too few": "=", "not combined": "-", "falseticker": "x",
           "too far": "~", "not synchronised": "!", "no samples": ".", "unreachable": "?", "noselect": "#"}


def run(*args):
    # Every failure of horolinctl says why on stderr. A run that exits with
    # nothing said at all (seen once under Wine on a loaded machine, not
    # reproduced) is tried again, twice at most, and shown.
    for _ in range(3):
        p = subprocess.run(ctl + list(args), capture_output=True, timeout=60)
        if p.returncode == 0 or p.stdout or p.stderr:
            break
        print("horolinctl %s: exit %d with no output; again" % (" ".join(args), p.returncode),
              file=sys.stderr)
    out = p.stdout.decode("utf-8").replace("\r\n", "\n")
    if p.returncode != 0:
        raise RuntimeError("horolinctl %s: exit %d: %s %s" % (" ".join(args), p.returncode, out,
                                                              p.stderr.decode("utf-8", "replace")))
    return out


def when(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def name_of(s):
    return s["address"] if s["name"] == s["address"] else "%s (%s)" % (s["name"], s["address"])


def secs(v, sign=True):
    return ("%+.9f s" if sign else "%.9f s") % v


def compare(st, out, problems):
    def check(ok, what):
        if not ok:
            problems.append(what)

    tj = json.loads(out["tracking -json"])
    dt = when(tj["time"]) - when(st["time"])
    check(0 <= dt < 30, "tracking time %s, file time %s" % (tj["time"], st["time"]))
    tol = GROWTH * abs(dt) + 2e-9
    check("sources" not in tj, "tracking carries sources")
    for key, value in st.items():
        if key in ("time", "sources"):
            continue
        if key == "current_offset_seconds" and value is not None:
            # The adaptive discipline's estimate moves on with its rates (at most 600 ppm).
            check(tj.get(key) is not None and abs(tj[key] - value) <= 600e-6 * abs(dt) + 1e-6,
                  "%s %r, file %r" % (key, tj.get(key), value))
        elif key == "root_dispersion_seconds" and value is not None:
            check(tj.get(key) is not None and 0 <= tj[key] - value <= tol, "%s %r, file %r" % (key, tj.get(key), value))
        else:
            check(tj.get(key, "missing") == value, "tracking %s = %r, file %r" % (key, tj.get(key, "missing"), value))

    # The text of tracking, line by line.
    lines = dict(re.fullmatch(r"(.+?) +: (.*)", l).groups() for l in out["tracking"].splitlines())
    ref = st["reference"]
    check(lines.get("Reference source") == (name_of(ref) if ref else "none"), "text reference %r" % lines.get("Reference source"))
    check(lines.get("Stratum") == str(st["stratum"]), "text stratum %r" % lines.get("Stratum"))
    check(lines.get("Last offset") == secs(st["last_offset_seconds"]), "text last offset %r" % lines.get("Last offset"))
    check(lines.get("Frequency") == "%+.6f ppm" % st["frequency_ppm"], "text frequency %r" % lines.get("Frequency"))
    check(lines.get("Root delay") == (secs(st["root_delay_seconds"], False) if st["root_delay_seconds"] is not None else "-"),
          "text root delay %r" % lines.get("Root delay"))
    check(lines.get("Leap status") == {0: "normal", 1: "insert second", 2: "delete second"}.get(st["leap"], "not synchronised"),
          "text leap %r" % lines.get("Leap status"))
    check(lines.get("Synchronised") == ("yes" if st["synchronised"] else "no"), "text synchronised")
    check(lines.get("Discipline") == st["discipline"], "text discipline")
    check(lines.get("Updates") == "%d (steps %d)" % (st["updates"], st["steps"]), "text updates %r" % lines.get("Updates"))
    check(lines.get("Reference time") == (st["last_update"] or "never"), "text reference time")

    for cmd in ("sources -json", "sourcestats -json"):
        doc = json.loads(out[cmd])
        ddt = when(doc["time"]) - when(st["time"])  # each reply is of its own moment
        dtol = GROWTH * abs(ddt) + 2e-9
        check(len(doc["sources"]) == len(st["sources"]), "%s: %d sources" % (cmd, len(doc["sources"])))
        for got, s in zip(doc["sources"], st["sources"]):
            for key, value in s.items():
                g = got.get(key, "missing")
                if key in ("dispersion_seconds", "error_bound_seconds"):
                    # A source without samples keeps its fixed bound.
                    check(g != "missing" and 0 <= g - value <= dtol, "%s %s %s %r, file %r" % (cmd, s["address"], key, g, value))
                elif key == "last_sample_age_seconds" and value is not None:
                    # The times are written to the millisecond.
                    check(g is not None and abs(g - (value + ddt)) < 0.002, "%s %s age %r, file %r + %.3f" % (cmd, s["address"], g, value, ddt))
                elif key == "stats" and value is not None:
                    # The regression is the same; its estimate is of a later moment.
                    check(g is not None and all(g[k] == value[k] for k in
                                                ("samples", "runs", "span_seconds", "frequency_ppm", "skew_ppm")),
                          "%s %s stats %r, file %r" % (cmd, s["address"], g, value))
                    check(g is not None and abs(g["offset_seconds"] - value["offset_seconds"]) <= 600e-6 * abs(ddt) + 1e-6,
                          "%s %s stats offset %r, file %r" % (cmd, s["address"], g, value))
                elif key == "next_poll_seconds" and value is not None:
                    check(g is not None and abs(g - max(0, value - ddt)) < 0.002, "%s %s next poll %r, file %r" % (cmd, s["address"], g, value))
                else:
                    check(g == value, "%s %s %s = %r, file %r" % (cmd, s["address"], key, g, value))

    # The text tables, row by row in the file's order.
    text = out["sources -v"].splitlines()
    heads = [i for i, l in enumerate(text) if l.startswith("S Name/Address")]
    check(len(heads) == 1, "sources text: no header")
    rows = text[heads[0] + 1:] if heads else []
    check(len(rows) == len(st["sources"]), "sources text: %d rows" % len(rows))
    check("  | * selected" in out["sources -v"], "no legend with -v")
    for row, s in zip(rows, st["sources"]):
        m = re.fullmatch(r"(.) (.+?) +(\d+) +(\S+) +([0-7]+) +(\S+) +(\S+) +([+-]\d+\.\d{9}) s +\xb1(\d+\.\d{9}) s +(\S+)", row)
        check(m is not None, "sources row %r" % row)
        if not m:
            continue
        marker, name, stratum, _, reach, _, _, offset, bound, auth = m.groups()
        check(marker == MARKERS[s["selection"]], "marker %r for %s" % (marker, s["selection"]))
        check(name == name_of(s) and int(stratum) == s["stratum"] and int(reach, 8) == s["reach"], "row %r" % row)
        check(offset + " s" == secs(s["offset_seconds"]), "row offset %r, file %r" % (offset, s["offset_seconds"]))
        # The text's moment is later still: bounded by the next reply's.
        check(0 <= float(bound) - s["error_bound_seconds"] <= GROWTH * 30 + 1e-9, "row bound %r" % bound)
        check(auth == s.get("auth", "none"), "row auth %r" % auth)
    stat_rows = out["sourcestats"].splitlines()[1:]
    check(len(stat_rows) == len(st["sources"]), "sourcestats text: %d rows" % len(stat_rows))
    regression = any(s.get("stats") for s in st["sources"])
    for row, s in zip(stat_rows, st["sources"]):
        f = row.split()
        if regression:
            # Name, samples, runs, span, frequency and skew (ppm), offset and std dev (s).
            x = s.get("stats") or {}
            check(name_of(s) == " ".join(f[:-11]), "sourcestats row %r" % row)
            if x:
                check(int(f[-11]) == x["samples"] and int(f[-10]) == x["runs"]
                      and f[-8] == "%+.6f" % x["frequency_ppm"] and f[-6] == "%.6f" % x["skew_ppm"],
                      "sourcestats row %r, file %r" % (row, x))
                check(abs(float(f[-4]) - x["offset_seconds"]) <= 600e-6 * 30 + 1e-6, "sourcestats row offset %r" % row)
            continue
        check(name_of(s) == " ".join(f[:-9]) and int(f[-9]) == s["samples"], "sourcestats row %r" % row)
        check(f[-8] == "%+.9f" % s["offset_seconds"] and f[-6] == "%.9f" % s["delay_seconds"]
              and f[-4] == "%.9f" % s["jitter_seconds"], "sourcestats row %r" % row)

problems = []
for attempt in range(40):
    with open(status_path, "rb") as f:
        before = f.read()
    st = json.loads(before.decode("utf-8"))
    out = {}
    for cmd in ("tracking -json", "tracking", "sources -json", "sources -v", "sourcestats -json", "sourcestats"):
        args = cmd.split()
        out[cmd] = run(*([a for a in args if a == "-json"] + [a for a in args if a != "-json"]))
    with open(status_path, "rb") as f:
        after = f.read()
    if after != before:
        continue  # the file was rewritten meanwhile: not the same moment
    problems = []
    try:
        compare(st, out, problems)
    except (KeyError, TypeError, ValueError, AttributeError) as e:
        problems.append("unreadable output: %r" % e)
    got = {s["address"]: s["selection"] for s in st["sources"]}
    for addr, sel in want_selection.items():
        if got.get(addr) != sel:
            problems.append("%s is %r, want %r" % (addr, got.get(addr), sel))
    if not problems:
        print("ok: tracking, sources and sourcestats match the status file (attempt %d)" % (attempt + 1))
        sys.exit(0)
    time.sleep(0.5)
print("\n".join(problems))
print("--- status\n" + before.decode("utf-8"))
for k, v in out.items():
    print("--- " + k + "\n" + v)
sys.exit(1)
