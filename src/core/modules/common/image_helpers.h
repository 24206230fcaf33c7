#pragma once

// Small image operations shared by the analytics: boxes of connected
// components, a gradient-magnitude image, projection profiles, a quadrilateral
// warp, a content hash and a debug-image hook that shows nothing.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace an::core {

// Boxes of the 4-connected components of the non-zero pixels of an 8-bit
// single-channel mask whose width and height are at least minSize's, in label
// order (the background is never reported). An empty mask gives none; a mask
// of another type is refused by OpenCV (cv::Exception).
std::vector<cv::Rect> filterComponentsBySize(const cv::Mat& mask, const cv::Size& minSize);

// Boxes of the 4-connected components of the non-zero pixels of an 8-bit
// single-channel mask, in the order of their first pixel in raster order:
// the boxes of cv::connectedComponentsWithStats in label order, background
// left out, found from the rows' runs of pixels without a label image.
// cv::Exception for a mask of another type.
std::vector<cv::Rect> componentBoxes(const cv::Mat& mask);

// destination = 0.5 |d/dx| + 0.5 |d/dy| of the source as 8-bit, each
// derivative by cv::Scharr (useScharr) or a 3 x 3 cv::Sobel into 16-bit signed
// and saturated to 8 bits. An empty source gives an empty destination.
void gradientMagnitude(const cv::Mat& source, cv::Mat& destination, bool useScharr);

// Debug hook for showing an image in a window: this library opens no windows,
// so it does nothing and returns 0.
int showDebugImage(const std::string& windowName, const cv::Mat& image);

// 1 x n float matrix of the column sums (byColumns) or row sums of the first
// channel, divided by the largest sum when that is above 0.
cv::Mat projectionProfile(const cv::Mat& matrix, bool byColumns);

// An 8-bit bar chart of a 1 x n profile of values 0 to 1: column i (vertical,
// length rows x n columns) or row i (n rows x length columns) gets its first
// round(profile[i] * length) elements, at most length, set to value. A
// negative length counts as 0.
cv::Mat profileBarImage(const cv::Mat& profile, bool vertical, int length, uint8_t value);

// The quadrilateral with the corners (top-left, top-right, bottom-right,
// bottom-left) warped onto a size.width x size.height image; bilinear when
// linear is set, else bicubic; outside pixels are 0.
cv::Mat warpQuadToRect(const cv::Mat& image, const std::array<cv::Point2f, 4>& corners, const cv::Size& size,
                       bool linear);

// 64-bit FNV-1a hash of the matrix's element bytes in row order (all channels,
// padding between rows left out); equal contents of one type give equal hashes.
uint64_t matrixHash(const cv::Mat& matrix);

}  // namespace an::core
