#include "src/core/modules/common/prepared_polygon.h"

#include <algorithm>
#include <cmath>

namespace an::core {

namespace {

bool isFinite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

PreparedPolygon::PreparedPolygon(const std::vector<cv::Point2f>& polygon) : points_(polygon) {
    usable_ = !points_.empty() && std::all_of(points_.begin(), points_.end(), isFinite);
    if (!usable_) {
        return;
    }
    minX_ = maxX_ = points_.front().x;
    minY_ = maxY_ = points_.front().y;
    for (const cv::Point2f& p : points_) {
        minX_ = std::min(minX_, p.x);
        maxX_ = std::max(maxX_, p.x);
        minY_ = std::min(minY_, p.y);
        maxY_ = std::max(maxY_, p.y);
    }
}

int PreparedPolygon::test(const cv::Point2f& point) const {
    if (!usable_ || !isFinite(point)) {
        return -1;
    }
    // Above, below or right of the bounds every edge is skipped by the
    // crossing test below, which then answers -1. (Left of the bounds a point
    // within rounding of a vertex can still come out as on the edge.)
    if (point.y < minY_ || point.y > maxY_ || point.x > maxX_) {
        return -1;
    }
    return crossingTest(point);
}

// cv::pointPolygonTest's test of a float contour without distance, step by
// step: differences in float, cross products in double.
int PreparedPolygon::crossingTest(const cv::Point2f& pt) const {
    int counter = 0;
    cv::Point2f v = points_.back();
    for (const cv::Point2f& next : points_) {
        const cv::Point2f v0 = v;
        v = next;
        if ((v0.y <= pt.y && v.y <= pt.y) || (v0.y > pt.y && v.y > pt.y) || (v0.x < pt.x && v.x < pt.x)) {
            if (pt.y == v.y &&
                (pt.x == v.x || (pt.y == v0.y && ((v0.x <= pt.x && pt.x <= v.x) || (v.x <= pt.x && pt.x <= v0.x))))) {
                return 0;
            }
            continue;
        }
        double dist = static_cast<double>(pt.y - v0.y) * static_cast<double>(v.x - v0.x) -
                      static_cast<double>(pt.x - v0.x) * static_cast<double>(v.y - v0.y);
        if (dist == 0.0) {
            return 0;
        }
        if (v.y < v0.y) {
            dist = -dist;
        }
        counter += dist > 0.0 ? 1 : 0;
    }
    return counter % 2 == 0 ? -1 : 1;
}

}  // namespace an::core
