#include "tools/an-host/host_video_source.h"

#include <cmath>
#include <exception>
#include <filesystem>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio/registry.hpp>

#include "tools/an-host/host_files.h"
#include "tools/an-host/host_options.h"
#include "tools/an-host/host_run.h"
#include "tools/an-host/host_text.h"

namespace an::host {

namespace fs = std::filesystem;

VideoSource::VideoSource(const std::string& path) : path_(path) {
    // Checked before the decoder opens it: a FIFO would block the open.
    try {
        checkRegularFile(path);
    } catch (const FileError& e) {
        throw UsageError("the video " + shown(path) + " " + e.what());
    }
    // A file is FFmpeg's to decode where OpenCV has it: letting OpenCV try
    // every backend would also probe cameras (USB enumeration) for a file
    // that is not a video.
    const int backend = cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
    try {
        // FFmpeg takes a name that starts with "word:" for a protocol (a
        // file named "pipe:0" would make it read standard input): it gets
        // the absolute path, which starts with "/".
        capture_.open(fs::absolute(path).string(), backend);
    } catch (const std::exception&) {
    }
    if (!capture_.isOpened()) {
        throw UsageError("cannot open the video " + shown(path) + " (not a video OpenCV can decode)");
    }
    fps_ = capture_.get(cv::CAP_PROP_FPS);
    if (!(fps_ > 0.0 && fps_ < 1000.0)) {
        fps_ = kFallbackFps;
        fpsGuessed_ = true;
    }
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    frameCountHint_ = count > 0.0 && count < 1e9 ? static_cast<uint64_t>(count) : 0;
    if (!next()) throw UsageError("no frame can be decoded from the video " + shown(path));
}

uint64_t VideoSource::timestampMs() const { return static_cast<uint64_t>(std::llround(timeMs_)); }

bool VideoSource::next() {
    cv::Mat decoded;
    try {
        if (!capture_.read(decoded) || decoded.empty()) return false;
    } catch (const cv::Exception& e) {
        throw RunFailure("decoding " + shown(path_) + " failed after " + counted(decoded_, "frame") + ": " +
                         e.what());
    }
    toBgr(decoded);
    // The frame's own time. Some containers stop reporting it near the
    // end (0 again); then the time goes on at the frame rate.
    const double reported = capture_.get(cv::CAP_PROP_POS_MSEC);
    const double period = 1000.0 / fps_;
    if (decoded_ == 0) {
        timeMs_ = std::isfinite(reported) && reported >= 0.0 ? reported : 0.0;
    } else {
        timeMs_ = std::isfinite(reported) && reported > timeMs_ ? reported : timeMs_ + period;
    }
    ++decoded_;
    return true;
}

void VideoSource::toBgr(const cv::Mat& decoded) {
    if (decoded.depth() != CV_8U) {
        throw RunFailure("the video " + shown(path_) + " decodes to a pixel depth this host does not take");
    }
    switch (decoded.channels()) {
        case 3:
            frame_ = decoded;
            break;
        case 1:
            frame_ = cv::Mat();  // never converted into the pixels of the frame before
            cv::cvtColor(decoded, frame_, cv::COLOR_GRAY2BGR);
            break;
        case 4:
            frame_ = cv::Mat();
            cv::cvtColor(decoded, frame_, cv::COLOR_BGRA2BGR);
            break;
        default:
            throw RunFailure("the video " + shown(path_) + " decodes to " + std::to_string(decoded.channels()) +
                             " channels");
    }
}

}  // namespace an::host
