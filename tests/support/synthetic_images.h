#pragma once

// Synthetic pictures for the tests: smooth random textures that optical flow
// can follow, the red test car that the generated test detector reads as a
// car, and pasting a picture into a frame where it may stand partly outside.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace an::test {

// Smooth random gray texture over the whole 0..255 range: uniform noise in
// cells of `grain` x `grain` pixels, blurred by `sigma` (in cells), stretched
// to 0..255 and, for cells larger than a pixel, scaled up to `size`.
inline cv::Mat makeTexture(cv::Size size, uint64_t seed, double sigma = 1.5, int grain = 1) {
    const cv::Size cells((size.width + grain - 1) / grain, (size.height + grain - 1) / grain);
    cv::Mat noise(cells, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), sigma);
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    if (grain > 1) cv::resize(smooth, smooth, size, 0, 0, cv::INTER_LINEAR);
    return smooth;
}

// The test car (48 x 32, BGR): red only, so that the test detector calls it a
// car, with a pattern of 8 x 8 cells of two red levels for the tracker's
// optical flow.
inline cv::Mat testCar() {
    cv::Mat red(32, 48, CV_8UC1);
    cv::RNG rng(7);
    for (int r = 0; r < red.rows; r += 8) {
        for (int c = 0; c < red.cols; c += 8) {
            red(cv::Rect(c, r, 8, 8)).setTo(rng.uniform(0, 2) == 0 ? 120 : 250);
        }
    }
    cv::GaussianBlur(red, red, cv::Size(0, 0), 1.5);
    const cv::Mat zero = cv::Mat::zeros(red.size(), CV_8UC1);
    cv::Mat car;
    cv::merge(std::vector<cv::Mat>{zero, zero, red}, car);
    return car;
}

// Copies `patch` into `image` with its top-left corner at `topLeft`; only the
// part that falls inside the image is drawn.
inline void pasteClipped(const cv::Mat& patch, cv::Point topLeft, cv::Mat& image) {
    const cv::Rect box(topLeft, patch.size());
    const cv::Rect clipped = box & cv::Rect(cv::Point(0, 0), image.size());
    if (clipped.empty()) return;
    patch(cv::Rect(clipped.tl() - box.tl(), clipped.size())).copyTo(image(clipped));
}

}  // namespace an::test
