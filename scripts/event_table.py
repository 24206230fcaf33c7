#!/usr/bin/python3
"""Prints the events of an an-host run as a table by event type.

usage: event_table.py CONFIG OUT_DIR

Every analytic of the configuration gets its row, so kinds that raised
nothing show a zero; events of analytics the configuration does not name
(none, normally) are listed under their own type.
"""
import json
import os
import sys

# The configuration's analytic kinds and the event type each raises.
EVENT_TYPE = {
    "sterileArea": "SterileAreaEvent",
    "lostCargo": "LostCargoEvent",
    "vehicleStop": "VehicleStopEvent",
    "wrongDirection": "WrongDirectionEvent",
    "trafficJam": "TrafficJamEvent",
    "averageSpeedDecrease": "SpeedDecreaseEvent",
    "roadAccident": "RoadAccidentEvent",
    "overspeed": "OverspeedEvent",
    "vehicleTransit": "VehicleTransitEvent",
    "statistics": "StatisticsCollectionEvent",
}


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    config_path, out_dir = argv[1], argv[2]
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    rows = {}  # event type -> {"analytics": [...], "begin": n, "end": n, "images": n}

    def row(event_type):
        return rows.setdefault(event_type, {"analytics": [], "begin": 0, "end": 0, "images": 0})

    for analytic in config.get("analytics", []):
        kind = analytic.get("kind", "")
        row(EVENT_TYPE.get(kind, kind))["analytics"].append(str(analytic.get("id", "")))
    with open(os.path.join(out_dir, "events.jsonl"), encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            event = json.loads(line)
            r = row(event.get("type", "?"))
            r["end" if event.get("state") == "end" else "begin"] += 1
            if event.get("image"):
                r["images"] += 1

    header = ("event type", "analytics", "begin", "end", "images")
    lines = [(t, ", ".join(r["analytics"]) or "-", r["begin"], r["end"], r["images"]) for t, r in rows.items()]
    lines.sort(key=lambda l: (-(l[2] + l[3]), l[0]))
    totals = ("total", "", sum(l[2] for l in lines), sum(l[3] for l in lines), sum(l[4] for l in lines))
    widths = [max(len(str(l[i])) for l in [header, totals] + lines) for i in range(5)]

    def show(l):
        print("  " + "  ".join(str(v).ljust(widths[i]) if i < 2 else str(v).rjust(widths[i]) for i, v in enumerate(l)))

    show(header)
    for l in lines:
        show(l)
    show(totals)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
