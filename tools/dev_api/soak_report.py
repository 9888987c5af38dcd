#!/usr/bin/env python3
"""Figures of a soak run (tools/dev_api/soak.sh): memory drift after warm-up
and what reached the API.

    soak_report.py OUT_DIR [WARM_UP_SECONDS]

Memory: the median resident size of the first ten minutes after warm-up
against that of the last ten minutes (medians, so that one sample taken while
a backlog is being sent does not decide), and the least-squares slope over
everything after warm-up. Samples: every sample (a /collect body with `ts`)
that the API accepted, the gaps between consecutive ones, and which gaps fall
outside the outages plus the queue's bound."""
import json
import statistics
import sys

out = sys.argv[1]
warm = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0

rows = []
with open(f"{out}/rss.tsv") as f:
    next(f)
    for line in f:
        parts = line.split("\t")
        if len(parts) == 4 and parts[1].strip():
            rows.append((float(parts[0]), int(parts[1]), int(parts[2]), int(parts[3] or 0)))
if rows:
    end = rows[-1][0]
    after = [r for r in rows if r[0] >= warm]
    print(f"run: {end:.0f} s, {len(rows)} RSS samples")
    print(f"RSS min/max overall: {min(r[1] for r in rows) / 1024:.2f} / {max(r[1] for r in rows) / 1024:.2f} MiB")
    if len(after) >= 4:
        first = [r[1] for r in after if r[0] < warm + 600]
        last = [r[1] for r in after if r[0] > end - 600]
        if first and last:
            drift = (statistics.median(last) - statistics.median(first)) / 1024
            print(f"RSS after warm-up ({warm:.0f} s): median of first 10 min {statistics.median(first) / 1024:.2f} MiB, "
                  f"of last 10 min {statistics.median(last) / 1024:.2f} MiB, drift {drift:+.2f} MiB")
        xs = [r[0] for r in after]
        ys = [r[1] / 1024 for r in after]
        mx, my = statistics.mean(xs), statistics.mean(ys)
        sxx = sum((x - mx) ** 2 for x in xs)
        if sxx > 0:
            slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
            print(f"RSS trend after warm-up: {slope * 3600:+.2f} MiB per hour")
        print(f"descriptors min/max: {min(r[2] for r in after)} / {max(r[2] for r in after)}; "
              f"threads min/max: {min(r[3] for r in after)} / {max(r[3] for r in after)}")

# Outages as the driver script noted them.
events = []
with open(f"{out}/events.log") as f:
    for line in f:
        t, _, what = line.strip().partition(" ")
        events.append((int(t), what))
downs = []
down_at = None
for t, what in events:
    if what.startswith("api down"):
        down_at = t
    elif what.startswith("api up") and down_at is not None:
        downs.append((down_at, t))
        down_at = None

ts = []
statuses = {}
config_requests = 0
with open(f"{out}/requests.jsonl") as f:
    for line in f:
        try:
            r = json.loads(line)
        except ValueError:
            continue
        statuses[r.get("status")] = statuses.get(r.get("status"), 0) + 1
        body = r.get("body") or {}
        if r.get("status") != 200 or r.get("endpoint") != "/collect":
            continue
        if body.get("get_config"):
            config_requests += 1
        elif isinstance(body.get("ts"), (int, float)):
            ts.append(body["ts"])
print(f"requests by status: {statuses}; configuration requests: {config_requests}")
if ts:
    order = sorted(ts)
    dupes = len(order) - len(set(order))
    print(f"samples accepted: {len(order)} (duplicates {dupes}), first to last {order[-1] - order[0]:.0f} s")
    gaps = [(b - a, a, b) for a, b in zip(order, order[1:]) if b - a > 2.5]
    print(f"gaps over 2.5 s between consecutive samples: {len(gaps)}")
    for g, a, b in gaps:
        outage = [d for d in downs if d[0] - 5 <= b and a <= d[1] + 5]
        note = f"during the outage {outage[0][0]}..{outage[0][1]}" if outage else "OUTSIDE any outage"
        print(f"  {g:.1f} s after ts {a:.0f} ({note})")
    # Order of arrival: the queue is first in, first out.
    print(f"samples out of order on arrival: {sum(1 for a, b in zip(ts, ts[1:]) if b < a)}")
print(f"outages: {len(downs)}, {sum(b - a for a, b in downs)} s in all")
