/*
 * Implements the flow and box helpers: means and rank quantiles of floats and points, rectangle
 * interpolation and comparison, and angle wrapping. Two estimators are built on these.
 * robustFlowVector combines flowMean, wrapAngle2Pi and flowQuantile to find a track's shift.
 * scaleFromFlow applies flowQuantile to per-point stretches to find a box's new size. Every
 * function takes its inputs by value or const reference and keeps no state.
 */
#include "optflowtracker/tracker/src/motion_utils.h"

#include "common/rect_inside.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace OptFlowTracker {

namespace {
constexpr float kTwoPi = static_cast<float>(2.0 * CV_PI);
}

cv::Point2f flowMean(const std::vector<cv::Point2f>& vectors) {
    if (vectors.empty()) return cv::Point2f(0.0f, 0.0f);
    double sx = 0.0;
    double sy = 0.0;
    for (const auto& v : vectors) {
        sx += v.x;
        sy += v.y;
    }
    const double n = static_cast<double>(vectors.size());
    return cv::Point2f(static_cast<float>(sx / n), static_cast<float>(sy / n));
}

float floatMean(const std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    double sum = 0.0;
    for (float v : values) sum += v;
    return static_cast<float>(sum / static_cast<double>(values.size()));
}

float flowQuantile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    // Example: 5 values with q = 0.5 give 2.5, truncated to rank 2, the middle element; 4 values
    // give rank 2, the upper middle. A non-finite product falls back to rank 0, and a negative q
    // is clamped to rank 0.
    const float product = static_cast<float>(values.size()) * q;
    long rank = std::isfinite(product) ? static_cast<long>(product) : 0;
    rank = std::clamp<long>(rank, 0, static_cast<long>(values.size()) - 1);
    // nth_element only partially reorders the local copy; the caller's vector is passed by value
    // and stays untouched.
    std::nth_element(values.begin(), values.begin() + rank, values.end());
    return values[static_cast<size_t>(rank)];
}

cv::Point2f flowPointQuantile(const std::vector<cv::Point2f>& points, float q) {
    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(points.size());
    ys.reserve(points.size());
    for (const auto& p : points) {
        xs.push_back(p.x);
        ys.push_back(p.y);
    }
    // x and y are ranked separately, so the result need not be one of the input points.
    return cv::Point2f(flowQuantile(std::move(xs), q), flowQuantile(std::move(ys), q));
}

cv::Rect2f lerpRect(const cv::Rect2f& a, const cv::Rect2f& b, double t) {
    // t is not clamped: t = 0 gives a, t = 1 gives b, and values outside [0, 1] extrapolate.
    auto mix = [t](float u, float v) { return static_cast<float>(u * (1.0 - t) + v * t); };
    return cv::Rect2f(mix(a.x, b.x), mix(a.y, b.y), mix(a.width, b.width), mix(a.height, b.height));
}

bool rectInsideRect(const cv::Rect2f& a, const cv::Rect2f& b) { return an::core::isRectInside(a, b); }

double areaRatio(const cv::Rect2f& a, const cv::Rect2f& b) {
    const double areaA = static_cast<double>(a.width) * a.height;
    const double areaB = static_cast<double>(b.width) * b.height;
    const double larger = std::max(areaA, areaB);
    const double smaller = std::min(areaA, areaB);
    // Example: areas 20 and 5 give 4. A zero or negative area counts as empty: the ratio is
    // infinite when the other area is positive, and 1 otherwise.
    if (smaller > 0.0) return larger / smaller;
    if (larger > 0.0) return std::numeric_limits<double>::infinity();
    return 1.0;
}

float wrapAngle2Pi(float angle) {
    // Non-finite angles map to 0, since they could never be brought into range by the loops.
    if (!std::isfinite(angle)) return 0.0f;
    // Far-out values first come near the range in one step, so the loops below
    // stay short and always end.
    if (std::fabs(angle) > 64.0f * kTwoPi) angle = std::fmod(angle, kTwoPi);
    while (angle < 0.0f) angle += kTwoPi;
    while (angle > kTwoPi) angle -= kTwoPi;
    return angle;
}

