#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "optflowtracker/tracker/src/image_view.h"

namespace OptFlowTracker {

// Chooses the feature points by which the tracker follows an object: FAST
// corners inside the object's box, thinned by adaptive non-maximal suppression
// and, when a second frame is given, reduced to corners where the image changed
// between the two frames.
class PointsForTracking {
public:
    PointsForTracking();

    // Corner positions (frame coordinates) inside the box widened by 3 pixels
    // and clipped to the first view: at most 15 for a clipped area below 5000
    // square pixels, else 150 with wantMany and 25 without (more only on ties of
    // the suppression radius). `first` is the frame the corners are found in,
    // `second` the other frame of the motion test (an empty view skips it).
    std::vector<cv::Point2f> get_track_points(const ImageView& first, const ImageView& second,
                                              const cv::Rect2f& box, bool wantMany);

    // FAST corners of the rectangle of `first` (none for a rectangle below 200
    // square pixels or narrower than 8), thinned to n, in frame coordinates;
    // when at least 5 of them pass the motion test against `second`, only
    // those.
    std::vector<cv::KeyPoint> detect(const ImageView& first, const ImageView& second, const cv::Rect& rect,
                                     int32_t n);

    // Keeps the n corners with the largest suppression radius (all tied at the
    // n-th radius stay), strongest first. Nothing changes for n or fewer.
    void points_nms(std::vector<cv::KeyPoint>& keypoints, int32_t n) const;

    // True when the mean absolute difference of the two images over the 5 x 5
    // square around the keypoint is above 20.
    bool check_motion_point(const cv::Mat& first, const cv::Mat& second, const cv::KeyPoint& keypoint) const;

private:
    int32_t maxPoints_ = 400;
    cv::Ptr<cv::FastFeatureDetector> fast_;
};

}  // namespace OptFlowTracker
