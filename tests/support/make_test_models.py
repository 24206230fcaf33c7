#!/usr/bin/python3
"""Tiny ONNX stand-ins for the five networks of the library, for the tests.

Usage: make_test_models.py OUTPUT_FOLDER
       make_test_models.py OUTPUT_FOLDER --demo DETECTOR_SOURCE

Writes OUTPUT_FOLDER/<model name>.onnx (plain ONNX, opset 11): the five test
networks described below, or with --demo the four classifier networks of the
demo and of the real-video tests: three cut out of the real COCO detector
DETECTOR_SOURCE (the assets' yolox_nano_coco_416.onnx; demo_classifiers.py
says how and what they answer) and the demo's cargo stand-in (below). The C++
test helper (tests/support/test_models.h) encrypts them into a networks folder
as onnx/<model name>.onnx.enc and, in a build with OpenVINO, converted to the
pair openvino/<model name>.xml.enc and .bin.enc. Every test model holds its
own documentation (the text below, per model) and is padded through its doc
string so that the encrypted file is larger than the 10240 bytes the loader
asks of a model file.

Only operators that OpenCV 4.6 DNN reads are used: Conv, GlobalAveragePool,
ReduceSum, Mul, Div, Relu, Sqrt, Sigmoid, Softmax, Concat, Flatten, Reshape,
Sub, Min, GlobalMaxPool. One more model, "dynamic_quantized", is a valid ONNX
model that OpenCV's DNN module cannot load: it quantises its input at run
time (DynamicQuantizeLinear, as a dynamically quantised int8 network does),
for the tests of what the library says about such a model; and "two_outputs"
has two outputs, for the tests of the backends' output lists.

How the outputs are steered (the values of the blob the network receives:
8-bit crops divided by 255, channel order as handed over, so with the
red/blue swap of the caller channel 0 is red, without it channel 0 is blue):

Binary classifiers "person_2025_04_11" (64 x 64), "cargo_2024_07_29"
(80 x 80), "vehicle_background_2025_04_14" (128 x 128):
    output "output" [1, 2] of probabilities (Softmax inside, they sum to 1):
        p1 = sigmoid(20 * (g - 0.5)), p0 = 1 - p1
    with g the mean of channel 1 (green; the same with and without the swap).
    The scores before the Softmax, (0, 20 * (g - 0.5)), are the node
    "logits" [1, 2, 1, 1] (OpenCV 4.6 calls its layer "onnx_node!logits"),
    for tests of named outputs.
    A green crop (g = 1) answers class 1 with p1 = 0.99995, a crop without
    green answers class 0; g = 0.5 gives exactly 0.5.

The demo's cargo stand-in (--demo) "cargo_2024_07_29" (80 x 80): no COCO
class is road cargo, so the demo's cargo classifier answers whether
something new has come to the place and stayed. The lost-cargo analytic
hands it, without the red/blue swap, three gray crops of the same place
merged into one image: channel 0 from before the object came, channel 1
from when the candidate was made, channel 2 from when it was confirmed.
With s1 and s2 the standard deviations over the pixels of channel 1 less
channel 0 and of channel 2 less channel 0 (values 0..1, after the resize to
80 x 80; a change of the whole crop's brightness, as when the camera's
exposure changes, leaves them at 0):
    output "output" [1, 2] of probabilities (Softmax inside):
        p1 = sigmoid(CARGO_GAIN * (min(s1, s2) - CARGO_CHANGE)), p0 = 1 - p1
    with CARGO_GAIN 100 and CARGO_CHANGE 0.05: p1 is 0.5 where the smaller
    of the two standard deviations is 0.05 (12.75 gray levels), 0.88 at
    0.07, below 0.01 for three equal crops.
    An object of uniform gray level covering the share a of a crop and
    differing by c (0..1) from what was there before gives a standard
    deviation of c * sqrt(a * (1 - a)).

Vehicle-type classifier "vehicle_type_analytics_2025_04_11" (128 x 128):
    output "output" [1, 23] of raw scores (no Softmax: the caller normalises them):
        score_k = 2000 * (2 * t_k * c - t_k^2), t_k = k / 22
    with c the mean of channel 0 (red when the caller swaps red and blue,
    as the vehicle type vote does; blue otherwise). The largest score is the
    class k whose t_k is nearest to c, so a crop of uniform level
    round(k * 255 / 22) in that channel is vehicle class k (probability
    about 0.97 after the softmax).

Detector "yolov8n_2025_05_26" (input "images" [1, 3, 448, 768], RGB 0..1 as
cv::dnn::blobFromImage makes it from the RGB image; output "output0"
[1, 9, 16]): made for synthetic frames with ONE bright rectangle on a black
background.
    Box from image moments of the intensity I = (R + G + B) / 3, with pixel
    centres at x + 0.5, y + 0.5:
        cx = sum(x I) / sum(I), cy likewise,
        w = sqrt(12 var_x + 1), h = sqrt(12 var_y + 1)
    (the + 1 makes the width exact for a uniform rectangle of whole pixels:
    the variance of n pixel centres is (n^2 - 1) / 12), in network-input
    pixels (768 x 448).
    Scores from the colour of the image: f = mean colour / (sum of the means),
    the fractions of red, green and blue (f = 0 for a black image). For each
    class c with target fractions t_c:
        score_c = 0.9 * sigmoid(60 * (0.1 - |f - t_c|^2))
    which is 0.898 at the target colour and below 0.02 far from it:
        index 0 Person     green   (0, 1, 0)
        index 1 Car        red     (1, 0, 0)
        index 2 Motorcycle blue    (0, 0, 1)
        index 3 Bicycle    yellow  (0.5, 0.5, 0)
        index 4 Animal     magenta (0.5, 0, 0.5)
    A white or grey rectangle matches none of them (all scores below 0.02).
    Candidate 0 carries this box and these scores; candidates 1 to 15 carry
    the same box with every score 0.

Variants, each for one owner's place, for the tests of what the library
takes and refuses when it opens a network (the name says whose place):
    detector_swapped        the detector made for [1, 3, 768, 448]: height
                            and width swapped
    detector_channels_last, person_channels_last
                            the network behind a Transpose: input [1, H, W, 3]
    detector_transposed     output [1, 16, 9], the transposed layout
                            [1, candidates, 4 + classes] of other exports
    detector_nan, vehicle_type_nan
                            the first weight of the first convolution NaN
    vehicle_type_huge       the vehicle-type classifier declaring an input of
                            [1, 3, 12000, 12000] (a tiny file all the same)
    detector_open_batch, person_open_batch
                            the batch left open ("batch"), as exports with a
                            batch axis do
    vehicle_type_open_size  height and width left open
    detector_u8, vehicle_type_u8
                            the input declared as 8-bit values (uint8),
                            turned into floats and divided by 255 inside, as
                            exports that take the image's bytes do
    vehicle_type_i64_output the output given as 64-bit integers
    detector_aux            a second output after its own: "aux", the
                            detector's output times 0
    detector_overflow, vehicle_type_overflow, person_overflow,
    vehicle_background_overflow, cargo_overflow
                            the network overflows on any image that is not
                            black: the input times 1e30, squared, less itself
                            (infinite less infinite, NaN) is added to the
                            input, so every output is NaN on such an image and
                            as usual on a blank one
    detector_stretch        the input divided by each channel's maximum (a
                            per-image contrast stretch) before the detector:
                            NaN on a blank input (0 / 0), the detector's own
                            answers on an image whose every channel reaches
                            its full value somewhere
    detector_aux_nan, detector_aux_i64
                            a second output "aux" after its own: its output
                            times NaN, or its output as 64-bit integers
    detector_logits, detector_scaled, detector_negative
                            class scores that are no probabilities: the
                            Sigmoid left out (0.9 times the logits: 5.4 at the
                            target colour, far below 0 elsewhere), 100 times
                            the usual scores (up to 89.8), or their negatives
"""
import copy
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
PADDING_BYTES = 12 * 1024
CANDIDATES = 16
DET_W, DET_H = 768, 448

