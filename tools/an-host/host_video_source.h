#pragma once

// The video an-host decodes: opened with the checks a host-given path needs,
// decoded a frame at a time into 8-bit BGR, each frame with its own time.

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace an::host {

// Frame rate assumed when the video does not tell its own.
inline constexpr double kFallbackFps = 25.0;

class VideoSource {
public:
    // Opens the video and decodes its first frame. UsageError when the path
    // is not a regular file, the file is not a video OpenCV can decode, or no
    // frame can be decoded from it.
    explicit VideoSource(const std::string& path);

    // The frame decoded last (8-bit BGR) and its time in milliseconds. Every
    // frame has pixels of its own: a holder of an earlier frame (the
    // annotated video's writer) keeps it unchanged.
    const cv::Mat& frame() const { return frame_; }
    uint64_t timestampMs() const;

    // Decodes the next frame; false at the end of the video. RunFailure when
    // decoding fails or the frame has a layout this host does not take.
    bool next();

    double fps() const { return fps_; }
    bool fpsGuessed() const { return fpsGuessed_; }
    // The frame count the container tells, 0 when it tells none.
    uint64_t frameCountHint() const { return frameCountHint_; }
    uint64_t decoded() const { return decoded_; }

private:
    void toBgr(const cv::Mat& decoded);

    std::string path_;
    cv::VideoCapture capture_;
    cv::Mat frame_;
    double fps_ = kFallbackFps;
    bool fpsGuessed_ = false;
    uint64_t frameCountHint_ = 0;
    uint64_t decoded_ = 0;
    double timeMs_ = 0.0;
};

}  // namespace an::host
