"""The demo video as raw material: a background plate of the empty lot and
sprites of the road users cut from its frames against that plate.

The camera of the demo video drifts by a few pixels over the clip. Every
frame used here is first registered onto one reference frame (a Euclidean
motion found by ECC on the gray image, the moving objects masked out), so
that the plate is sharp and a sprite's pixels line up with it.
"""
import hashlib
import json
import os
import tempfile

import cv2
import numpy as np

# The frame the plate and every sprite are registered onto. The lot is empty
# from frame 100 to 290; the plate is the per-pixel median over those frames.
REFERENCE_FRAME = 200
PLATE_FRAMES = range(100, 291, 10)

# A pixel belongs to a sprite when it differs from the plate by more than
# this in some channel (after a small blur); the soft edge of the mask fades
# out over about SOFT_EDGE pixels.
CUT_THRESHOLD = 22
SOFT_EDGE = 1.5


def read_frames(video, numbers):
    """The frames of the given numbers, as BGR images."""
    wanted = set(numbers)
    capture = cv2.VideoCapture(video)
    frames = {}
    number = 0
    while wanted - set(frames):
        ok, frame = capture.read()
        if not ok:
            break
        if number in wanted:
            frames[number] = frame
        number += 1
    missing = sorted(wanted - set(frames))
    if missing:
        raise RuntimeError(f"{video}: frames {missing} cannot be decoded")
    return frames


def _gray(image):
    return cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32)


def register(image, reference, exclude=()):
    """The image warped onto the reference frame. exclude: rectangles
    (x, y, w, h) of moving objects that must not steer the registration."""
    mask = np.full(reference.shape[:2], 255, np.uint8)
    for x, y, w, h in exclude:
        mask[y:y + h, x:x + w] = 0
    scale = 0.5
    small = lambda m, interp=cv2.INTER_AREA: cv2.resize(m, None, fx=scale, fy=scale, interpolation=interp)
    warp = np.eye(2, 3, dtype=np.float32)
    criteria = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 100, 1e-5)
    _, warp = cv2.findTransformECC(small(_gray(reference)), small(_gray(image)), warp, cv2.MOTION_EUCLIDEAN,
                                   criteria, small(mask, cv2.INTER_NEAREST), 5)
    warp[:, 2] /= scale
    size = (reference.shape[1], reference.shape[0])
    return cv2.warpAffine(image, warp, size, flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_REPLICATE)


def make_plate(frames):
    reference = frames[REFERENCE_FRAME]
    stack = np.stack([register(frames[n], reference) for n in PLATE_FRAMES])
    return np.median(stack, axis=0).astype(np.uint8)


def cut_sprite(image, plate, region, close_radius=2):
    """The object inside region (x, y, w, h) of a registered frame: its BGR
    pixels and a soft alpha (float 0..1), cropped to the object, and the
    position of the crop in the frame. close_radius bridges gaps in the
    object's outline (parts as grey as the asphalt) before its holes are
    filled."""
    x, y, w, h = region
    diff = np.abs(cv2.GaussianBlur(image, (3, 3), 0).astype(np.int16) -
                  cv2.GaussianBlur(plate, (3, 3), 0).astype(np.int16)).max(axis=2)
    hard = np.zeros(diff.shape, np.uint8)
    hard[y:y + h, x:x + w] = (diff[y:y + h, x:x + w] > CUT_THRESHOLD).astype(np.uint8) * 255
    size = 2 * close_radius + 1
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (size, size))
    hard = cv2.morphologyEx(hard, cv2.MORPH_CLOSE, kernel)
    hard = cv2.morphologyEx(hard, cv2.MORPH_OPEN, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3)))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(hard)
    if count < 2:
        raise RuntimeError(f"no object found in region {region}")
    largest = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    # The object with its holes filled (a windscreen as dark as the asphalt
    # is still part of the car).
    contours, _ = cv2.findContours((labels == largest).astype(np.uint8), cv2.RETR_EXTERNAL,
                                   cv2.CHAIN_APPROX_NONE)
    solid = np.zeros(diff.shape, np.uint8)
    cv2.drawContours(solid, contours, -1, 255, cv2.FILLED)
    alpha = cv2.GaussianBlur(solid.astype(np.float32) / 255.0, (0, 0), SOFT_EDGE)
    alpha[alpha < 0.02] = 0
    ys, xs = np.nonzero(alpha)
    x0, x1, y0, y1 = xs.min(), xs.max() + 1, ys.min(), ys.max() + 1
    return image[y0:y1, x0:x1].copy(), alpha[y0:y1, x0:x1].copy(), (int(x0), int(y0))


