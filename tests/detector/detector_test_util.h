#pragma once

// Building blocks of the detector tests: frames with one coloured rectangle on
// black (what the tiny test detector is made for), hand-made network outputs,
// and a detector whose backend a test can replace.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/logger.h>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector.h"
#include "support/core_frames.h"
#include "support/log_capture.h"
#include "support/test_models.h"

namespace an::test {

using an::core::Detection;
using an::core::Detector;
using an::core::FrameCore;
using an::v1::FrameApi;
using an::v1::ImageFormat;

// Colours as OpenCV keeps them (blue, green, red).
inline const cv::Scalar kRed(0, 0, 255);
inline const cv::Scalar kGreen(0, 255, 0);
inline const cv::Scalar kBlue(255, 0, 0);
inline const cv::Scalar kYellow(0, 255, 255);
inline const cv::Scalar kMagenta(255, 0, 255);
inline const cv::Scalar kWhite(255, 255, 255);

// A host frame in the given layout showing one filled rectangle of the colour
// on black. Supported layouts: BGR, RGB, BGRp, YUV420, YUV444, NV12, GRAY.
inline FrameApi makeSceneFrame(ImageFormat format, int cols, int rows, const cv::Rect& rect,
                               const cv::Scalar& colour, uint64_t frameNum = 1, uint64_t timestampMs = 0) {
    cv::Mat bgr(rows, cols, CV_8UC3, cv::Scalar::all(0));
    if (rect.area() > 0) cv::rectangle(bgr, rect, colour, cv::FILLED);
    const FrameApi packed = an::core::frameFromMat(bgr);

    FrameApi frame;
    switch (format) {
        case ImageFormat::BGR:
            frame = packed;
            break;
        case ImageFormat::RGB: {
            cv::Mat rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            frame = an::core::frameFromMat(rgb);
            frame.format = ImageFormat::RGB;
            break;
        }
        case ImageFormat::NV12: {
            const FrameApi yuv = an::core::colorConverted(packed, ImageFormat::YUV420, true);
            // The I420 picture with its chroma interleaved.
            frame = FrameApi(cols, rows, ImageFormat::NV12);
            for (int r = 0; r < rows; ++r) {
                std::copy_n(yuv.planes[0] + r * yuv.strides[0], cols, frame.planes[0] + r * frame.strides[0]);
            }
            for (int r = 0; r < rows / 2; ++r) {
                uint8_t* uv = frame.planes[1] + r * frame.strides[1];
                for (int c = 0; c < cols / 2; ++c) {
                    uv[2 * c] = yuv.planes[1][r * yuv.strides[1] + c];
                    uv[2 * c + 1] = yuv.planes[2][r * yuv.strides[2] + c];
                }
            }
            break;
        }
        case ImageFormat::BGRp:
        case ImageFormat::YUV420:
        case ImageFormat::YUV444:
        case ImageFormat::GRAY:
            frame = an::core::colorConverted(packed, format, true);
            break;
        default:
            throw std::invalid_argument("makeSceneFrame: unsupported layout");
    }
    frame.setMetadata("s1", frameNum, 0, timestampMs, "tag");
    return frame;
}

inline std::shared_ptr<FrameCore> makeSceneCore(ImageFormat format, int cols, int rows, const cv::Rect& rect,
                                                const cv::Scalar& colour, uint64_t frameNum = 1,
                                                uint64_t timestampMs = 0) {
    return FrameBuilder::fromHost(makeSceneFrame(format, cols, rows, rect, colour, frameNum, timestampMs)).build();
}

// A frame of the size whose pixels nothing reads (for decoding tests).
inline std::shared_ptr<FrameCore> makeSizedCore(int cols, int rows, uint64_t frameNum = 7,
                                                uint64_t timestampMs = 280) {
    return FrameBuilder::fromHost(FrameApi(cols, rows, ImageFormat::GRAY)).number(frameNum).timeMs(timestampMs).build();
}

// A network output [1, 4 + nc, N] from N candidate rows (cx, cy, w, h, then
// nc scores; every row of the same length).
inline cv::Mat makeOutput(const std::vector<std::vector<float>>& candidates, int values = 0) {
    if (values == 0) values = candidates.empty() ? 9 : static_cast<int>(candidates.front().size());
    const int sizes[] = {1, values, static_cast<int>(candidates.size())};
    cv::Mat out(3, sizes, CV_32F, cv::Scalar(0));
    for (size_t n = 0; n < candidates.size(); ++n) {
        for (int r = 0; r < values; ++r) {
            out.at<float>(0, r, static_cast<int>(n)) = candidates[n].at(static_cast<size_t>(r));
        }
    }
    return out;
}

// A backend under the test's control.
class FakeBackend : public an::core::Backend {
public:
    FakeBackend(int type, bool loaded) {
        type_ = type;
        loaded_ = loaded;
    }

    void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) override {
        lastInput = input.clone();
        if (onForward) onForward();
        for (const auto& o : outputsToGive) outputs.push_back(o.clone());
    }
    std::vector<Detection> yoloDetect(const cv::Mat& image) override {
        lastInput = image.clone();
        return detectionsToGive;
    }
    std::string modelFile() const override { return file; }

    std::string file = "fake/model";  // what it is read from, as messages name it
    std::function<void()> onForward;  // may throw
    std::vector<cv::Mat> outputsToGive;
    std::vector<Detection> detectionsToGive;
    cv::Mat lastInput;
};

// The tiny test detector, with a way to swap its backend.
class TestableDetector : public Detector {
public:
    explicit TestableDetector(std::string name = "VinoDetectorKT", float confThreshold = 0.36f)
        : Detector(TestModels::get().networksFolder(), TestModels::kDetector, an::core::kYoloNetworkType, 0,
                   confThreshold, std::move(name), {{0, 0.75f}, {2, 0.8f}}) {}

    void useBackend(std::shared_ptr<an::core::Backend> backend) { backend_ = std::move(backend); }
};

}  // namespace an::test
