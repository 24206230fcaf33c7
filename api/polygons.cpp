/*
 * Turns normalised polygon points into pixels, tests whether lanes and borders carry a direction,
 * and defines the polygons' equality. The three resizePoly overloads share one template loop that
 * calls normalizedPolyToPixel on each element in order. The equality of each derived type reuses
 * the base comparison before comparing its own fields.
 */
#include "api/polygons.h"

#include <cmath>

namespace an::v1 {

namespace {

// fabs makes -0.0f count as zero too: (0, -0) has no direction, while (0.5, 0) has one.
bool hasNonZeroDirection(const cv::Point2f& direction) {
    // Written as "not equal to 0" so that a NaN counts as a direction.
    return std::fabs(direction.x) + std::fabs(direction.y) != 0.0f;
}

template <typename Polygon>
void resizeAll(std::vector<Polygon>& polygons, const Size<float>& size) {
    for (auto& polygon : polygons) {
        polygon.normalizedPolyToPixel(size);
    }
}

}  // namespace

CustomPolygonIdPoints CustomPolygonEntity::getUUIDPoly() const {
    return CustomPolygonIdPoints{id, normalizedPoints};
}

void CustomPolygonEntity::normalizedPolyToPixel(Size<float> size) {
    if (normalizedPoints.empty()) {
        return;
    }
    // The pixel list takes exactly the normalised list's length, shrinking or growing as needed.
    // Example: on a 1920 x 1080 frame, the point (0.5, 0.25) becomes (960, 270).
    points.resize(normalizedPoints.size());
    for (std::size_t i = 0; i < normalizedPoints.size(); ++i) {
        points[i] = cv::Point2f(size.width * normalizedPoints[i].x, size.height * normalizedPoints[i].y);
    }
}

bool RoadLane::hasDirection() const { return hasNonZeroDirection(direction); }

bool RoadBorder::hasDirection() const { return hasNonZeroDirection(direction); }

// Both point lists are compared. Two polygons with equal normalised points but pixel points made
// for different frame sizes are therefore unequal.
bool operator==(const CustomPolygonEntity& a, const CustomPolygonEntity& b) {
    // cv::Point2f compares x and y as floats, so a NaN makes points unequal.
    return a.id == b.id && a.points == b.points && a.normalizedPoints == b.normalizedPoints;
}

// StaticObstacle adds no fields, so the base comparison is its whole comparison.
bool operator==(const StaticObstacle& a, const StaticObstacle& b) {
    return static_cast<const CustomPolygonEntity&>(a) == static_cast<const CustomPolygonEntity&>(b);
}

bool operator==(const RoadLane& a, const RoadLane& b) {
    return static_cast<const CustomPolygonEntity&>(a) == static_cast<const CustomPolygonEntity&>(b) &&
           a.direction == b.direction;
}

// classes is an unordered_set, so only the set of codes matters, not the order in which they were
// inserted.
bool operator==(const RoadBorder& a, const RoadBorder& b) {
    return static_cast<const CustomPolygonEntity&>(a) == static_cast<const CustomPolygonEntity&>(b) &&
           a.direction == b.direction && a.borderValue == b.borderValue && a.classes == b.classes;
}

bool operator==(const GroundCalibration& a, const GroundCalibration& b) {
    // Element-wise float comparison (std::array's == uses the elements' ==).
    return a.homography == b.homography && a.normalized == b.normalized;
}

void resizePoly(std::vector<RoadBorder>& polygons, const Size<float>& size) { resizeAll(polygons, size); }

void resizePoly(std::vector<RoadLane>& polygons, const Size<float>& size) { resizeAll(polygons, size); }

void resizePoly(std::vector<StaticObstacle>& polygons, const Size<float>& size) { resizeAll(polygons, size); }

}  // namespace an::v1
