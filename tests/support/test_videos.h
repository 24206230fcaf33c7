#pragma once

// Generated clips for the tests that run a program on a video file.

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "support/synthetic_images.h"

namespace an::test {

// The test car moving `stepX` pixels to the right per frame over black, from
// `start` (its top-left corner in the first frame), `frames` frames at 10
// frames per second: the picture the test detector reads as one car. MJPG in
// AVI by OpenCV's own writer, which keeps odd sizes (the FFmpeg one rounds
// them). False when no video can be written here.
inline bool writeTestCarVideo(const std::string& path, cv::Size size, int frames, cv::Point start, int stepX) {
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, size);
    if (!writer.isOpened()) return false;
    // Best quality: the test detector finds its box from the moments of the
    // whole picture, which compression noise on the black would pull.
    writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
    const cv::Mat car = testCar();
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
        pasteClipped(car, start + cv::Point(stepX * i, 0), frame);
        writer.write(frame);
    }
    return true;
}

}  // namespace an::test
