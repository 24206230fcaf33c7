/*
 * Picks feature points for optical-flow tracking inside a box. get_track_points widens the box,
 * passes it through roundAndClip with the frame rectangle and chooses how many points to ask for.
 * detect runs the FAST detector built in the constructor on that region of the first frame and
 * thins the corners with points_nms. It then prefers corners whose surroundings change between the
 * two frames, as judged by check_motion_point.
 */
#include "optflowtracker/tracker/src/points_for_tracking.h"

#include <algorithm>
#include <cfloat>
#include <functional>

#include "benchmark/qbenchmark.h"
#include "optflowtracker/tracker/src/rect_rounding.h"
#include "optflowtracker/tracker/src/timed_block.h"

namespace OptFlowTracker {

// FAST with threshold 20, non-maximum suppression and the 9-of-16 circle.
PointsForTracking::PointsForTracking()
    : fast_(cv::FastFeatureDetector::create(20, true, cv::FastFeatureDetector::TYPE_9_16)) {}

std::vector<cv::Point2f> PointsForTracking::get_track_points(const ImageView& first, const ImageView& second,
                                                             const cv::Rect2f& box, bool wantMany) {
    QBenchmark::BenchmarkScope scope("get_track_points");
    // The box is widened by 3 pixels on each side; negative frame sizes become an empty frame
    // rectangle.
    const cv::Rect rect = roundAndClip(box.x - 3.0f, box.y - 3.0f, box.width + 6.0f, box.height + 6.0f,
                                       cv::Rect(0, 0, std::max(first.width, 0), std::max(first.height, 0)));
    // e.g. a 60 x 60 box widens to 66 x 66 = 4356 < 5000, so 15 points are requested whatever
    // wantMany says.
    const int32_t n = rect.area() < 5000 ? 15 : (wantMany ? 150 : 25);

    const std::vector<cv::KeyPoint> keypoints = detect(first, second, rect, n);
    std::vector<cv::Point2f> points;
    points.reserve(keypoints.size());
    for (const auto& k : keypoints) points.push_back(k.pt);
    return points;
}

std::vector<cv::KeyPoint> PointsForTracking::detect(const ImageView& first, const ImageView& second,
                                                    const cv::Rect& rectIn, int32_t n) {
    std::vector<cv::KeyPoint> keypoints;
    // Never read outside the first frame, whatever rectangle the caller gives.
    const cv::Rect rect = rectIn & cv::Rect(0, 0, std::max(first.width, 0), std::max(first.height, 0));
    // Regions under 200 pixels, or under 8 pixels on either side, give no points.
    if (rect.area() < 200 || rect.width < 8 || rect.height < 8) {
        return keypoints;
    }

    TimedBlock timing("detect", __FILE__, __LINE__);
    const cv::Mat firstImage = first.toMat();
    if (first.isDevice() || firstImage.empty()) {
        return keypoints;
    }
    // Corners are found in the sub-image, so their positions are relative to rect until origin is
    // added below.
    fast_->detect(firstImage(rect), keypoints);
    points_nms(keypoints, n);
    const cv::Point2f origin(static_cast<float>(rect.x), static_cast<float>(rect.y));
    for (auto& k : keypoints) k.pt += origin;

    const cv::Mat secondImage = second.toMat();
    std::vector<cv::KeyPoint> moving;
    moving.reserve(keypoints.size());
    for (const auto& k : keypoints) {
        // Without a second frame every corner counts as moving.
        if (secondImage.empty() || check_motion_point(firstImage, secondImage, k)) moving.push_back(k);
    }
    // Moving corners are returned only when at least 5 remain; otherwise every corner is returned.
    if (moving.size() >= 5) {
        return moving;
    }
    return keypoints;
}

void PointsForTracking::points_nms(std::vector<cv::KeyPoint>& keypoints, int32_t n) const {
    QBenchmark::BenchmarkScope scope("points_nms");
    if (n <= 0) {
        keypoints.clear();
        return;
    }
    if (keypoints.size() <= static_cast<size_t>(n)) {
        return;
    }
    std::stable_sort(keypoints.begin(), keypoints.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    // Truncating to the maxPoints_ strongest corners bounds the quadratic radius scan below.
    if (keypoints.size() > static_cast<size_t>(maxPoints_)) {
        keypoints.resize(static_cast<size_t>(maxPoints_));
    }
    if (keypoints.size() <= static_cast<size_t>(n)) {
        return;
    }

    // Suppression radius: squared distance to the nearest clearly stronger
    // corner (response more than 1.11 times larger). Sorted by response, the
    // clearly stronger ones are a prefix, so the scan stops at the first one
    // that is not.
    const size_t count = keypoints.size();
    std::vector<float> radius(count, FLT_MAX);
    // Index 0, the strongest corner, keeps FLT_MAX, as does any corner with no clearly stronger
    // one before it.
    for (size_t i = 1; i < count; ++i) {
        const float limit = keypoints[i].response * 1.11f;
        float best = FLT_MAX;
        for (size_t j = 0; j < i && keypoints[j].response > limit; ++j) {
            const cv::Point2f d = keypoints[j].pt - keypoints[i].pt;
            best = std::min(best, d.x * d.x + d.y * d.y);
        }
        radius[i] = best;
    }

    std::vector<float> sorted = radius;
    // threshold is the n-th largest radius, and every corner with at least that radius is kept, so
    // ties can keep more than n. Example: radii FLT_MAX, 25, 9, 4 with n = 2 give threshold 25 and
    // keep the first two.
    std::nth_element(sorted.begin(), sorted.begin() + (n - 1), sorted.end(), std::greater<float>());
    const float threshold = sorted[static_cast<size_t>(n - 1)];

    std::vector<cv::KeyPoint> kept;
    kept.reserve(static_cast<size_t>(n));
    // The kept corners stay in descending response order.
    for (size_t i = 0; i < count; ++i) {
        if (radius[i] >= threshold) kept.push_back(keypoints[i]);
    }
    keypoints.swap(kept);
}

bool PointsForTracking::check_motion_point(const cv::Mat& first, const cv::Mat& second,
                                           const cv::KeyPoint& keypoint) const {
    QBenchmark::BenchmarkScope scope("check_motion_point");
    // A 5 x 5 square whose corner is the truncated point minus 2; e.g. point (10.7, 4.2) covers
    // columns 8 to 12 and rows 2 to 6.
    const cv::Rect square(static_cast<int>(keypoint.pt.x - 2.0f), static_cast<int>(keypoint.pt.y - 2.0f), 5, 5);
    // Clipped to both images, so frames of different sizes are never read
    // outside their pixels.
    const cv::Rect clipped =
        square & cv::Rect(0, 0, first.cols, first.rows) & cv::Rect(0, 0, second.cols, second.rows);
    if (clipped.empty()) {
        return false;
    }
    cv::Mat difference;
    cv::absdiff(first(clipped), second(clipped), difference);
    // Only the first channel's mean absolute difference over the clipped square is compared, and
    // it must exceed 20.
    return static_cast<float>(cv::mean(difference)[0]) > 20.0f;
}

}  // namespace OptFlowTracker
