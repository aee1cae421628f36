"""Reads the status and metrics files back with standard parsers (Python's
json module and the Prometheus client's exposition-format parser) and
checks that they are well formed, hold the same figures, and show the
sources the test expects.

usage: check_status.py STATUS.json METRICS.prom SELECTED_IP UNREACHABLE_IP [stopped]

With "stopped", the files are the ones written as horolin stopped: not
running and not synchronised, the sources as last seen.
"""
import json
import math
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

status_path, metrics_path, selected_ip, unreachable_ip = sys.argv[1:5]
stopped = sys.argv[5:6] == ["stopped"]
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


with open(status_path, "rb") as f:
    doc = json.loads(f.read().decode("utf-8"))
with open(metrics_path, "rb") as f:
    text = f.read().decode("utf-8")

# The document.
want_keys = {"time", "synchronised", "not_synchronised_reason", "running", "pid", "process_start", "discipline", "selected", "last_offset_seconds",
             "frequency_ppm", "root_delay_seconds", "root_dispersion_seconds", "stratum",
             "leap", "updates", "steps", "last_update", "reference", "current_offset_seconds",
             "rms_offset_seconds", "residual_frequency_ppm", "skew_ppm", "update_interval_seconds",
             "sources"}
check(set(doc) == want_keys, "status keys: %s" % sorted(doc))
if stopped:
    check(doc["running"] is False and doc["synchronised"] is False, "running/synchronised %r/%r"
          % (doc["running"], doc["synchronised"]))
    check(doc["not_synchronised_reason"] == "horolin has stopped", "reason %r" % doc["not_synchronised_reason"])
    check(doc["stratum"] == 16 and doc["leap"] == 3, "stratum/leap %r/%r" % (doc["stratum"], doc["leap"]))
    check(doc["root_delay_seconds"] is None and doc["reference"] is None, "reference %r" % doc["reference"])
else:
    check(doc["running"] is True and doc["synchronised"] is True, "not synchronised: %r"
          % doc["not_synchronised_reason"])
    check(doc["not_synchronised_reason"] is None, "reason %r" % doc["not_synchronised_reason"])
    check(doc["stratum"] == 3 and doc["leap"] == 0, "stratum/leap %r/%r" % (doc["stratum"], doc["leap"]))
    check(0 < doc["root_delay_seconds"] < 0.1, "root delay %r" % doc["root_delay_seconds"])
    check(doc["reference"] == {"name": selected_ip, "address": selected_ip}, "reference %r" % doc["reference"])
check(doc["discipline"] == "classic", "discipline %r" % doc["discipline"])
check(doc["updates"] >= 1, "updates %r" % doc["updates"])
# Stopped, it follows no source.
want_selected = [] if stopped else [{"name": selected_ip, "address": selected_ip}]
check(doc["selected"] == want_selected, "selected %r" % doc["selected"])
check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", doc["last_update"] or ""),
      "last_update %r" % doc["last_update"])
by_addr = {s["address"]: s for s in doc["sources"]}
check(set(by_addr) == {selected_ip, unreachable_ip}, "sources %r" % sorted(by_addr))
sel, unr = by_addr.get(selected_ip, {}), by_addr.get(unreachable_ip, {})
check(sel.get("state") == ("not selected" if stopped else "selected"), "state of %s: %r" % (selected_ip, sel.get("state")))
check(sel.get("stratum") == 2 and sel.get("reach", 0) > 0, "selected source %r" % sel)
# The server runs 4 ms ahead; its offset is seen within a millisecond and
# half the round trip.
check(abs(sel.get("offset_seconds", 1) - 0.004) < 0.001 + sel.get("delay_seconds", 0) / 2,
      "offset %r" % sel.get("offset_seconds"))
# Written at stop, the last sample may be up to a poll interval old.
max_age = sel.get("poll_seconds", 0) + 10 if stopped else 10
check(0 <= sel.get("last_sample_age_seconds", -1) < max_age, "age %r" % sel.get("last_sample_age_seconds"))
check(unr.get("state") == "unreachable" and unr.get("reach") == 0, "unreachable source %r" % unr)
check((stopped or sel.get("selection") == "selected") and unr.get("selection") == "unreachable",
      "selection %r / %r" % (sel.get("selection"), unr.get("selection")))
# The error bound holds the offset's distance to the server's true 4 ms.
check(abs(sel.get("offset_seconds", 1) - 0.004) <= sel.get("error_bound_seconds", 0),
      "error bound %r" % sel.get("error_bound_seconds"))
check(1 <= sel.get("samples", 0) <= 8 and unr.get("samples") == 0, "samples %r" % sel.get("samples"))
for src in (sel, unr):
    check(0 <= src.get("next_poll_seconds", -1) <= src.get("poll_seconds", 0) + 1,
          "next poll %r" % src.get("next_poll_seconds"))
