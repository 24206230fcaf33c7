#pragma once

#include <algorithm>
#include <cmath>

#include <opencv2/core/types.hpp>

namespace OptFlowTracker {

// Rounds x, y, width and height each to the nearest integer (ties to even, as
// cvRound does) and intersects the rectangle with `bounds`. The edges are
// computed and clipped in double precision before anything is converted, so
// absurd boxes cannot overflow; a box with a non-finite value, or no overlap,
// gives the empty rectangle (0, 0, 0, 0).
inline cv::Rect roundAndClip(double x, double y, double width, double height, const cv::Rect& bounds) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) {
        return cv::Rect();
    }
    const double rx = std::nearbyint(x);
    const double ry = std::nearbyint(y);
    const double left = std::max(rx, static_cast<double>(bounds.x));
    const double top = std::max(ry, static_cast<double>(bounds.y));
    const double right = std::min(rx + std::nearbyint(width), static_cast<double>(bounds.x) + bounds.width);
    const double bottom = std::min(ry + std::nearbyint(height), static_cast<double>(bounds.y) + bounds.height);
    if (!(right > left) || !(bottom > top)) return cv::Rect();
    return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                    static_cast<int>(bottom - top));
}

}  // namespace OptFlowTracker
