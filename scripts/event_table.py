#!/usr/bin/python3
"""Prints the events of one or more an-host runs as a table by event type.

usage: event_table.py [--sheet IMAGE] NAME CONFIG OUT_DIR [NAME CONFIG OUT_DIR ...]

Each run is named (the clip it ran on), with its configuration and output
folder. Every analytic of the configurations gets its row, so kinds that
raised nothing show a zero; events of analytics the configurations do not
name (none, normally) are listed under their own type. The last column
names the clips whose runs raised the row's events, with their counts.

--sheet writes IMAGE (PNG or JPEG by its ending): the first event image of
each event type, three to a row, each captioned with its type, state and
clip.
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


def contact_sheet(path, images, tile_width=384, per_row=3):
    """Tiles the images [(caption, file)] with their captions into path."""
    import cv2  # only the sheet needs OpenCV
    import numpy as np

    tiles = []
    for caption, file in images:
        image = cv2.imread(file)
        if image is None:
            continue
        image = cv2.resize(image, (tile_width, image.shape[0] * tile_width // image.shape[1]),
                           interpolation=cv2.INTER_AREA)
        band = np.full((22, tile_width, 3), 255, np.uint8)
        cv2.putText(band, caption, (4, 16), cv2.FONT_HERSHEY_SIMPLEX, 0.42, (0, 0, 0), 1, cv2.LINE_AA)
        tiles.append(np.vstack([band, image]))
    if not tiles:
        return
    height = max(t.shape[0] for t in tiles)
    blank = np.full((height, tile_width, 3), 255, np.uint8)
    tiles = [np.vstack([t, blank[: height - t.shape[0]]]) for t in tiles]
    tiles += [blank] * (-len(tiles) % per_row)
    rows = [np.hstack(tiles[i:i + per_row]) for i in range(0, len(tiles), per_row)]
    cv2.imwrite(path, np.vstack(rows), [cv2.IMWRITE_JPEG_QUALITY, 80])


def main(argv):
    sheet = None
    if len(argv) > 2 and argv[1] == "--sheet":
        sheet = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) < 4 or (len(argv) - 1) % 3 != 0:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    first_images = {}  # event type -> (caption, image file)
    rows = {}  # event type -> {"analytics": [...], "begin": n, "end": n, "images": n, "clips": {name: n}}

    def row(event_type):
        return rows.setdefault(event_type, {"analytics": [], "begin": 0, "end": 0, "images": 0, "clips": {}})

    for name, config_path, out_dir in zip(argv[1::3], argv[2::3], argv[3::3]):
        with open(config_path, encoding="utf-8") as f:
            config = json.load(f)
        for analytic in config.get("analytics", []):
            kind = analytic.get("kind", "")
            analytics = row(EVENT_TYPE.get(kind, kind))["analytics"]
            if str(analytic.get("id", "")) not in analytics:
                analytics.append(str(analytic.get("id", "")))
        with open(os.path.join(out_dir, "events.jsonl"), encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                event = json.loads(line)
                r = row(event.get("type", "?"))
                r["end" if event.get("state") == "end" else "begin"] += 1
                r["clips"][name] = r["clips"].get(name, 0) + 1
                if event.get("image"):
                    r["images"] += 1
                    first_images.setdefault(event.get("type", "?"), (
                        f"{event.get('type', '?')} {event.get('state', '')} - {name}",
                        os.path.join(out_dir, event["image"])))

    header = ("event type", "analytics", "begin", "end", "images", "raised by (events)")
    lines = [(t, ", ".join(r["analytics"]) or "-", r["begin"], r["end"], r["images"],
              ", ".join(f"{clip} ({n})" for clip, n in r["clips"].items()) or "-")
             for t, r in rows.items()]
    lines.sort(key=lambda l: (-(l[2] + l[3]), l[0]))
    totals = ("total", "", sum(l[2] for l in lines), sum(l[3] for l in lines), sum(l[4] for l in lines), "")
    widths = [max(len(str(l[i])) for l in [header, totals] + lines) for i in range(len(header))]

    def show(l):
        cells = [str(v).rjust(widths[i]) if 2 <= i <= 4 else str(v).ljust(widths[i]) for i, v in enumerate(l)]
        print(("  " + "  ".join(cells)).rstrip())

    show(header)
    for l in lines:
        show(l)
    show(totals)
    if sheet:
        contact_sheet(sheet, [first_images[t] for t in sorted(first_images)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
