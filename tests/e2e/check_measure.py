"""Checks what `horolinctl -json measure SERVER -n 3` wrote: three requests
sent and answered, each without error from a server of stratum 2 or 3,
each offset what the server was told within half its round trip and SLACK
seconds, and their median likewise.

usage: check_measure.py MEASURE.json WANT SLACK
  WANT: the server's offset in seconds; SLACK: what the clocks may differ
  by beyond the round trip (the native daemon's simulated clock follows the
  machine's; Wine's is the machine's, read through more layers).
"""
import json
import sys

path, want, slack = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
doc = json.loads(open(path, "rb").read().decode("utf-8"))
assert doc["sent"] == 3 and doc["answered"] == 3, doc
for x in doc["exchanges"]:
    assert x["error"] is None and x["stratum"] in (2, 3), x
    assert abs(x["offset_seconds"] - want) < slack + x["delay_seconds"] / 2, x
assert abs(doc["offset_median_seconds"] - want) < slack + max(x["delay_seconds"] for x in doc["exchanges"]) / 2, doc