BINARY_CLASSIFIERS = {
    "person_2025_04_11": 64,
    "cargo_2024_07_29": 80,
    "vehicle_background_2025_04_14": 128,
}
PERSON = "person_2025_04_11"
CARGO = "cargo_2024_07_29"
VEHICLE_BACKGROUND = "vehicle_background_2025_04_14"
CARGO_GAIN = 100.0
CARGO_CHANGE = 0.05
VEHICLE_TYPE = ("vehicle_type_analytics_2025_04_11", 128)
VEHICLE_CLASSES = 23
DETECTOR = "yolov8n_2025_05_26"
TWO_OUTPUTS = "two_outputs"
HUGE_SIDE = 12000
DYNAMIC_QUANTIZED = "dynamic_quantized"

# Detector class targets (fractions of red, green, blue), in output order.
DETECTOR_TARGETS = [
    ("Person", (0.0, 1.0, 0.0)),
    ("Car", (1.0, 0.0, 0.0)),
    ("Motorcycle", (0.0, 0.0, 1.0)),
    ("Bicycle", (0.5, 0.5, 0.0)),
    ("Animal", (0.5, 0.0, 0.5)),
]
SCORE_GAIN = 60.0
SCORE_MARGIN = 0.1
SCORE_TOP = 0.9


class Graph:
    """Collects nodes and constant initialisers of one model."""

    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def const(self, name, array, dtype=np.float32):
        self.inits.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, out=None, **attrs):
        """Appends one node; it and its output are named `out` or a fresh name."""
        self.count += 1
        name = out or f"{op.lower()}_{self.count}"
        out = name
        self.nodes.append(helper.make_node(op, inputs, [out], name=name, **attrs))
        return out

    def conv(self, x, weight, bias=None, out=None):
        """Convolution with constant weights (and bias)."""
        weight = np.asarray(weight, np.float32)
        w = self.const(f"w_{self.count + 1}", weight)
        inputs = [x, w]
        if bias is not None:
            inputs.append(self.const(f"b_{self.count + 1}", bias))
        return self.node("Conv", inputs, out=out, kernel_shape=list(weight.shape[2:]))

    def model(self, inp, out, doc):
        outs = out if isinstance(out, list) else [out]
        graph = helper.make_graph(self.nodes, "test_model", [inp], outs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="road-analytics tests")
        m.ir_version = 6
        pad = max(0, PADDING_BYTES - len(doc))
        m.doc_string = doc + "\n" + "." * pad
        onnx.checker.check_model(m)
        return m


