"""Scripted objects on the ground of the demo camera: where they are at a
time, how fast they go, and how they look in the picture.

Ground positions are metres in the demo calibration's ground frame (x along
the long parking line to the right, y towards the camera). The image-to-ground
homography is the one the library builds from the calibration's four point
pairs (cv::getPerspectiveTransform); a sprite placed at a ground point is
scaled by the ratio of the calibration's pixels per metre there and where it
was cut.
"""
import math

import cv2
import numpy as np


class Ground:
    def __init__(self, calibration):
        image = np.float32(calibration["imagePoints"])
        ground = np.float32(calibration["groundPoints"])
        self.to_ground = cv2.getPerspectiveTransform(image, ground)
        self.to_image = np.linalg.inv(self.to_ground)

    @staticmethod
    def _map(matrix, points):
        points = np.asarray(points, np.float64).reshape(-1, 1, 2)
        return cv2.perspectiveTransform(points, matrix).reshape(-1, 2)

    def ground_of(self, pixel):
        return self._map(self.to_ground, [pixel])[0]

    def pixel_of(self, ground):
        return self._map(self.to_image, [ground])[0]

    def pixels_of(self, grounds):
        return self._map(self.to_image, grounds)

    def pixels_per_metre(self, ground):
        """Image length of one metre of ground at a ground point (the square
        root of the area that one square metre covers in the picture)."""
        g = np.asarray(ground, np.float64)
        step = 0.05
        p0, px, py = self._map(self.to_image, [g, g + (step, 0.0), g + (0.0, step)])
        ax, ay = px - p0, py - p0
        return math.sqrt(abs(ax[0] * ay[1] - ax[1] * ay[0])) / step


class Path:
    """A route on the ground: a start point and legs driven one after the
    other. Legs: {"to": [x, y], "kmh": v} drives straight there at v km/h;
    "kmh": [v0, v1] changes the speed evenly from v0 to v1 on the way;
    {"wait": s} stands for s seconds. The object appears at "from" seconds
    (default 0) and, once its legs are done, stays at the last point."""

    def __init__(self, spec):
        self.start_time = float(spec.get("from", 0.0))
        point = np.asarray(spec["at"], np.float64)
        self.legs = []  # (start time, duration, start point, unit direction, v0 m/s, acceleration m/s2)
        t = self.start_time
        for leg in spec.get("legs", []):
            if "wait" in leg:
                duration = float(leg["wait"])
                self.legs.append((t, duration, point, np.zeros(2), 0.0, 0.0))
            else:
                target = np.asarray(leg["to"], np.float64)
                kmh = leg["kmh"] if isinstance(leg["kmh"], list) else [leg["kmh"], leg["kmh"]]
                v0, v1 = kmh[0] / 3.6, kmh[1] / 3.6
                distance = float(np.linalg.norm(target - point))
                if distance == 0.0 or v0 + v1 <= 0.0:
                    raise ValueError(f"leg {leg}: nowhere to go or no speed to get there")
                duration = 2.0 * distance / (v0 + v1)
                direction = (target - point) / distance
                self.legs.append((t, duration, point, direction, v0, (v1 - v0) / duration))
                point = target
            t += duration
        self.end_time = t
        self.end_point = point

    def at(self, t):
        """(ground position, ground speed in km/h) at time t (seconds), or
        None before the object appears."""
        if t < self.start_time:
            return None
        for start, duration, point, direction, v0, acceleration in self.legs:
            if t < start + duration:
                tau = t - start
                travelled = v0 * tau + 0.5 * acceleration * tau * tau
                return point + direction * travelled, (v0 + acceleration * tau) * 3.6
        return self.end_point, 0.0


