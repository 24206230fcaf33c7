#pragma once

// Scene geometry given by the host: zones, lanes, borders and obstacles as
// polygons, and the camera's ground calibration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>

#include "an_export.h"

namespace an::v1 {

// A width and a height.
template <typename T>
struct Size {
    T width{};
    T height{};
};

// The fewest points that enclose an area: no position is ever inside a
// polygon of fewer (an-host refuses such a polygon; an analytic given one
// warns and never finds anything inside it).
inline constexpr std::size_t kMinPolygonPoints = 3;

// A polygon's id with one of its point lists.
struct CustomPolygonIdPoints {
    std::string id;
    std::vector<cv::Point2f> points;
};

// A polygon, given either in frame pixels or normalised: then
// normalizedPoints holds fractions (0 to 1) of the frame width and height and
// normalizedPolyToPixel makes the pixel points for a frame size.
struct AN_API CustomPolygonEntity {
    std::string id;
    std::vector<cv::Point2f> points;            // frame pixels
    std::vector<cv::Point2f> normalizedPoints;  // fractions of the frame size
    bool normalized = false;                    // entered in normalised form

    // The id with the normalised points (not the pixel points).
    CustomPolygonIdPoints getUUIDPoly() const;

    // points[i] = (width * normalizedPoints[i].x, height * normalizedPoints[i].y)
    // in float. The pixel list takes the length of the normalised list; an
    // empty normalised list leaves the pixel points as they are (a polygon
    // entered in pixels keeps its polygon). The flag is not looked at: callers
    // apply this to the polygons they know to be normalised.
    void normalizedPolyToPixel(Size<float> size);
};

struct AN_API StaticObstacle : CustomPolygonEntity {};

struct AN_API RoadLane : CustomPolygonEntity {
    cv::Point2f direction{0.0f, 0.0f};  // driving direction; zero for none

    // True unless |direction.x| + |direction.y| is 0 (a NaN counts as a direction).
    bool hasDirection() const;
};

struct AN_API RoadBorder : CustomPolygonEntity {
    std::string borderText1;
    std::string borderText2;
    cv::Point2f direction{0.0f, 0.0f};  // zero for none
    int32_t borderValue = 0;
    std::unordered_set<int32_t> classes;

    bool hasDirection() const;
};

// The camera's ground calibration: a 3 x 3 homography from image positions to
// ground positions in metres, row by row (value i is row i / 3, column i % 3).
// When normalized is set, the image positions are fractions of the frame
// width and height instead of pixels.
struct GroundCalibration {
    std::array<float, 9> homography{};
    bool normalized = false;
};

// Polygon equality: same id and equal point lists, point by point, as floats
// (the normalised flag is not compared). Lanes also compare the direction;
// borders the direction, value and classes (not the texts). Calibrations
// compare all nine values as floats and the flag. A NaN compares unequal.
AN_API bool operator==(const CustomPolygonEntity& a, const CustomPolygonEntity& b);
AN_API bool operator==(const StaticObstacle& a, const StaticObstacle& b);
AN_API bool operator==(const RoadLane& a, const RoadLane& b);
AN_API bool operator==(const RoadBorder& a, const RoadBorder& b);
AN_API bool operator==(const GroundCalibration& a, const GroundCalibration& b);

inline bool operator!=(const CustomPolygonEntity& a, const CustomPolygonEntity& b) { return !(a == b); }
inline bool operator!=(const StaticObstacle& a, const StaticObstacle& b) { return !(a == b); }
inline bool operator!=(const RoadLane& a, const RoadLane& b) { return !(a == b); }
inline bool operator!=(const RoadBorder& a, const RoadBorder& b) { return !(a == b); }
inline bool operator!=(const GroundCalibration& a, const GroundCalibration& b) { return !(a == b); }

// normalizedPolyToPixel with the size on every element, in order.
AN_API void resizePoly(std::vector<RoadBorder>& polygons, const Size<float>& size);
AN_API void resizePoly(std::vector<RoadLane>& polygons, const Size<float>& size);
AN_API void resizePoly(std::vector<StaticObstacle>& polygons, const Size<float>& size);

}  // namespace an::v1