def binary_classifier(name, size):
    g = Graph()
    # Channel means [1, 3, 1, 1]; logits (0, 20 * (g - 0.5)); softmax.
    means = g.node("GlobalAveragePool", ["input"])
    w = np.zeros((2, 3, 1, 1), np.float32)
    w[1, 1, 0, 0] = 20.0
    logits = g.conv(means, w, np.array([0.0, -10.0], np.float32), out="logits")
    flat = g.node("Flatten", [logits], axis=1)
    g.node("Softmax", [flat], out="output", axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, size, size])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2])
    doc = (f"{name}: binary test classifier {size} x {size}; p1 = sigmoid(20 * (g - 0.5)),"
           " g = mean of channel 1.")
    return g.model(inp, out, doc)


def cargo_change_classifier(name, size):
    g = Graph()
    # Channels 1 and 2 less channel 0, the standard deviations of the two
    # differences (s1, s2), the smaller one; logits (0, CARGO_GAIN * (s -
    # CARGO_CHANGE)); softmax.
    diffs = g.conv("input", np.array([[[[-1.0]], [[1.0]], [[0.0]]], [[[-1.0]], [[0.0]], [[1.0]]]]))
    mean = g.node("GlobalAveragePool", [diffs])
    mean_sq = g.node("GlobalAveragePool", [g.node("Mul", [diffs, diffs])])
    variance = g.node("Relu", [g.node("Sub", [mean_sq, g.node("Mul", [mean, mean])])])
    deviations = g.node("Sqrt", [variance])
    s1 = g.conv(deviations, np.array([[[[1.0]], [[0.0]]]]))
    s2 = g.conv(deviations, np.array([[[[0.0]], [[1.0]]]]))
    change = g.node("Min", [s1, s2])
    logits = g.conv(change, np.array([[[[0.0]]], [[[CARGO_GAIN]]]]),
                    np.array([0.0, -CARGO_GAIN * CARGO_CHANGE], np.float32), out="logits")
    flat = g.node("Flatten", [logits], axis=1)
    g.node("Softmax", [flat], out="output", axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, size, size])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2])
    doc = (f"{name}: demo cargo stand-in {size} x {size}; p1 = sigmoid({CARGO_GAIN:g} * (min(s1, s2) - "
           f"{CARGO_CHANGE:g})), sk = standard deviation of channel k - channel 0.")
    return g.model(inp, out, doc)