check(unr.get("last_sample_age_seconds", 0) is None, "age of the unreachable source %r" % unr)

# The exposition text: a strict reading of the line grammar first, then the
# client library's parser.
name_re = r"horolin_[a-z_]+"
typed = {}
series = set()
for line in text.splitlines():
    m = re.fullmatch(r"# (HELP|TYPE) (%s) (.+)" % name_re, line)
    if m:
        if m.group(1) == "TYPE":
            check(m.group(2) not in typed, "TYPE twice for " + m.group(2))
            typed[m.group(2)] = m.group(3)
        continue
    m = re.fullmatch(r'(%s)(\{[a-z]+="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-z]+="(?:[^"\\\n]|\\[\\"n])*")*\})? (\S+)'
                     % name_re, line)
    check(m is not None, "bad line: %r" % line)
    if not m:
        continue
    check(m.group(1) in typed, "sample before its TYPE: %r" % line)
    check(line.rsplit(" ", 1)[0] not in series, "series twice: %r" % line)
    series.add(line.rsplit(" ", 1)[0])
    float(m.group(3))
for name, typ in typed.items():
    check(typ in ("gauge", "counter"), "type %s of %s" % (typ, name))
    check((typ == "counter") == name.endswith("_total"), "counter naming: %s %s" % (name, typ))
    check(re.search(r"_(seconds|ppm|total|info|sources|synchronised|running|stratum|leap|reach|selected|reachable)$",
                    name) is not None, "unit missing in " + name)

samples = {}
for fam in text_string_to_metric_families(text):
    for s in fam.samples:
        samples[(s.name, tuple(sorted(s.labels.items())))] = s.value


def metric(metric_name, **labels):
    return samples.get((metric_name, tuple(sorted(labels.items()))), math.nan)


# The writer: a process id and its start time, the same in both files.
check(isinstance(doc["pid"], int) and doc["pid"] > 0, "pid %r" % doc["pid"])
check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", doc["process_start"] or ""),
      "process_start %r" % doc["process_start"])
check(metric("horolin_process_info", pid=str(doc["pid"])) == 1.0, "no horolin_process_info for pid %r" % doc["pid"])
check(not math.isnan(metric("horolin_process_start_time_seconds")), "no horolin_process_start_time_seconds")

same = [
    ("horolin_synchronised", 1.0 if doc["synchronised"] else 0.0),
    ("horolin_running", 1.0 if doc["running"] else 0.0),
    ("horolin_updates_total", doc["updates"]),
    ("horolin_steps_total", doc["steps"]),
    ("horolin_last_offset_seconds", doc["last_offset_seconds"]),
    ("horolin_frequency_ppm", doc["frequency_ppm"]),
    ("horolin_root_delay_seconds", doc["root_delay_seconds"]),
    ("horolin_root_dispersion_seconds", doc["root_dispersion_seconds"]),
    ("horolin_stratum", doc["stratum"]),
    ("horolin_leap", doc["leap"]),
    ("horolin_selected_sources", len(doc["selected"])),
]
for key in ("current_offset_seconds", "rms_offset_seconds", "residual_frequency_ppm", "skew_ppm",
            "update_interval_seconds"):
    if doc[key] is not None:
        same.append(("horolin_" + key, doc[key]))
    else:
        check(math.isnan(metric("horolin_" + key)), "%s in the metrics, null in the status" % key)
# The classic loop keeps no estimate of its own, but the RMS of its offsets.
check(doc["rms_offset_seconds"] is not None and doc["current_offset_seconds"] is None,
      "classic figures %r %r" % (doc["rms_offset_seconds"], doc["current_offset_seconds"]))
for name, want in same:
    if want is None:
        check(math.isnan(metric(name)), "%s in the metrics, null in the status" % name)
    else:
        check(metric(name) == want, "%s = %r, status says %r" % (name, metric(name), want))
check(metric("horolin_discipline_info", discipline="classic") == 1, "discipline_info")
for s in doc["sources"]:
    lab = {"name": s["name"], "address": s["address"]}
    for key in ("stratum", "reach", "offset_seconds", "delay_seconds", "jitter_seconds", "poll_seconds",
                "error_bound_seconds", "next_poll_seconds"):
        name = "horolin_source_" + key
        check(metric(name, **lab) == s[key], "%s%r = %r, status says %r" % (name, lab, metric(name, **lab), s[key]))
    check(metric("horolin_source_selected", **lab) == (1 if s["state"] == "selected" else 0), "selected " + s["address"])
    check(metric("horolin_source_reachable", **lab) == (0 if s["state"] == "unreachable" else 1),
          "reachable " + s["address"])

if problems:
    print("\n".join(problems))
    print("--- status\n" + json.dumps(doc, indent=1) + "\n--- metrics\n" + text)
    sys.exit(1)
print("ok: %d series, updates=%d" % (len(series), doc["updates"]))