def _cache_key(video, catalogue):
    digest = hashlib.sha256()
    stat = os.stat(video)
    digest.update(f"{os.path.abspath(video)}:{stat.st_size}:{stat.st_mtime_ns}".encode())
    digest.update(json.dumps(catalogue, sort_keys=True).encode())
    with open(__file__, "rb") as source:
        digest.update(source.read())
    return digest.hexdigest()


def load(video, catalogue, cache_dir):
    """The plate and the footage sprites of the catalogue (sprites.json), cut
    once and kept in cache_dir. Returns (plate, {name: [pose, ...]}), each
    pose a dict with "bgr", "alpha", "origin" (the crop's top left corner in
    the plate's pixels) and "foot" (the bottom centre of the object in the
    plate's pixels, where it stands on the ground)."""
    key = _cache_key(video, catalogue)
    path = os.path.join(cache_dir, "footage.npz")
    if os.path.exists(path):
        with np.load(path, allow_pickle=False) as stored:
            if str(stored["key"]) == key:
                return _unpack(stored)
    footage = [s for s in catalogue.values() if s["kind"] == "footage"]
    numbers = set(PLATE_FRAMES) | {REFERENCE_FRAME}
    for sprite in footage:
        numbers |= set(sprite["frames"])
    frames = read_frames(video, numbers)
    plate = make_plate(frames)
    arrays = {"key": np.array(key), "plate": plate}
    for sprite in footage:
        name = sprite["name"]
        exclude = [tuple(r) for r in sprite.get("exclude", [])] + [tuple(sprite["region"])]
        for i, number in enumerate(sprite["frames"]):
            registered = register(frames[number], frames[REFERENCE_FRAME], exclude)
            bgr, alpha, (x0, y0) = cut_sprite(registered, plate, sprite["region"],
                                                 sprite.get("closeRadius", 2))
            foot = np.array([x0 + bgr.shape[1] / 2.0, y0 + _foot_row(alpha)], np.float64)
            arrays[f"{name}/{i}/bgr"] = bgr
            arrays[f"{name}/{i}/alpha"] = alpha
            arrays[f"{name}/{i}/foot"] = foot
            arrays[f"{name}/{i}/origin"] = np.array([x0, y0], np.float64)
    os.makedirs(cache_dir, exist_ok=True)
    store(path, arrays)
    with np.load(path, allow_pickle=False) as stored:
        return _unpack(stored)


def store(path, arrays):
    """Writes the arrays to the .npz file `path` through a temporary file that
    this call creates afresh beside it (never one that was there), put in its
    place once complete. Processes making clips at once each write their own;
    one that is stopped on the way (an exception, an interrupt, a TERM that
    scenarios.py turns into an exit) removes the file it made, and leaves
    `path` as it was."""
    folder, name = os.path.split(path)
    handle, temp = tempfile.mkstemp(prefix=name + ".", suffix=".tmp.npz", dir=folder or ".")
    try:
        with os.fdopen(handle, "wb") as file:
            np.savez_compressed(file, **arrays)
        os.replace(temp, path)
    except BaseException:
        if os.path.lexists(temp):
            os.remove(temp)
        raise


def _foot_row(alpha):
    """The lowest row of the object itself (alpha above one half)."""
    rows = np.nonzero((alpha > 0.5).any(axis=1))[0]
    return float(rows.max() + 1)


def _unpack(stored):
    sprites = {}
    for name in stored.files:
        parts = name.split("/")
        if len(parts) != 3:
            continue
        poses = sprites.setdefault(parts[0], {})
        poses.setdefault(int(parts[1]), {})[parts[2]] = stored[name]
    return stored["plate"], {name: [poses[i] for i in sorted(poses)] for name, poses in sprites.items()}
