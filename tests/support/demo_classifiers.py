"""The demo's classifier networks, cut out of the real COCO detector.

Used by make_test_models.py --demo SOURCE (see there for the command line).
SOURCE is the 80-class YOLOX-nano export of the assets folder
(yolox_nano_coco_416.onnx: input "images" [1, 3, 416, 416], BGR 0..255;
output [1, N, 85]). The detector is fully convolutional: run on a crop, its
best objectness x class score over all cells says how much the crop looks
like that class. Each network made here therefore keeps the detector's
backbone and heads with their weights unchanged, runs them at a small input
fitted to its crop, drops the box regression, and reduces the score maps of
the classes it needs to their largest value over the cells of all three
levels. A short calibration behind that turns the scores into the outputs
the library's callers read. Only operators that OpenCV 4.6 DNN reads are
added: Conv, Resize, Pad, Mul, Div, GlobalMaxPool, Max, Flatten.

The input the library hands over (Network::classifyImage): the crop resized
to the network input, divided by 255, in the channel order the caller picks.
The person and vehicle-or-background checks pass BGR crops with the red/blue
swap (RGB 0..1), the vehicle-type vote a gray crop turned into three equal
channels, so every network starts with a 1x1 convolution that turns RGB
0..1 into the BGR 0..255 the detector was trained on.

Networks and their outputs (s: the detector's best score of the class on
the crop, objectness x class probability, 0..1):

"person_2025_04_11" (input 64 x 64): the squashed 64 x 64 crop is resized
    inside the network to 80 x 144 (back towards a standing person's shape)
    and padded by 8 pixels of the detector's letterbox grey (114) on every
    side, so the detector runs at 96 x 160. Output "output" [1, 2] of
    probabilities: p1 = s^2 / (s^2 + s0^2), p0 = 1 - p1, with s = the COCO
    person score and s0 = the score at which p1 is 0.5 (the sterile-area
    analytic's threshold): PERSON_SCORE_AT_THRESHOLD.

"vehicle_background_2025_04_14" (input 128 x 128): the crop is shrunk
    inside the network to 96 x 96 and padded by 16 pixels of letterbox grey,
    so the detector runs at 128 x 128 and sees the vehicle whole, with room
    around it as in its training pictures (cut tight at its box, the first
    crop of the demo video's car leaving through the aisle is taken for a
    bus). Output "output" [1, 2]:
    p1 = s^2 / (s^2 + s0^2), s = the largest of the COCO car, bus, truck and
    motorcycle scores, s0 chosen so that p1 reaches 0.6 (the vehicle-stop
    analytic's threshold) at the score VEHICLE_SCORE_AT_THRESHOLD.

"vehicle_type_analytics_2025_04_11" (input 128 x 128, shrunk and padded as
    the vehicle-or-background network): output "output" [1, 23] of
    probabilities:
        p_k = (s_k + e) / (s_car + s_bus + s_truck + s_motorcycle + s_bicycle + 23 e)
    where s_k is the COCO score mapped onto vehicle class k (TYPE_CLASSES:
    car -> 0 "Car", truck -> 5 "Two axle truck", bus -> 8 "Large biaxial
    bus", motorcycle -> 15 "Motorbike moped", bicycle -> 16 "Bicycle"),
    0 for every other class, and e = TYPE_FLOOR. The values sum to 1, so the
    library takes them as they are: the largest is the vehicle class whose
    COCO score is largest, its share of the five scores is its confidence,
    and a crop on which the detector sees none of them spreads evenly over
    the 23 classes (the type vote then keeps its first, class 0).

The cargo network is no part of the detector (no COCO class is road cargo):
see make_test_models.py for the demo's stand-in.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# COCO class indices of the source detector.
COCO_PERSON, COCO_BICYCLE, COCO_CAR, COCO_MOTORCYCLE, COCO_BUS, COCO_TRUCK = 0, 1, 2, 3, 5, 7
COCO_CLASSES = 80
LETTERBOX_GREY = 114.0
STRIDE = 32  # the detector's input sides must be multiples of its largest stride

# Detector scores at which the calibrated class-1 probability reaches the
# threshold of the analytic that asks: measured on the demo video's crops
# (README, "The demo's classifiers"), set between the highest score of
# background crops and most scores of the detector's own boxes.
PERSON_SCORE_AT_THRESHOLD = (0.04, 0.5)   # (score, sterile-area threshold)
VEHICLE_SCORE_AT_THRESHOLD = (0.02, 0.6)  # (score, vehicle-stop threshold)

# Vehicle classes of the vehicle-type network fed by each COCO class, in the
# order of the score tensor.
TYPE_CLASSES = [(COCO_CAR, 0), (COCO_BUS, 8), (COCO_TRUCK, 5), (COCO_MOTORCYCLE, 15), (COCO_BICYCLE, 16)]
VEHICLE_CLASSES = 23
TYPE_FLOOR = 0.001


class SourceError(Exception):
    """The source network is not the YOLOX export these networks are cut from."""


class Surgery:
    """One network cut from a fresh copy of the source detector."""

    def __init__(self, source_path, name):
        self.model = onnx.load(source_path)
        self.graph = self.model.graph
        self.name = name
        self.count = 0
        self.obj, self.cls = self._level_outputs()
        # The box output goes: this network has an output of its own.
        del self.graph.node[-1]
        del self.graph.output[:]

    def _level_outputs(self):
        """Objectness [1, 1, h, w] and class [1, 80, h, w] maps of the three levels."""
        g = self.graph
        producer = {out: node for node in g.node for out in node.output}
        if len(g.input) != 1 or len(g.output) != 1 or not g.node or g.node[-1].op_type != "Transpose":
            raise SourceError("expected one input and a last Transpose to [1, N, 85]")
        final = producer.get(g.node[-1].input[0])
        if final is None or final.op_type != "Concat" or len(final.input) != 3:
            raise SourceError("expected the three detection levels concatenated before the Transpose")
        obj, cls = [], []
        for flat in final.input:
            reshape = producer.get(flat)
            level = producer.get(reshape.input[0]) if reshape is not None else None
            if reshape is None or reshape.op_type != "Reshape" or level is None or level.op_type != "Concat" \
                    or len(level.input) != 3:
                raise SourceError("expected each level as the Concat of box, objectness and classes")
            obj.append(level.input[1])
            cls.append(level.input[2])
        return obj, cls

    def name_of(self, op):
        self.count += 1
        return f"cls_{op.lower()}_{self.count}"

    def const(self, array, dtype=np.float32):
        name = self.name_of("const")
        self.graph.initializer.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, out=None, **attrs):
        out = out or self.name_of(op)
        self.graph.node.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def conv(self, x, weight, bias=None, out=None):
        weight = np.asarray(weight, np.float32)
        inputs = [x, self.const(weight)]
        if bias is not None:
            inputs.append(self.const(np.asarray(bias, np.float32)))
        return self.node("Conv", inputs, out=out, kernel_shape=list(weight.shape[2:]))

    def front(self, input_size, inner_size=None, pad=0):
        """The library's input (RGB 0..1 of input_size = (w, h)) turned into the
        detector's (BGR 0..255), resized to inner_size and padded by `pad`
        pixels of letterbox grey; returns the detector's input size."""
        g = self.graph
        old_input = g.input[0].name
        width, height = input_size
        del g.input[:]
        g.input.append(helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, height, width]))
        nodes = list(g.node)
        del g.node[:]

        weight = np.zeros((3, 3, 1, 1), np.float32)
        for o in range(3):
            weight[o, 2 - o] = 255.0  # RGB 0..1 -> BGR 0..255
        x = self.conv("input", weight)
        if inner_size is not None and tuple(inner_size) != (width, height):
            scales = [1.0, 1.0, inner_size[1] / height, inner_size[0] / width]
            x = self.node("Resize", [x, self.const([], np.float32), self.const(scales)], mode="linear",
                          coordinate_transformation_mode="half_pixel")
            width, height = inner_size
        if pad > 0:
            x = self.node("Pad", [x, self.const([0, 0, pad, pad, 0, 0, pad, pad], np.int64),
                                  self.const(LETTERBOX_GREY)], mode="constant")
            width, height = width + 2 * pad, height + 2 * pad
        if width % STRIDE or height % STRIDE:
            raise ValueError(f"{self.name}: the detector runs at {width} x {height}, not multiples of {STRIDE}")
        for node in nodes:
            node.input[:] = [x if i == old_input else i for i in node.input]
        g.node.extend(nodes)
        return width, height

    def best_scores(self, coco_ids):
        """[1, len(coco_ids), 1, 1]: per class the largest objectness x class
        probability over the cells of the three levels."""
        k = len(coco_ids)
        pick = np.zeros((k, COCO_CLASSES, 1, 1), np.float32)
        for i, c in enumerate(coco_ids):
            pick[i, c] = 1.0
        levels = []
        for obj, cls in zip(self.obj, self.cls):
            scores = self.node("Mul", [self.conv(cls, pick), self.conv(obj, np.ones((k, 1, 1, 1)))])
            levels.append(self.node("GlobalMaxPool", [scores]))
        return self.node("Max", levels)

    def max_channels(self, x, k):
        """[1, 1, 1, 1]: the largest of the k channels of x."""
        parts = []
        for i in range(k):
            pick = np.zeros((1, k, 1, 1), np.float32)
            pick[0, i] = 1.0
            parts.append(self.conv(x, pick))
        return self.node("Max", parts)

    def finish(self, output, classes, doc):
        """Makes `output` ([1, classes, 1, 1]) the network's only output
        "output" [1, classes] and drops everything the output does not need."""
        g = self.graph
        self.node("Flatten", [output], out="output", axis=1)
        g.output.append(helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, classes]))
        del g.value_info[:]
        needed, kept = {"output"}, []
        for node in reversed(list(g.node)):
            if any(o in needed for o in node.output):
                kept.append(node)
                needed.update(i for i in node.input if i)
        del g.node[:]
        g.node.extend(reversed(kept))
        inits = [i for i in g.initializer if i.name in needed]
        del g.initializer[:]
        g.initializer.extend(inits)
        self.model.doc_string = doc
        self.model.producer_name = "road-analytics demo"
        onnx.checker.check_model(self.model)
        return self.model


