/*
 * Picks points for sparse tracking inside a region. selectTrackingPoints runs Harris
 * goodFeaturesToTrack cell by cell. detectKeypoints runs the caller's Feature2D detector and thins
 * its output with adaptiveNonMaxSuppression. Both shift their results from cell or region
 * coordinates back to full-image pixels, then filter them through check_motion_point against the
 * previous frame.
 */
#include "src/core/modules/common/keypoints.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"

namespace an::core {

namespace {

// Caps the number of keypoints that enter suppression. The radius loop compares each keypoint with
// every stronger one, so 600 bounds the work to about 600*599/2 = 179,700 pairs.
constexpr size_t kMaxSuppressionInput = 600;
// Below this many moving points the motion filter is dropped and every point is returned, so a
// mostly still scene still gets points to track.
constexpr int kMinMovingPoints = 5;

// Response as a sort key: a NaN response ranks below every number, so the
// ordering stays strict and weak.
float rankOf(const cv::KeyPoint& keypoint) {
    return std::isnan(keypoint.response) ? -std::numeric_limits<float>::infinity() : keypoint.response;
}

}  // namespace

bool check_motion_point(const cv::Mat& image, const cv::Mat& previous, const cv::Point2f& point) {
    QBenchmark::BenchmarkScope scope("check_motion_point");
    // The window's corner is 2 pixels left of and above the point, truncated toward zero: (10.7,
    // 3.2) gives corner (8, 1) and columns 8..12.
    const float left = std::trunc(point.x - 2.0f);
    const float top = std::trunc(point.y - 2.0f);
    // Off the images (or NaN): no window, and no float-to-int conversion out of range.
    const float width = static_cast<float>(std::min(image.cols, previous.cols));
    const float height = static_cast<float>(std::min(image.rows, previous.rows));
    // A corner at -4 still leaves one column of the 5-wide window on the image, hence -5 rather
    // than 0.
    if (!(left > -5.0f && left < width && top > -5.0f && top < height)) {
        return false;
    }
    // Intersecting with both image rectangles shrinks an edge window: corner x = -1 keeps columns
    // 0..3.
    const cv::Rect window =
        cv::Rect(static_cast<int>(left), static_cast<int>(top), 5, 5) &
        cv::Rect(0, 0, image.cols, image.rows) & cv::Rect(0, 0, previous.cols, previous.rows);
    if (window.empty()) {
        return false;
    }
    cv::Mat difference;
    cv::absdiff(previous(window), image(window), difference);
    // Only the first channel's mean is compared, on the 0-255 scale of 8-bit images.
    return cv::mean(difference)[0] > 20.0;
}

std::vector<cv::Point2f> selectTrackingPoints(const cv::Mat& image, cv::Rect& region, int maxCorners,
                                              const cv::Mat& previous) {
    // The caller's rectangle is updated to the clipped one.
    region &= cv::Rect(0, 0, image.cols, image.rows);
    if (region.empty() || maxCorners <= 0) {
        return {};
    }
    // Each side gets one cell per 65 pixels, rounded up and capped at 3: a 200 x 100 region gives
    // 3 columns and 2 rows.
    const int rows = std::min(static_cast<int>(std::ceil(region.height / 65.0)), 3);
    const int columns = std::min(static_cast<int>(std::ceil(region.width / 65.0)), 3);
    const int cells = rows * columns;
    // The budget grows 10% per extra cell: 6 cells and maxCorners 50 give trunc(1.1^5 * 50) = 80,
    // so perCell = ceil(80 / 6) = 14. The int cap keeps the conversion in range.
    const double boosted = std::trunc(std::pow(1.1, cells - 1) * maxCorners);
    const int perCell = static_cast<int>(
        std::min(std::ceil(boosted / cells), static_cast<double>(std::numeric_limits<int>::max())));
    const int area = region.width * region.height;
    // Larger regions demand a higher corner quality: 0.3 from area 2400, 0.25 from 2000, else 0.2.
    const double quality = area > 2399 ? 0.3 : (area > 1999 ? 0.25 : 0.2);

    std::vector<cv::Point2f> points;
    std::vector<cv::Point2f> corners;
    for (int i = 0; i < rows; ++i) {
        // Cell edges come from floor(i * height / rows), so the cells tile the region without
        // gaps: height 100 in 2 rows gives 0..50 and 50..100.
        const int y0 = region.y + static_cast<int>(std::floor(static_cast<float>(i * region.height) / rows));
        const int y1 = region.y + static_cast<int>(std::floor(static_cast<float>((i + 1) * region.height) / rows));
        for (int j = 0; j < columns; ++j) {
            const int x0 = region.x + static_cast<int>(std::floor(static_cast<float>(j * region.width) / columns));
            const int x1 =
                region.x + static_cast<int>(std::floor(static_cast<float>((j + 1) * region.width) / columns));
            const cv::Rect cell(x0, y0, x1 - x0, y1 - y0);
            // A cell of 8 x 20 fails the size check and contributes only its centre.
            if (cell.area() < 30 || cell.width < 10 || cell.height < 10) {
                points.emplace_back(static_cast<float>(x0) + cell.width * 0.5f,
                                    static_cast<float>(y0) + cell.height * 0.5f);
                continue;
            }
            // The same value serves as the minimum corner distance and the Harris block size.
            // Sides of 10 to 15 make it 1.
            const int distance = std::min(std::min(cell.width, cell.height) / 8, 30);
            corners.clear();
            cv::goodFeaturesToTrack(image(cell), corners, perCell, quality, distance, cv::noArray(), distance,
                                    true, 0.04);
            for (const cv::Point2f& corner : corners) {
                points.emplace_back(corner.x + static_cast<float>(x0), corner.y + static_cast<float>(y0));
            }
        }
    }
    // Without a previous frame there is nothing to compare, so every point is kept.
    if (previous.empty()) {
        return points;
    }
    std::vector<cv::Point2f> moving;
    std::copy_if(points.begin(), points.end(), std::back_inserter(moving),
                 [&](const cv::Point2f& p) { return check_motion_point(image, previous, p); });
    return moving.size() >= kMinMovingPoints ? moving : points;
}

std::vector<cv::KeyPoint> detectKeypoints(const cv::Mat& image, const cv::Rect& region, cv::Feature2D& detector,
                                          int n, const cv::Mat& previous) {
    const cv::Rect clipped = region & cv::Rect(0, 0, image.cols, image.rows);
    // A clipped region of 14 x 14 (area 196) returns no keypoints without running the detector.
    if (clipped.area() < 200) {
        return {};
    }
    std::vector<cv::KeyPoint> keypoints;
    {
        QBenchmark::BenchmarkScope scope("keypoint_detection");
        detector.detect(image(clipped), keypoints);
        scope.nextStep("keypoint_nms");
        // Suppression runs on region coordinates; shifting afterwards does not change any
        // distance.
        adaptiveNonMaxSuppression(keypoints, n);
    }
    const cv::Point2f offset(static_cast<float>(clipped.x), static_cast<float>(clipped.y));
    for (cv::KeyPoint& keypoint : keypoints) {
        keypoint.pt += offset;
    }
    if (previous.empty()) {
        return keypoints;
    }
    std::vector<cv::KeyPoint> moving;
    std::copy_if(keypoints.begin(), keypoints.end(), std::back_inserter(moving),
                 [&](const cv::KeyPoint& k) { return check_motion_point(image, previous, k.pt); });
    return moving.size() >= kMinMovingPoints ? moving : keypoints;
}

void adaptiveNonMaxSuppression(std::vector<cv::KeyPoint>& keypoints, int n) {
    // In this early return the keypoints also keep their original, unsorted order.
    if (n <= 0 || keypoints.size() < static_cast<size_t>(n)) {
        return;
    }
    // Sorted strongest first, so the inner loop below only ever needs the earlier entries.
    std::sort(keypoints.begin(), keypoints.end(),
              [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return rankOf(a) > rankOf(b); });
    if (keypoints.size() > kMaxSuppressionInput) {
        keypoints.resize(kMaxSuppressionInput);
    }
    const size_t count = keypoints.size();
    std::vector<double> radii(count, std::numeric_limits<double>::max());
    for (size_t i = 0; i < count; ++i) {
        // Each keypoint's radius is its distance to the nearest earlier keypoint above 1.11 times
        // its response. Because the list is sorted, the scan stops at the first weaker one. The
        // first keypoint keeps the maximum double and so always survives.
        const double stronger = 1.11 * rankOf(keypoints[i]);
        for (size_t j = 0; j < i && rankOf(keypoints[j]) > stronger; ++j) {
            const double dx = static_cast<double>(keypoints[i].pt.x) - keypoints[j].pt.x;
            const double dy = static_cast<double>(keypoints[i].pt.y) - keypoints[j].pt.y;
            radii[i] = std::min(radii[i], std::sqrt(dx * dx + dy * dy));
        }
    }
    std::vector<double> sorted = radii;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // Radii {max, 40, 25, 25, 10} with n = 3 give a threshold of 25, and four keypoints stay.
    const double threshold = sorted[std::min(static_cast<size_t>(n), count) - 1];
    std::vector<cv::KeyPoint> kept;
    kept.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Survivors keep their response order.
        if (radii[i] >= threshold) {
            kept.push_back(keypoints[i]);
        }
    }
    keypoints = std::move(kept);
}

}  // namespace an::core
