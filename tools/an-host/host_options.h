#pragma once

// The command line of an-host.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/analytic_api.h"

namespace an::host {

// A mistake on the command line or in the inputs it names: reported with
// the usage hint and exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HostOptions {
    std::string video;    // --video: the video file to decode
    std::string models;   // --models: the networks folder (networksFolderPath)
    std::string config;   // --config: JSON file; empty: no calibration, no analytics
    std::string out;      // --out: the output folder
    int streams = 1;      // --streams: the same video as this many streams
    an::v1::ImageFormat format = an::v1::ImageFormat::NV12;  // --format
    bool realtime = false;    // --realtime: push at the video's frame rate
    uint64_t maxFrames = 0;   // --max-frames: stop after this many frames; 0: the whole video
    bool annotate = false;    // --annotate: also write annotated.mp4 and contact-sheet.png
    bool help = false;        // --help
};

// Most streams one run may ask for.
inline constexpr int kMaxStreams = 64;

// Parses the arguments (without the program name). Options take their value
// as the next argument or after "=" (--out=DIR). Throws UsageError for an
// unknown option, a missing or malformed value, or a missing required
// option (--video, --models, --out; not asked when --help is given).
HostOptions parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace an::host
