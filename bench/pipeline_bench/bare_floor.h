#pragma once

// The floor: for the frames the detector step picks, the bare calls a
// minimal hand-written loop would make (libyuv scaling and conversion to
// RGB, the blob, the network's forward), timed.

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
    double prepareSeconds = 0.0;  // scale, colour conversion, blob
    double forwardSeconds = 0.0;
    double inputDifference = 0.0;  // largest difference to the library's prepared input
    double networkMiB = 0.0;       // resident growth of one network after its first inference
};

// The bare calls on the picked frames. With one worker they run one after
// the other (the floor); with more, each worker thread has a network of its
// own and takes every workers-th picked frame, as the pipeline's detector
// stages deal them. `threads`: cv::setNumThreads.
FloorResult runFloor(const an::bench::Video& video, const std::vector<std::size_t>& picked,
                     const std::string& modelPath, int threads, int workers);

}  // namespace an::pipeline_bench