def vehicle_type_classifier(name, size):
    g = Graph()
    means = g.node("GlobalAveragePool", ["input"])
    t = np.arange(VEHICLE_CLASSES, dtype=np.float64) / (VEHICLE_CLASSES - 1)
    w = np.zeros((VEHICLE_CLASSES, 3, 1, 1), np.float32)
    w[:, 0, 0, 0] = 2000.0 * 2.0 * t
    b = (-2000.0 * t * t).astype(np.float32)
    scores = g.conv(means, w, b)
    g.node("Flatten", [scores], out="output", axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, size, size])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, VEHICLE_CLASSES])
    doc = (f"{name}: vehicle-type test classifier {size} x {size}; class k wins when the"
           " mean of channel 0 is nearest to k / 22; raw scores.")
    return g.model(inp, out, doc)


def select(g, x, rows, channels, bias=None):
    """1x1 convolution picking weighted sums of channels: rows[i] = weights."""
    w = np.zeros((len(rows), channels, 1, 1), np.float32)
    for i, row in enumerate(rows):
        w[i, :, 0, 0] = row
    return g.conv(x, w, None if bias is None else np.asarray(bias, np.float32))


def axis_moments(g, intensity, axis, length):
    """(centre, size) on one axis, as a [1, 2, 1, 1] tensor."""
    # Sum over the other axis: the profile along `axis`.
    other = 2 if axis == 3 else 3
    profile = g.node("ReduceSum", [intensity], axes=[other], keepdims=1)
    pos = np.arange(length, dtype=np.float64) + 0.5
    kernel_shape = (1, length) if axis == 3 else (length, 1)
    w = np.zeros((3,) + (1,) + kernel_shape, np.float32)
    for i, p in enumerate((np.ones(length), pos, pos * pos)):
        w[i, 0] = p.reshape(kernel_shape)
    moments = g.conv(profile, w)  # [1, 3, 1, 1]: S0, S1, S2
    num = select(g, moments, [(0, 1, 0), (0, 0, 1)], 3)
    den = select(g, moments, [(1, 0, 0), (1, 0, 0)], 3, bias=[1e-6, 1e-6])
    ratios = g.node("Div", [num, den])  # mean, mean of squares
    mean_sq = g.node("Mul", [select(g, ratios, [(1, 0)], 2), select(g, ratios, [(1, 0)], 2)])
    both = g.node("Concat", [ratios, mean_sq], axis=1)  # mean, E[p^2], mean^2
    # centre = mean; 12 var + 1 = 12 E[p^2] - 12 mean^2 + 1.
    var12 = g.node("Relu", [select(g, both, [(0, 12, -12)], 3, bias=[1.0])])
    size = g.node("Sqrt", [var12])
    centre = select(g, both, [(1, 0, 0)], 3)
    return centre, size


def detector(name, width=DET_W, height=DET_H, scores="probabilities"):
    """The test detector; `scores` other than "probabilities" gives class
    scores that are none: "logits" (the Sigmoid left out), "scaled" (times
    100) or "negative" (negated)."""
    g = Graph()
    intensity = select(g, "images", [(1 / 3, 1 / 3, 1 / 3)], 3)  # [1, 1, H, W]
    cx, w = axis_moments(g, intensity, 3, width)
    cy, h = axis_moments(g, intensity, 2, height)
    box = g.node("Concat", [cx, cy, w, h], axis=1)  # [1, 4, 1, 1]

    means = g.node("GlobalAveragePool", ["images"])  # [1, 3, 1, 1]
    total = select(g, means, [(1, 1, 1)] * 3, 3, bias=[1e-6] * 3)
    frac = g.node("Div", [means, total])
    frac_sq = g.node("Mul", [frac, frac])
    feats = g.node("Concat", [frac, frac_sq], axis=1)  # [1, 6, 1, 1]
    rows, bias = [], []
    for _, t in DETECTOR_TARGETS:
        t = np.asarray(t)
        rows.append(tuple(SCORE_GAIN * 2 * t) + (-SCORE_GAIN,) * 3)
        bias.append(SCORE_GAIN * (SCORE_MARGIN - float(t @ t)))
    logits = select(g, feats, rows, 6, bias=bias)
    probabilities = logits if scores == "logits" else g.node("Sigmoid", [logits])
    top = SCORE_TOP * {"scaled": 100.0, "negative": -1.0}.get(scores, 1.0)
    scaled = select(g, probabilities, [tuple(top if j == i else 0 for j in range(5)) for i in range(5)], 5)
    cand = g.node("Concat", [box, scaled], axis=1)  # [1, 9, 1, 1]

    # Spread into [1, 9 * N, 1, 1] (channel r * N + n), then [1, 9, N].
    w = np.zeros((9 * CANDIDATES, 9, 1, 1), np.float32)
    for r in range(9):
        for n in range(CANDIDATES):
            if r < 4 or n == 0:
                w[r * CANDIDATES + n, r, 0, 0] = 1.0
    spread = g.conv(cand, w)
    shape = g.const("out_shape", [1, 9, CANDIDATES], dtype=np.int64)
    g.node("Reshape", [spread, shape], out="output0")

    inp = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    out = helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 9, CANDIDATES])
    doc = f"{name}: test detector; box from image moments, class scores ({scores}) from colour."
    return g.model(inp, out, doc)


