#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace OptFlowTracker {

// Builds the image pyramid with Scharr derivatives that cv::calcOpticalFlowPyrLK
// and cv::SparsePyrLKOpticalFlow accept as input: two entries per level (the
// CV_8U level image, then its CV_16SC2 x/y derivatives), levels 0 to the
// returned last level. Every entry is the interior of a buffer with a zero
// border of winSize on each side. Levels are reduced by a 2 x 2 box mean; the
// pyramid stops early when the next level would not be larger than the window.
//
// Buffers already in `pyramid` are reused when their padded size and type fit
// and nothing else shares them, so rebuilding a pyramid of the same size
// allocates nothing; every interior pixel is rewritten on each build and the
// borders stay zero. With tryReuseInputImage, an input that is the interior of
// a buffer with at least winSize border becomes level 0 without a copy.
//
// Throws cv::Exception (-215) unless the input is 8-bit and the window is
// larger than 2 x 2.
int buildOpticalFlowPyramidFast(const cv::Mat& img, std::vector<cv::Mat>& pyramid, cv::Size winSize,
                                int maxLevel, bool withDerivatives = true, bool tryReuseInputImage = true);

// Scharr derivatives of an 8-bit image into `dst` (CV_16S with twice the
// channels: x then y per channel), as OpenCV's optical flow computes them; rows
// run in parallel. `dst` is created unless it already has the right size and
// type (an interior of a padded buffer stays one).
void calcScharrDeriv(const cv::Mat& src, cv::Mat& dst);

// Reduces an 8-bit single-channel image by an integer factor into `dst`:
// factor 1 copies; 2, 3 and 4 take the mean of each f x f block (factors 2 and
// 4 round with byte averages in their vectorised middle part, factor 3 is the
// exact truncated mean everywhere); other factors resize with INTER_LINEAR
// (`linear`) or INTER_AREA; below 1 nothing happens.
//
// The destination has dstRows x dstCols pixels; -1 means srcRows / f and
// srcCols / f. For factors 2 to 4 a destination may be one larger than that
// (a pyramid level of an odd size): blocks reaching past the source count the
// missing pixels as 0, and nothing outside the source is read. Images of more
// than 150000 pixels are reduced in two parallel stripes.
void fastDownscale(const uint8_t* src, int srcRows, int srcCols, size_t srcStep, size_t dstStep, uint8_t* dst,
                   int factor, bool linear, int dstRows = -1, int dstCols = -1);

}  // namespace OptFlowTracker