def calibrated_binary(surgery, score, score_at, probability_at):
    """[1, 2, 1, 1] = (1 - p1, p1), p1 = s^2 / (s^2 + s0^2), with s0 set so
    that p1 = probability_at where s = score_at."""
    s0_sq = score_at * score_at * (1.0 - probability_at) / probability_at
    sq = surgery.node("Mul", [score, score])
    num = surgery.conv(sq, [[[[0.0]]], [[[1.0]]]], [s0_sq, 0.0])
    den = surgery.conv(sq, [[[[1.0]]], [[[1.0]]]], [s0_sq, s0_sq])
    return surgery.node("Div", [num, den])


LICENSE_NOTE = ("Cut from YOLOX-nano (COCO, Megvii-BaseDetection/YOLOX, Apache-2.0) by road-analytics: "
                "weights unchanged; input conversion, resizing, score reduction and calibration added.")


def person_classifier(source, name):
    s = Surgery(source, name)
    size = s.front((64, 64), inner_size=(80, 144), pad=8)
    score = s.best_scores([COCO_PERSON])
    out = calibrated_binary(s, score, *PERSON_SCORE_AT_THRESHOLD)
    return s.finish(out, 2, f"{name}: COCO person score of the crop at {size[0]} x {size[1]}, calibrated. "
                    + LICENSE_NOTE)


