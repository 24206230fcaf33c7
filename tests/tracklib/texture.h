#pragma once

// Synthetic frames for the tracker-library tests: a fixed-seed random texture,
// smoothed so that optical flow has gradients to work with, and views of it.

#include <opencv2/core.hpp>

#include "support/synthetic_images.h"

namespace tracklib_test {

using an::test::makeTexture;

// The part of `texture` that a camera at `origin` sees: a crop of `size`.
// Moving the origin by -d moves the content by +d in the frame.
inline cv::Mat view(const cv::Mat& texture, cv::Point origin, cv::Size size) {
    return texture(cv::Rect(origin, size)).clone();
}

}  // namespace tracklib_test
