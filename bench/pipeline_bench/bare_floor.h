#pragma once

// The floor: for the frames the detector step picks, the bare calls a
// minimal hand-written loop would make on the runtime the library's detector
// uses, timed: libyuv scaling and conversion to 8-bit RGB, then in a build
// with OpenVINO an ov::InferRequest on the plain IR compiled as the library
// compiles it (the model converts the image itself), in a build without the
// blob and cv::dnn::Net::forward.

#include <cstddef>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace an::pipeline_bench {

struct FloorResult {
    std::size_t frames = 0;
    int openCvThreads = 0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    double prepareSeconds = 0.0;  // scale, colour conversion (and the blob on OpenCV DNN)
    double forwardSeconds = 0.0;
    double inputDifference = 0.0;  // largest difference to the library's prepared input
    double networkMiB = 0.0;       // resident growth of one network after its first inference
};

// The runtime and the calls of the floor, for the output.
const char* floorRuntime();
const char* floorCalls();

// The bare calls on the picked frames. `modelPath`: the plain IR description
// (.xml, the weights next to it) in a build with OpenVINO, else the plain
// ONNX file. With one worker they run one after
// the other (the floor); with more, each worker thread has a network of its
// own and takes every workers-th picked frame, as the pipeline's detector
// stages deal them. `threads`: cv::setNumThreads.
FloorResult runFloor(const an::bench::Video& video, const std::vector<std::size_t>& picked,
                     const std::string& modelPath, int threads, int workers);

}  // namespace an::pipeline_bench