def dynamic_quantized(name):
    g = Graph()
    # Quantised to uint8 with a scale and zero point computed from the data,
    # then back to float: the first operator is one OpenCV 4.6 lacks.
    g.nodes.append(helper.make_node("DynamicQuantizeLinear", ["input"], ["q", "q_scale", "q_zero"],
                                    name="quantize"))
    back = g.node("DequantizeLinear", ["q", "q_scale", "q_zero"])
    g.node("Flatten", [back], out="output", axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])
    out = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 192])
    doc = f"{name}: valid ONNX model with DynamicQuantizeLinear, which OpenCV 4.6 DNN cannot load."
    return g.model(inp, out, doc)


def two_outputs(name):
    g = Graph()
    # The channel means [1, 3] and maxima [1, 3] of an 8 x 8 image: a network
    # of two outputs.
    g.node("Flatten", [g.node("GlobalAveragePool", ["input"])], out="means", axis=1)
    g.node("Flatten", [g.node("GlobalMaxPool", ["input"])], out="maxima", axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 8, 8])
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3]) for n in ("means", "maxima")]
    doc = f"{name}: two outputs, the channel means and the channel maxima of an 8 x 8 image."
    return g.model(inp, outs, doc)


def variant(model, name, what):
    """A copy of a model to be changed into a variant named `name`."""
    m = copy.deepcopy(model)
    m.doc_string = f"{name}: {what}\n{m.doc_string}"
    return m


def checked(m):
    onnx.checker.check_model(m)
    return m


def read_instead_of_input(g, inner):
    """Makes every node that reads the graph's input read `inner` instead, for
    nodes put in front of the model; returns the input."""
    inp = g.input[0]
    for node in g.node:
        node.input[:] = [inner if i == inp.name else i for i in node.input]
    return inp


def write_instead_of_output(g, inner):
    """Makes the node that writes the graph's first output write `inner`
    instead, for nodes put behind the model; returns the output."""
    out = g.output[0]
    for node in g.node:
        node.output[:] = [inner if o == out.name else o for o in node.output]
    return out


def channels_last(model, name):
    """The model behind a Transpose: it takes its input [1, H, W, C]."""
    m = variant(model, name, "takes its input channels last, [1, H, W, C]")
    g = m.graph
    inner = g.input[0].name + "_nchw"
    inp = read_instead_of_input(g, inner)
    g.node.insert(0, helper.make_node("Transpose", [inp.name], [inner], name=inner, perm=[0, 3, 1, 2]))
    dims = inp.type.tensor_type.shape.dim
    n, c, h, w = (d.dim_value for d in dims)
    for d, v in zip(dims, (n, h, w, c)):
        d.dim_value = v
    return checked(m)


def rows_transposed(model, name):
    """The model's output [1, R, N] given as [1, N, R]."""
    m = variant(model, name, "gives its output transposed, [1, candidates, 4 + classes]")
    g = m.graph
    inner = g.output[0].name + "_rows"
    out = write_instead_of_output(g, inner)
    g.node.append(helper.make_node("Transpose", [inner], [out.name], name=out.name + "_transposed",
                                   perm=[0, 2, 1]))
    dims = out.type.tensor_type.shape.dim
    dims[1].dim_value, dims[2].dim_value = dims[2].dim_value, dims[1].dim_value
    return checked(m)


def first_weight_nan(model, name):
    """The model with its first convolution's first weight NaN."""
    m = variant(model, name, "the first weight of its first convolution is NaN")
    g = m.graph
    conv = next(node for node in g.node if node.op_type == "Conv")
    init = next(t for t in g.initializer if t.name == conv.input[1])
    weights = numpy_helper.to_array(init).copy()
    weights.flat[0] = np.nan
    init.CopyFrom(numpy_helper.from_array(weights, init.name))
    return checked(m)


