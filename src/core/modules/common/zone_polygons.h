#pragma once

// The lanes, zones and obstacles in the analytics' own form (an::core
// polygons), made from the host's polygons.

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/polygons.h"

namespace an::core {

using an::v1::CustomPolygonIdPoints;

// A polygon: the id, its points in frame pixels and, for a polygon the host
// gave in fractions of the frame size (normalized set), those fractions.
// For a normalised polygon both lists have the same length: the analytics
// recompute points[i] from normalizedPoints[i] for each frame size.
class CustomPolygonEntity {
public:
    CustomPolygonEntity() = default;
    CustomPolygonEntity(std::string id, std::vector<cv::Point2f> points, std::vector<cv::Point2f> normalizedPoints,
                        bool normalized);
    CustomPolygonEntity(const CustomPolygonEntity&) = default;
    CustomPolygonEntity& operator=(const CustomPolygonEntity&) = default;
    CustomPolygonEntity(CustomPolygonEntity&&) = default;
    CustomPolygonEntity& operator=(CustomPolygonEntity&&) = default;
    virtual ~CustomPolygonEntity() = default;

    // The id with the polygon as the host gave it (the normalised points).
    virtual CustomPolygonIdPoints getUUIDPoly() const;

    std::string id;
    std::vector<cv::Point2f> points;            // frame pixels
    std::vector<cv::Point2f> normalizedPoints;  // fractions of the frame width and height
    bool normalized = false;
};

class StaticObstacle : public CustomPolygonEntity {
public:
    using CustomPolygonEntity::CustomPolygonEntity;
};

class RoadLane : public CustomPolygonEntity {
public:
    RoadLane() = default;
    RoadLane(std::string id, std::vector<cv::Point2f> points, std::vector<cv::Point2f> normalizedPoints,
             bool normalized, cv::Point2f direction);

    cv::Point2f direction{0.0f, 0.0f};  // driving direction; (0, 0) for none
};

// The host's polygons in the analytics' form: id, points, normalised points,
// flag (and for a lane its direction) are copied. A normalised polygon whose
// pixel list does not have the length of its normalised list gets a pixel
// list of that length (the points beyond the given ones start at (0, 0) and
// are filled when the analytic scales the polygon to its first frame).
// std::runtime_error for a polygon flagged as normalised without normalised
// points.
RoadLane toCoreRoadLane(const an::v1::RoadLane& lane);
StaticObstacle toCoreStaticObstacle(const an::v1::StaticObstacle& obstacle);

// The lanes of one id: their indices in a lane list, in list order.
struct LaneIdGroup {
    std::string id;
    std::vector<std::size_t> lanes;
};

// The lanes grouped by id, for analytics that judge and name a lane by its
// id whatever number of polygons it has: one group per id, in the order of
// each id's first lane.
std::vector<LaneIdGroup> groupLanesById(const std::vector<RoadLane>& lanes);

}  // namespace an::core