def _box_layer(sprite, ground, g, shape, rng):
    """A cuboid standing on its footprint centred at ground point g: BGR and
    alpha layers of the frame's size. The sides facing the camera (towards
    larger ground y) are drawn, shaded, with a faint texture."""
    across, along, height = sprite["sizeM"]
    colour = np.asarray(sprite["bgr"], np.float32)
    corners = np.array([[-across / 2, -along / 2], [across / 2, -along / 2], [across / 2, along / 2],
                        [-across / 2, along / 2]]) + g
    floor = ground.pixels_of(corners)
    top = floor + np.array([0.0, -height * ground.pixels_per_metre(g)])
    h, w = shape
    # Drawn 4 times larger and reduced (smooth edges), on the box's part of
    # the frame only.
    scale = 4
    x0, y0 = np.floor(np.vstack([floor, top]).min(axis=0)).astype(int) - 1
    x1, y1 = np.ceil(np.vstack([floor, top]).max(axis=0)).astype(int) + 1
    part_bgr = np.zeros(((y1 - y0) * scale, (x1 - x0) * scale, 3), np.float32)
    part_alpha = np.zeros(part_bgr.shape[:2], np.float32)

    def face(points, shade):
        pts = np.round((np.asarray(points) - (x0, y0)) * scale).astype(np.int32)
        cv2.fillConvexPoly(part_bgr, pts, (colour * shade).tolist())
        cv2.fillConvexPoly(part_alpha, pts, 1.0)

    # Far to near: the side faces, the front face, the lid.
    face([floor[0], floor[3], top[3], top[0]], 0.72)
    face([floor[1], floor[2], top[2], top[1]], 0.72)
    face([floor[3], floor[2], top[2], top[3]], 0.82)
    face(top, 1.0)
    part_bgr = cv2.resize(part_bgr, (x1 - x0, y1 - y0), interpolation=cv2.INTER_AREA)
    part_alpha = cv2.resize(part_alpha, (x1 - x0, y1 - y0), interpolation=cv2.INTER_AREA)
    inside = part_alpha > 0
    texture = rng.normal(0.0, 4.0, part_alpha.shape + (1,)).astype(np.float32)
    part_bgr[inside] = part_bgr[inside] / part_alpha[inside][:, None] + texture[inside]
    # Into frame-sized layers (the part may reach over the frame's edges).
    bgr = np.zeros((h, w, 3), np.float32)
    alpha = np.zeros((h, w), np.float32)
    fx0, fy0, fx1, fy1 = max(x0, 0), max(y0, 0), min(x1, w), min(y1, h)
    if fx0 < fx1 and fy0 < fy1:
        bgr[fy0:fy1, fx0:fx1] = part_bgr[fy0 - y0:fy1 - y0, fx0 - x0:fx1 - x0]
        alpha[fy0:fy1, fx0:fx1] = part_alpha[fy0 - y0:fy1 - y0, fx0 - x0:fx1 - x0]
    return bgr, alpha


def _footage_layer(pose, ground, g, source_g, shape):
    """A footage sprite moved to ground point g: its foot on g's pixel, its
    size scaled by the calibration's scale there against where it was cut."""
    scale = ground.pixels_per_metre(g) / ground.pixels_per_metre(source_g)
    target = ground.pixel_of(g)
    foot_in_crop = pose["foot"] - pose["origin"]
    matrix = np.array([[scale, 0.0, target[0] - scale * foot_in_crop[0]],
                       [0.0, scale, target[1] - scale * foot_in_crop[1]]])
    h, w = shape
    bgr = cv2.warpAffine(pose["bgr"].astype(np.float32), matrix, (w, h), flags=cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_CONSTANT)
    alpha = cv2.warpAffine(pose["alpha"], matrix, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    return bgr, alpha


def _mirrored(pose):
    """A footage pose seen in a mirror: facing the other way, its foot at
    the mirrored place of its crop (the source ground point is kept)."""
    width = pose["alpha"].shape[1]
    foot_in_crop = pose["foot"] - pose["origin"]
    return dict(pose, bgr=pose["bgr"][:, ::-1].copy(), alpha=pose["alpha"][:, ::-1].copy(),
                foot=pose["origin"] + np.array([width - foot_in_crop[0], foot_in_crop[1]]))


class ScriptedObject:
    """One object of a scenario: its sprite, its path and, for footage
    sprites, the pose shown (poses cycle with the distance travelled)."""

    def __init__(self, spec, catalogue, poses, ground):
        self.id = spec["id"]
        self.sprite = catalogue[spec["sprite"]]
        self.poses = poses.get(spec["sprite"], [])
        self.path = Path(spec)
        self.until = float(spec.get("until", math.inf))
        self.ground = ground
        if self.sprite["kind"] == "footage":
            self.source_ground = [ground.ground_of(p["foot"]) for p in self.poses]
            if spec.get("mirror", False):
                self.poses = [_mirrored(p) for p in self.poses]

    def state(self, t):
        """(ground position, speed km/h) at t, or None while not in the scene."""
        if t >= self.until:
            return None
        return self.path.at(t)

    def layer(self, g, shape, rng, travelled):
        if self.sprite["kind"] == "box":
            return _box_layer(self.sprite, self.ground, g, shape, rng)
        step = float(self.sprite.get("poseStepM", 1.0))
        i = int(travelled / step) % len(self.poses)
        return _footage_layer(self.poses[i], self.ground, g, self.source_ground[i], shape)
