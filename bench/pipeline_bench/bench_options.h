#pragma once

// The command line of pipeline_bench.

#include <optional>
#include <string>
#include <vector>

namespace an::pipeline_bench {

struct Options {
    bool fullHd = true;
    std::vector<int> streams{1, 2, 4};
    int frameLimit = 0;  // 0: every frame of the video
    int threads = 0;     // cv::setNumThreads for the floor; 0: on the calling thread
    int repeat = 1;      // rounds of floor and pipeline runs; the fastest of each counts
    std::string video;
    std::string report;
    bool analytics = false;  // --analytics=all: every stream also runs with the configuration's analytics
    std::string config;      // the configuration the analytics come from
};

// Options, or nothing when the usage was asked for (printed then).
// std::runtime_error on a bad option.
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace an::pipeline_bench
