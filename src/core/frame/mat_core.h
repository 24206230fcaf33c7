#pragma once

// OpenCV views of frames: a matrix header over a frame's first plane, the
// frame-plus-header pair MatCore, and the way back from a matrix to a frame.

#include <opencv2/core/mat.hpp>

#include "api/frame_api.h"

namespace an::core {

using an::v1::FrameApi;

// Header over the first plane, without copying: CV_8UC3 for BGR and RGB,
// CV_8UC1 for GRAY, with the plane's stride as row step; an empty matrix for
// every other format and for an empty frame.
cv::Mat matView(const FrameApi& frame);

// A new BGR (CV_8UC3) or GRAY (CV_8UC1) frame with its own memory, a copy of
// the matrix's pixels, with the matrix's row step as stride. Other matrix
// types throw std::runtime_error "Unsupported cv::Mat type for conversion!";
// an empty matrix throws the frame geometry error.
FrameApi frameFromMat(const cv::Mat& mat);

// A frame together with a matrix header over its pixels. Copies share the
// pixels; clone() copies them.
class MatCore {
public:
    FrameApi frame;
    cv::Mat mat;

    MatCore() = default;
    explicit MatCore(FrameApi frame);
    MatCore(const MatCore& other);
    MatCore& operator=(const MatCore& other);
    // A moved-from MatCore is left empty.
    MatCore(MatCore&& other) noexcept;
    MatCore& operator=(MatCore&& other) noexcept;
    virtual ~MatCore();

    // New memory with the same pixels, geometry and metadata.
    MatCore clone() const;
};

}  // namespace an::core
