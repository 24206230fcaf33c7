/*
 * Turns the pipeline benchmark's command line into Options, starting from the defaults Options
 * holds. Each argument is split at its first '=' into a name and a value, and a later occurrence
 * of an option overrides an earlier one. --help prints the usage and returns nullopt so the caller
 * can stop, and any unknown name or bad value throws std::runtime_error with a message that names
 * the option.
 */
#include "bench/pipeline_bench/bench_options.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace an::pipeline_bench {

namespace {

void printUsage(const char* program) {
    std::printf(
        "usage: %s [options]\n"
        "  --resolution=1080p|native  frames upscaled to 1920x1080 (default) or the video's own 768x432\n"
        "  --streams=1,2,4            stream counts of the pipeline runs, in order (default 1,2,4)\n"
        "  --frames=N                 use the first N frames of the video (default: all)\n"
        "  --threads=N                OpenCV threads of the floor (cv::setNumThreads; default 0: on the\n"
        "                             calling thread, as the library's stages run). Pin the whole run to\n"
        "                             cores with taskset, e.g. taskset -c 0-1 %s\n"
        "  --repeat=N                 N rounds, each the floor then every pipeline run; the fastest run of\n"
        "                             each kind counts (other load on the machine only adds time)\n"
        "  --video=PATH               the video (default: the assets' person-bicycle-car-detection.mp4)\n"
        "  --report=PATH              also write every figure and the timing reports as JSON\n"
        "  --analytics=all|none       all: each pipeline run is made twice, without analytics and with\n"
        "                             every analytic of the configuration on every stream, and the\n"
        "                             analytics' CPU time per frame is set beside the detector floor's\n"
        "                             (default none)\n"
        "  --config=PATH              the an-host configuration the analytics, their zones and the\n"
        "                             calibration come from (default: the demo's, tools/an-host/demo-\n"
        "                             config.json); its pixel zones are taken as drawn on the video's\n"
        "                             own size and scaled with the frames\n"
        "The real detector is read from the assets folder (AN_ASSETS or the default next to the\n"
        "repository); the vehicle-type classifier is the one generated for the tests in the build tree.\n",
        program, program);
}

// Accepts only text that std::stoi consumes completely and that is at least `minimum`. For
// example, "4x" stops after one character and is rejected, and a number outside int range makes
// stoi throw, which ends up rejected too.
int parsePositive(const std::string& text, const std::string& what, int minimum) {
    std::size_t used = 0;
    int value = 0;
    try {
        // std::stoi skips leading whitespace, so " 4" counts as fully used and is accepted.
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < minimum) {
        throw std::runtime_error("invalid " + what + ": \"" + text + "\" (a whole number >= " +
                                 std::to_string(minimum) + ")");
    }
    return value;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        // Without a '=' the value is empty: "--streams" alone then yields no items and is
        // rejected, and "--resolution" alone matches neither word and throws.
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        // Returns at once, so later arguments are not parsed. Any bad argument that came earlier
        // has already thrown.
        if (name == "--help" || name == "-h") {
            printUsage(argv[0]);
            return std::nullopt;
        } else if (name == "--resolution") {
            if (value == "1080p") {
                options.fullHd = true;
            } else if (value == "native") {
                options.fullHd = false;
            } else {
                throw std::runtime_error("invalid --resolution: \"" + value + "\" (1080p or native)");
            }
        } else if (name == "--streams") {
            // Clearing first makes the given list replace the default 1,2,4 instead of adding to
            // it.
            options.streams.clear();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) options.streams.push_back(parsePositive(item, "stream count", 1));
            if (options.streams.empty()) throw std::runtime_error("--streams needs at least one count");
        } else if (name == "--frames") {
            // The minimums differ per option: frames need at least 2, and threads may be 0.
            options.frameLimit = parsePositive(value, "frame limit", 2);
        } else if (name == "--threads") {
            options.threads = parsePositive(value, "thread count", 0);
        } else if (name == "--repeat") {
            options.repeat = parsePositive(value, "repeat count", 1);
        } else if (name == "--video" && !value.empty()) {
            options.video = value;
        } else if (name == "--report" && !value.empty()) {
            options.report = value;
        } else if (name == "--analytics") {
            if (value == "all") {
                options.analytics = true;
            } else if (value == "none") {
                options.analytics = false;
            } else {
                throw std::runtime_error("invalid --analytics: \"" + value + "\" (all or none)");
            }
        } else if (name == "--config" && !value.empty()) {
            options.config = value;
        } else {
            throw std::runtime_error("unknown option \"" + arg + "\" (--help lists them)");
        }
    }
    return options;
}

}  // namespace an::pipeline_bench
