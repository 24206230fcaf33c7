#pragma once

// Synthetic frames for the tracker-library tests: a fixed-seed random texture,
// smoothed so that optical flow has gradients to work with.

#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace tracklib_test {

inline cv::Mat makeTexture(cv::Size size, uint64_t seed, double sigma = 1.5) {
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), sigma);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// The part of `texture` that a camera at `origin` sees: a crop of `size`.
// Moving the origin by -d moves the content by +d in the frame.
inline cv::Mat view(const cv::Mat& texture, cv::Point origin, cv::Size size) {
    return texture(cv::Rect(origin, size)).clone();
}

}  // namespace tracklib_test
