/*
 * Applies the homography pair to point lists. toGround uses the forward matrix and toImage uses
 * the inverse, both through one helper that converts any non-double matrix to double before
 * OpenCV's perspective transform.
 */
#include "optflowtracker/tracker/src/ground_transform.h"

#include <opencv2/core.hpp>

namespace OptFlowTracker {

namespace {

// An empty point list or an empty matrix returns an empty vector without calling OpenCV, so a
// transform without calibration yields no points.
std::vector<cv::Point2d> transform(const std::vector<cv::Point2d>& points, const cv::Mat& matrix) {
    std::vector<cv::Point2d> result;
    if (points.empty() || matrix.empty()) {
        return result;
    }
    cv::Mat m = matrix;
    if (m.depth() != CV_64F) matrix.convertTo(m, CV_64F);
    cv::perspectiveTransform(points, result, m);
    return result;
}

}  // namespace

std::vector<cv::Point2d> GroundTransform::toGround(const std::vector<cv::Point2d>& points) const {
    return transform(points, homography);
}

std::vector<cv::Point2d> GroundTransform::toImage(const std::vector<cv::Point2d>& points) const {
    return transform(points, inverse);
}

}  // namespace OptFlowTracker
