#!/usr/bin/python3
"""Scenario clips: short videos composed from the demo video in which
situations its footage lacks happen on its real pixels (a car that stops in
the aisle, a crate left on the lot, ...), with the truth of what was scripted.

usage:
  scenarios.py list
      the names of the scenarios (clips/<name>.json), one a line
  scenarios.py generate --video VIDEO --out DIR [--demo-config CONFIG] [--sprites-only] [NAME ...]
      writes DIR/<name>/clip.mp4, truth.jsonl and config.json for the named
      scenarios (all without names); the plate and sprites cut from VIDEO are
      kept in DIR/footage-cache (--sprites-only: only those)
  scenarios.py speed-error CLIP_DIR HOST_OUT [CLIP_DIR HOST_OUT ...]
      compares the ground speeds an-host measured (HOST_OUT/tracks.jsonl) with
      the scripted ones (CLIP_DIR/truth.jsonl) and prints the figures as JSON

A scenario (clips/<name>.json) holds its script and how its clip is run:
  "seconds"    length of the clip (at the demo video's 12 frames per second)
  "seed"       seed of the sensor noise and textures: the same clip every time
  "noise"      standard deviation of the sensor noise, grey levels
  "objects"    [{"id", "sprite" (a name of sprites.json), "mirror": true (a
               footage sprite facing the other way), "at": [x, y] (ground
               metres, where it stands at first), "from": s (when it appears),
               "until": s (when it is gone), "legs": [...]}]; legs:
               {"to": [x, y], "kmh": v or [v0, v1]} and {"wait": s}
  "analytics"  an-host analytics (tools/an-host README), run with the demo's
               calibration and queue sizes
  "expect"     [{"analytic": id, "begin": [first, last] frame, "end": [first,
               last] frame (absent: no end), "object": the object id whose
               box the begin event's box must overlap (IoU above 0.3),
               "zone": a lane id the begin event must name}]: the events the
               clip must raise, in order; no other event of those analytics
               may come. "_why" says why the windows are where they are.
The truth file has one line per frame: {"frameNum", "timestampMs", "objects":
[{"id", "class", "box": [x, y, w, h] pixels, "ground": [x, y] metres,
"speedKmh"}]} for every object that can be seen on that frame.
"""
import argparse
import glob
import json
import math
import os
import signal
import sys

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import footage  # noqa: E402
import scene  # noqa: E402

FPS = 12.0
FRAME_SIZE = (768, 432)  # the demo video's, and so every clip's
CLIPS = os.path.join(HERE, "clips")
SPRITES = os.path.join(HERE, "sprites.json")
DEMO_CONFIG = os.path.join(HERE, "..", "an-host", "demo-config.json")


def scenario_names():
    return sorted(os.path.splitext(os.path.basename(p))[0] for p in glob.glob(os.path.join(CLIPS, "*.json")))


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json_lines(path, lines):
    temp = path + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        for line in lines:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
    os.replace(temp, path)


def host_config(name, description, demo):
    """The an-host configuration of a clip: the demo camera's calibration and
    queue sizes with the scenario's analytics."""
    return {
        "_about": description.get("_about", ""),
        "streamId": name,
        "queueCapacity": demo["queueCapacity"],
        "detectorQueueCapacity": demo["detectorQueueCapacity"],
        "calibration": demo["calibration"],
        "analytics": description["analytics"],
    }


def visible_box(alpha):
    """Box [x, y, w, h] of the object's opaque part on the frame, or None."""
    ys, xs = np.nonzero(alpha > 0.5)
    if xs.size == 0:
        return None
    return [int(xs.min()), int(ys.min()), int(xs.max() - xs.min() + 1), int(ys.max() - ys.min() + 1)]


def render(description, plate, catalogue, poses, ground):
    """Yields (frame image, truth line) for every frame of the clip."""
    rng = np.random.default_rng(int(description["seed"]))
    objects = [scene.ScriptedObject(spec, catalogue, poses, ground) for spec in description["objects"]]
    frames = int(round(float(description["seconds"]) * FPS))
    noise = float(description.get("noise", 0.0))
    shape = plate.shape[:2]
    backdrop = plate.astype(np.float32)
    still = {}  # object id -> (ground point, layer): an object that does not move is drawn once
    travelled = {o.id: 0.0 for o in objects}
    for number in range(frames):
        t = number / FPS
        placed = []
        for o in objects:
            state = o.state(t)
            if state is None:
                continue
            g, kmh = state
            travelled[o.id] += kmh / 3.6 / FPS
            key = tuple(np.round(g, 6))
            cached = still.get(o.id)
            if cached is None or cached[0] != key:
                cached = (key, o.layer(g, shape, rng, travelled[o.id]))
                still[o.id] = cached
            placed.append((ground.pixel_of(g)[1], o, g, kmh, cached[1]))
        image = backdrop.copy()
        truth = []
        for _, o, g, kmh, (bgr, alpha) in sorted(placed, key=lambda p: p[0]):  # far ones first
            # Blended only where the layer has any opacity: elsewhere the
            # frame stays as it is.
            x, y, w, h = cv2.boundingRect((alpha > 0).view(np.uint8))
            if w > 0 and h > 0:
                part = (slice(y, y + h), slice(x, x + w))
                a = alpha[part][:, :, None]
                image[part] = image[part] * (1.0 - a) + bgr[part] * a
            box = visible_box(alpha)
            if box is not None:
                truth.append({"id": o.id, "class": o.sprite.get("class", "none"), "box": box,
                              "ground": [round(float(g[0]), 4), round(float(g[1]), 4)],
                              "speedKmh": round(float(kmh), 3)})
        if noise > 0:
            image += rng.standard_normal(image.shape, dtype=np.float32) * noise
        np.round(image, out=image)
        np.clip(image, 0, 255, out=image)
        yield (image.astype(np.uint8),
               {"frameNum": number, "timestampMs": int(round(number * 1000 / FPS)), "objects": truth})