def open_dimensions(model, name, params):
    """The model with input dimensions given by name ({index: name}), and the
    output's batch too when the batch is one of them."""
    m = variant(model, name, "leaves input dimensions open: " + ", ".join(params.values()))
    g = m.graph
    for index, param in params.items():
        g.input[0].type.tensor_type.shape.dim[index].dim_param = param
    if 0 in params:
        for out in g.output:
            out.type.tensor_type.shape.dim[0].dim_param = params[0]
    return checked(m)


def eight_bit_input(model, name):
    """The model taking its input as uint8 values, which a Cast turns into
    floats and a Div by 255 into the model's usual 0..1."""
    m = variant(model, name, "takes its input as 8-bit values (uint8) and divides them by 255 itself")
    g = m.graph
    inner = g.input[0].name + "_scaled"
    inp = read_instead_of_input(g, inner)
    g.initializer.append(numpy_helper.from_array(np.array(255.0, np.float32), inp.name + "_255"))
    g.node.insert(0, helper.make_node("Cast", [inp.name], [inp.name + "_float"], name=inp.name + "_float",
                                      to=TensorProto.FLOAT))
    g.node.insert(1, helper.make_node("Div", [inp.name + "_float", inp.name + "_255"], [inner], name=inner))
    inp.type.tensor_type.elem_type = TensorProto.UINT8
    return checked(m)


def integer_output(model, name):
    """The model giving its output as int64 values."""
    m = variant(model, name, "gives its output as 64-bit integers")
    g = m.graph
    inner = g.output[0].name + "_float"
    out = write_instead_of_output(g, inner)
    g.node.append(helper.make_node("Cast", [inner], [out.name], name=out.name + "_int", to=TensorProto.INT64))
    out.type.tensor_type.elem_type = TensorProto.INT64
    return checked(m)


def second_output(model, name, holds="zero"):
    """The model with a second output "aux" after its own: its output times 0
    (`holds` "zero"), times NaN ("nan"), or as 64-bit integers ("i64")."""
    what = {"zero": "its output times 0", "nan": "its output times NaN", "i64": "its output as 64-bit integers"}
    m = variant(model, name, "has a second output after its own, aux = " + what[holds])
    g = m.graph
    out = g.output[0]
    aux = copy.deepcopy(out)
    aux.name = "aux"
    if holds == "i64":
        g.node.append(helper.make_node("Cast", [out.name], ["aux"], name="aux", to=TensorProto.INT64))
        aux.type.tensor_type.elem_type = TensorProto.INT64
    else:
        factor = 0.0 if holds == "zero" else np.nan
        g.initializer.append(numpy_helper.from_array(np.array(factor, np.float32), "aux_factor"))
        g.node.append(helper.make_node("Mul", [out.name, "aux_factor"], ["aux"], name="aux"))
    g.output.append(aux)
    return checked(m)


def stretched(model, name):
    """The model behind a contrast stretch: its input divided by each
    channel's maximum, so a blank (all-zero) input gives 0 / 0, NaN."""
    m = variant(model, name, "divides its input by each channel's maximum (0 / 0 on a blank input)")
    g = m.graph
    inner = g.input[0].name + "_stretched"
    inp = read_instead_of_input(g, inner).name
    g.node.insert(0, helper.make_node("GlobalMaxPool", [inp], ["stretch_maxima"], name="stretch_maxima"))
    g.node.insert(1, helper.make_node("Div", [inp, "stretch_maxima"], [inner], name=inner))
    return checked(m)


def overflowing(model, name):
    """The model behind x + ((x * 1e30)^2 - (x * 1e30)^2): the input itself
    where it is 0, NaN wherever it is not, so the outputs are NaN on any image
    that is not black and as usual on a blank one."""
    m = variant(model, name, "overflows on any image that is not black (its outputs are NaN there)")
    g = m.graph
    inner = g.input[0].name + "_overflowed"
    inp = read_instead_of_input(g, inner).name
    g.initializer.append(numpy_helper.from_array(np.array(1e30, np.float32), "overflow_gain"))
    nodes = [helper.make_node("Mul", [inp, "overflow_gain"], ["overflow_scaled"], name="overflow_scaled"),
             helper.make_node("Mul", ["overflow_scaled", "overflow_scaled"], ["overflow_squared"],
                              name="overflow_squared"),
             helper.make_node("Sub", ["overflow_squared", "overflow_squared"], ["overflow_nan"], name="overflow_nan"),
             helper.make_node("Add", [inp, "overflow_nan"], [inner], name=inner)]
    for i, node in enumerate(nodes):
        g.node.insert(i, node)
    return checked(m)