# The vehicle networks' input (128 x 128) shrunk to 96 x 96 and padded by 16.
VEHICLE_FRONT = dict(input_size=(128, 128), inner_size=(96, 96), pad=16)


def vehicle_background_classifier(source, name):
    s = Surgery(source, name)
    size = s.front(**VEHICLE_FRONT)
    vehicles = [COCO_CAR, COCO_BUS, COCO_TRUCK, COCO_MOTORCYCLE]
    score = s.max_channels(s.best_scores(vehicles), len(vehicles))
    out = calibrated_binary(s, score, *VEHICLE_SCORE_AT_THRESHOLD)
    return s.finish(out, 2, f"{name}: best COCO car, bus, truck or motorcycle score of the crop at "
                    f"{size[0]} x {size[1]}, calibrated. " + LICENSE_NOTE)


def vehicle_type_classifier(source, name):
    s = Surgery(source, name)
    size = s.front(**VEHICLE_FRONT)
    scores = s.best_scores([c for c, _ in TYPE_CLASSES])
    k = len(TYPE_CLASSES)
    spread = np.zeros((VEHICLE_CLASSES, k, 1, 1), np.float32)
    for i, (_, vehicle_class) in enumerate(TYPE_CLASSES):
        spread[vehicle_class, i] = 1.0
    num = s.conv(scores, spread, np.full(VEHICLE_CLASSES, TYPE_FLOOR))
    den = s.conv(scores, np.ones((VEHICLE_CLASSES, k, 1, 1)), np.full(VEHICLE_CLASSES, VEHICLE_CLASSES * TYPE_FLOOR))
    out = s.node("Div", [num, den])
    return s.finish(out, VEHICLE_CLASSES, f"{name}: COCO car, bus, truck, motorcycle and bicycle scores of the crop "
                    f"at {size[0]} x {size[1]} as shares over the 23 vehicle classes. " + LICENSE_NOTE)