def generate(args):
    names = args.names or scenario_names()
    unknown = [n for n in names if n not in scenario_names()]
    if unknown:
        sys.exit(f"scenarios: no scenario named {', '.join(unknown)} in {CLIPS}")
    demo = load_json(args.demo_config)
    catalogue = {s["name"]: s for s in load_json(SPRITES)["sprites"]}
    plate, poses = footage.load(args.video, catalogue, os.path.join(args.out, "footage-cache"))
    if args.sprites_only:
        return
    ground = scene.Ground(demo["calibration"])
    for name in names:
        description = load_json(os.path.join(CLIPS, name + ".json"))
        folder = os.path.join(args.out, name)
        os.makedirs(folder, exist_ok=True)
        clip = os.path.join(folder, "clip.mp4")
        temp = os.path.join(folder, "clip.tmp.mp4")
        writer = cv2.VideoWriter(temp, cv2.VideoWriter_fourcc(*"mp4v"), FPS, (plate.shape[1], plate.shape[0]))
        if not writer.isOpened():
            sys.exit(f"scenarios: cannot write {temp}")
        truth = []
        for image, line in render(description, plate, catalogue, poses, ground):
            writer.write(image)
            truth.append(line)
        writer.release()
        os.replace(temp, clip)
        write_json_lines(os.path.join(folder, "truth.jsonl"), truth)
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(host_config(name, description, demo), f, indent=1)
        print(f"scenarios: {name}: {len(truth)} frames in {clip}")


def iou(a, b):
    x0, y0 = max(a[0], b[0]), max(a[1], b[1])
    x1, y1 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    inter = max(0.0, x1 - x0) * max(0.0, y1 - y0)
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def speed_samples(truth_lines, track_lines, settle_frames=int(FPS), margin=4):
    """(measured, scripted) speed pairs: on every frame, each scripted object
    that has moved at one steady speed over the last settle_frames frames
    and lies wholly inside the picture, against the track whose box overlaps
    its box best (IoU above 0.3) when that track has a measured speed."""
    tracks = {line["frameNum"]: line["tracks"] for line in track_lines}
    history = {}
    pairs = []
    for line in truth_lines:
        for o in line["objects"]:
            speeds = history.setdefault(o["id"], [])
            speeds.append(o["speedKmh"])
            recent = speeds[-settle_frames:]
            if len(recent) < settle_frames or min(recent) <= 0 or max(recent) - min(recent) > 0.01:
                continue
            x, y, w, h = o["box"]
            if x < margin or y < margin or x + w > FRAME_SIZE[0] - margin or y + h > FRAME_SIZE[1] - margin:
                continue
            best = max(tracks.get(line["frameNum"], []), key=lambda t: iou(t["box"], o["box"]), default=None)
            if best is None or iou(best["box"], o["box"]) <= 0.3 or best["speedKmh"] < 0:
                continue
            pairs.append((best["speedKmh"], o["speedKmh"]))
    return pairs


def speed_error(args):
    if len(args.dirs) % 2 != 0 or not args.dirs:
        sys.exit("scenarios: speed-error takes pairs of CLIP_DIR HOST_OUT")
    pairs = []
    for clip_dir, out_dir in zip(args.dirs[::2], args.dirs[1::2]):
        truth = [json.loads(l) for l in open(os.path.join(clip_dir, "truth.jsonl"), encoding="utf-8")]
        tracks = [json.loads(l) for l in open(os.path.join(out_dir, "tracks.jsonl"), encoding="utf-8")]
        pairs += speed_samples(truth, tracks)
    if not pairs:
        print(json.dumps({"samples": 0}))
        return
    def figures(pairs):
        measured = np.array([p[0] for p in pairs])
        scripted = np.array([p[1] for p in pairs])
        error = measured - scripted
        return {
            "samples": len(pairs),
            "meanErrorKmh": round(float(error.mean()), 2),
            "meanAbsErrorKmh": round(float(np.abs(error).mean()), 2),
            "rmsErrorKmh": round(float(math.sqrt((error ** 2).mean())), 2),
            "meanAbsErrorPercent": round(float((np.abs(error) / scripted).mean() * 100.0), 1),
        }

    result = figures(pairs)
    result["byScriptedKmh"] = {f"{speed:g}": figures([p for p in pairs if p[1] == speed])
                               for speed in sorted(set(p[1] for p in pairs))}
    print(json.dumps(result))


def exit_on_termination():
    """A TERM or HUP (the demo stopping its clips, a closed terminal) ends the
    program as an interrupt does, through its clean-up: the half-written
    files it made go (footage.store)."""
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, frame: sys.exit(128 + received))


def main(argv):
    exit_on_termination()
    parser = argparse.ArgumentParser(description="Scenario clips made from the demo video.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("list")
    g = commands.add_parser("generate")
    g.add_argument("--video", required=True)
    g.add_argument("--out", required=True)
    g.add_argument("--demo-config", default=DEMO_CONFIG)
    g.add_argument("--sprites-only", action="store_true", help="only cut the plate and sprites into the cache")
    g.add_argument("names", nargs="*")
    s = commands.add_parser("speed-error")
    s.add_argument("dirs", nargs="+")
    args = parser.parse_args(argv[1:])
    if args.command == "list":
        print("\n".join(scenario_names()))
    elif args.command == "generate":
        generate(args)
    else:
        speed_error(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
