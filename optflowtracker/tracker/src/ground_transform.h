#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace OptFlowTracker {

// The tracker's pair of homographies: tracking-scale pixels to ground metres
// and back. Both are empty when the stream has no ground calibration.
struct GroundTransform {
    cv::Mat homography;  // pixels -> metres (3 x 3)
    cv::Mat inverse;     // metres -> pixels (3 x 3)

    GroundTransform() = default;
    GroundTransform(cv::Mat toGroundMatrix, cv::Mat fromGroundMatrix)
        : homography(std::move(toGroundMatrix)), inverse(std::move(fromGroundMatrix)) {}

    bool isEmpty() const { return homography.empty() || inverse.empty(); }

    // Perspective transforms of the points (errors of the image library pass
    // through). An empty input gives an empty result.
    std::vector<cv::Point2d> toGround(const std::vector<cv::Point2d>& points) const;
    std::vector<cv::Point2d> toImage(const std::vector<cv::Point2d>& points) const;
};

}  // namespace OptFlowTracker