cv::Point2f robustFlowVector(const std::vector<cv::Point2f>& flows) {
    // Fewer than 4 vectors take the plain mean; an empty list gives (0, 0).
    if (flows.size() < 4) return flowMean(flows);

    std::vector<float> angles;
    std::vector<float> lengths;
    angles.reserve(flows.size());
    lengths.reserve(flows.size());
    for (const auto& v : flows) {
        const double length = std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y);
        // Vectors shorter than 0.1 pixel are left out of both the angle and the length statistics.
        if (length >= 0.1) {
            angles.push_back(std::atan2(v.y, v.x));
            lengths.push_back(static_cast<float>(length));
        }
    }
    // Example: 10 flows of which 4 move at least 0.1 pixel give 0.4 < 0.5, so the per-axis median
    // of all 10 is returned.
    if (static_cast<double>(angles.size()) / static_cast<double>(flows.size()) < 0.5) {
        return flowPointQuantile(flows, 0.5f);
    }

    // Measure the angles from the direction opposite to the mean flow, so the
    // bulk of them sits near pi, far from the wrap-around.
    const cv::Point2f mean = flowMean(flows);
    // Example: a mean flow at angle 0 gives reference pi, so flows near 0 or near 2 pi land near
    // pi. A median of 3.0 then maps back to 3.0 + pi, about 6.14.
    const float reference = wrapAngle2Pi(std::atan2(mean.y, mean.x) - static_cast<float>(CV_PI));
    for (float& a : angles) a = wrapAngle2Pi(a - reference);
    const float medianAngle = flowQuantile(std::move(angles), 0.5f);
    // The length is ranked on its own, independently of the directions, over the moving vectors
    // only.
    const float length = flowQuantile(std::move(lengths), 0.65f);
    const float angle = wrapAngle2Pi(medianAngle + reference);
    return cv::Point2f(std::cos(angle) * length, std::sin(angle) * length);
}

cv::Point2f scaleFromFlow(cv::Point2f c0, cv::Point2f c1, const std::vector<cv::Point2f>& previous,
                          const std::vector<cv::Point2f>& next, cv::Point2f size) {
    std::vector<float> stretchX;
    std::vector<float> stretchY;
    // When the lists differ in size, only their common prefix is used.
    const size_t n = std::min(previous.size(), next.size());
    stretchX.reserve(n);
    stretchY.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // d is the point's motion relative to the centre's motion. Example: c0 = (0, 0), c1 = (1,
        // 0), previous (10, 0) and next (13, 0) give d.x = 2 and dx = 10, so the stretch is 0.2. A
        // median of 0.2 gives fx = 1.1, turning width 100 into 110.
        const cv::Point2f d = (next[i] - c1) - (previous[i] - c0);
        const float dx = previous[i].x - c0.x;
        const float dy = previous[i].y - c0.y;
        // Points within 2 pixels of the centre on an axis are skipped, so a near-zero offset never
        // becomes the divisor.
        if (std::fabs(dx) > 2.0f) {
            // The sign of dx makes outward motion positive on both sides: a point at dx = -10
            // moving by d.x = -2 also gives +0.2.
            stretchX.push_back((dx >= 0.0f ? 1.0f : -1.0f) * d.x / std::fabs(dx));
        }
        if (std::fabs(dy) > 2.0f) {
            stretchY.push_back((dy >= 0.0f ? 1.0f : -1.0f) * d.y / std::fabs(dy));
        }
    }
    const float fx = stretchX.empty() ? 1.0f : flowQuantile(std::move(stretchX), 0.5f) * 0.5f + 1.0f;
    const float fy = stretchY.empty() ? 1.0f : flowQuantile(std::move(stretchY), 0.5f) * 0.5f + 1.0f;
    return cv::Point2f(fx * size.x, fy * size.y);
}

}  // namespace OptFlowTracker