def variant_models(models):
    """The variants of the module's documentation."""
    det, person, types = models[DETECTOR], models[PERSON], models[VEHICLE_TYPE[0]]
    vehicle_background, cargo = models[VEHICLE_BACKGROUND], models[CARGO]
    return {
        "detector_swapped": detector("detector_swapped", width=DET_H, height=DET_W),
        "detector_channels_last": channels_last(det, "detector_channels_last"),
        "detector_transposed": rows_transposed(det, "detector_transposed"),
        "detector_nan": first_weight_nan(det, "detector_nan"),
        "detector_open_batch": open_dimensions(det, "detector_open_batch", {0: "batch"}),
        "person_channels_last": channels_last(person, "person_channels_last"),
        "person_open_batch": open_dimensions(person, "person_open_batch", {0: "batch"}),
        "vehicle_type_nan": first_weight_nan(types, "vehicle_type_nan"),
        "vehicle_type_huge": vehicle_type_classifier("vehicle_type_huge", HUGE_SIDE),
        "vehicle_type_open_size": open_dimensions(types, "vehicle_type_open_size", {2: "height", 3: "width"}),
        "detector_u8": eight_bit_input(det, "detector_u8"),
        "vehicle_type_u8": eight_bit_input(types, "vehicle_type_u8"),
        "vehicle_type_i64_output": integer_output(types, "vehicle_type_i64_output"),
        "detector_aux": second_output(det, "detector_aux"),
        "detector_overflow": overflowing(det, "detector_overflow"),
        "detector_stretch": stretched(det, "detector_stretch"),
        "detector_aux_nan": second_output(det, "detector_aux_nan", "nan"),
        "detector_aux_i64": second_output(det, "detector_aux_i64", "i64"),
        "detector_logits": detector("detector_logits", scores="logits"),
        "detector_scaled": detector("detector_scaled", scores="scaled"),
        "detector_negative": detector("detector_negative", scores="negative"),
        "vehicle_type_overflow": overflowing(types, "vehicle_type_overflow"),
        "person_overflow": overflowing(person, "person_overflow"),
        "vehicle_background_overflow": overflowing(vehicle_background, "vehicle_background_overflow"),
        "cargo_overflow": overflowing(cargo, "cargo_overflow"),
    }


def test_models():
    models = {name: binary_classifier(name, size) for name, size in BINARY_CLASSIFIERS.items()}
    models[TWO_OUTPUTS] = two_outputs(TWO_OUTPUTS)
    models[VEHICLE_TYPE[0]] = vehicle_type_classifier(*VEHICLE_TYPE)
    models[DETECTOR] = detector(DETECTOR)
    models[DYNAMIC_QUANTIZED] = dynamic_quantized(DYNAMIC_QUANTIZED)
    models.update(variant_models(models))
    return models


def demo_models(source):
    import demo_classifiers
    return {
        PERSON: demo_classifiers.person_classifier(source, PERSON),
        VEHICLE_BACKGROUND: demo_classifiers.vehicle_background_classifier(source, VEHICLE_BACKGROUND),
        VEHICLE_TYPE[0]: demo_classifiers.vehicle_type_classifier(source, VEHICLE_TYPE[0]),
        CARGO: cargo_change_classifier(CARGO, BINARY_CLASSIFIERS[CARGO]),
    }


def main():
    args = sys.argv[1:]
    if len(args) == 1:
        models = test_models()
    elif len(args) == 3 and args[1] == "--demo":
        try:
            models = demo_models(args[2])
        except Exception as e:  # a missing, unreadable or different source network
            sys.stderr.write(f"make_test_models.py: cannot make the demo's classifiers from {args[2]}: {e}\n")
            return 1
    else:
        sys.stderr.write(__doc__)
        return 2
    out_dir = args[0]
    os.makedirs(out_dir, exist_ok=True)
    for name, model in models.items():
        path = os.path.join(out_dir, name + ".onnx")
        tmp = path + ".tmp"
        onnx.save(model, tmp)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
