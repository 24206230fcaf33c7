#pragma once

// Point selection for sparse tracking inside a region of interest: corners on
// a grid of cells, detector keypoints thinned by adaptive non-maximal
// suppression, and the motion test both use to prefer points on moving
// content. Images are 8-bit; points and keypoints are in full-image pixels.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace an::core {

// True when the mean absolute difference between the two images (first
// channel) over the 5 x 5 window around the point, clipped to both images, is
// above 20. An empty window (the point off the images, or not finite) gives
// false. Images of different types are refused by OpenCV (cv::Exception).
bool check_motion_point(const cv::Mat& image, const cv::Mat& previous, const cv::Point2f& point);

// Up to about maxCorners Harris corners of the 8-bit gray image inside the
// region, spread over a grid of at most 3 x 3 cells of about 65 pixels; a
// cell too small for corners (area below 30 or a side below 10) gives its
// centre. The region is clipped to the image and written back. With a
// previous image, the points that pass check_motion_point are returned when
// there are at least 5 of them; otherwise all points are. A region that does
// not meet the image, or maxCorners <= 0, gives no points.
std::vector<cv::Point2f> selectTrackingPoints(const cv::Mat& image, cv::Rect& region, int maxCorners,
                                              const cv::Mat& previous);

// The detector's keypoints in the region (clipped to the image), thinned to
// about n by adaptiveNonMaxSuppression, then, with a previous image, those on
// moving content when there are at least 5 of them. A clipped region of area
// below 200 gives none.
std::vector<cv::KeyPoint> detectKeypoints(const cv::Mat& image, const cv::Rect& region, cv::Feature2D& detector,
                                          int n, const cv::Mat& previous);

// Keeps the keypoints best spread over the image: sorted by response (largest
// first), at most the 600 strongest, each rated by its distance to the nearest
// clearly stronger one (response above 1.11 times its own); those whose
// distance is at least the min(n, count)-th largest stay, so ties can keep
// more than n. The strongest always stays. Fewer than n keypoints, or
// n <= 0, leave the list unchanged.
void adaptiveNonMaxSuppression(std::vector<cv::KeyPoint>& keypoints, int n);

}  // namespace an::core
