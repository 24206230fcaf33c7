#pragma once

// A polygon prepared for many point tests, for code that asks about thousands
// of points per frame (every history anchor of every track against every
// lane): the answers of cv::pointPolygonTest without distance, computed the
// same way, without OpenCV's per-call overhead, and with the points outside
// the polygon's bounds answered from the bounds alone.

#include <algorithm>
#include <limits>
#include <vector>

#include <opencv2/core/types.hpp>

namespace an::core {

// The closed bounds of a set of points; empty until a point is added.
struct PointBounds {
    float minX = std::numeric_limits<float>::infinity();
    float minY = std::numeric_limits<float>::infinity();
    float maxX = -std::numeric_limits<float>::infinity();
    float maxY = -std::numeric_limits<float>::infinity();

    // A NaN coordinate leaves the bounds as they are (std::min and std::max
    // keep their first argument) and an infinite one widens them: the bounds
    // always hold every finite point added.
    void add(const cv::Point2f& p) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    bool empty() const { return !(minX <= maxX); }
};

class PreparedPolygon {
public:
    // Contains nothing.
    PreparedPolygon() = default;
    // A copy of the polygon (pixels, taken in order, the last point joined to
    // the first). An empty polygon, or one with a non-finite vertex, contains
    // nothing.
    explicit PreparedPolygon(const std::vector<cv::Point2f>& polygon);

    // What cv::pointPolygonTest(polygon, point, false) gives: 1 strictly
    // inside, 0 on an edge or a vertex, -1 outside; -1 for a non-finite point
    // and for a polygon that contains nothing.
    int test(const cv::Point2f& point) const;

    // test(point) > 0, the rule of isPointInsidePolygon (without its error
    // line for an empty polygon). Outside the closed bounds no point is
    // strictly inside (left of them every edge the crossing test counts lies
    // to the right of the point, an even number), so most points of other
    // lanes are answered by four comparisons; a non-finite point fails them.
    bool containsStrictly(const cv::Point2f& point) const {
        return usable_ && point.x >= minX_ && point.x <= maxX_ && point.y >= minY_ && point.y <= maxY_ &&
               crossingTest(point) > 0;
    }

    // False when no point within the bounds can be strictly inside: a set of
    // points whose bounds miss the polygon's bounds need not be tested point
    // by point.
    bool mayContainStrictly(const PointBounds& bounds) const {
        return usable_ && !bounds.empty() && bounds.minX <= maxX_ && bounds.maxX >= minX_ && bounds.minY <= maxY_ &&
               bounds.maxY >= minY_;
    }

    // The polygon it was prepared from.
    const std::vector<cv::Point2f>& points() const { return points_; }

private:
    int crossingTest(const cv::Point2f& point) const;

    std::vector<cv::Point2f> points_;
    bool usable_ = false;
    float minX_ = 0.0f;
    float minY_ = 0.0f;
    float maxX_ = 0.0f;
    float maxY_ = 0.0f;
};

}  // namespace an::core
