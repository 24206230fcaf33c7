/*
 * Converts the host's lane and obstacle polygons into an::core types through one shared copy
 * routine. That routine also makes a normalised polygon's pixel list as long as its normalised
 * list. Lanes can then be grouped by id, with each group holding indices into the original list.
 */
#include "src/core/modules/common/zone_polygons.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace an::core {

namespace {

// The pixel list of a normalised polygon takes the length of its normalised
// list, so that scaling it to a frame size can walk both lists together.
void copyPolygon(const an::v1::CustomPolygonEntity& from, CustomPolygonEntity& to) {
    to.id = from.id;
    to.points = from.points;
    to.normalizedPoints = from.normalizedPoints;
    to.normalized = from.normalized;
    if (!to.normalized) {
        return;
    }
    if (to.normalizedPoints.empty()) {
        // A normalised polygon without normalised points would leave the per-frame scaling nothing
        // to scale from.
        throw std::runtime_error("Polygon \"" + to.id + "\" is marked as normalized but has no normalized points");
    }
    // This drops extra pixel points or appends (0, 0) ones.
    to.points.resize(to.normalizedPoints.size());
}

}  // namespace

CustomPolygonEntity::CustomPolygonEntity(std::string id, std::vector<cv::Point2f> points,
                                         std::vector<cv::Point2f> normalizedPoints, bool normalized)
    : id(std::move(id)),
      points(std::move(points)),
      normalizedPoints(std::move(normalizedPoints)),
      normalized(normalized) {}

// Returns the normalised points, not the pixel ones.
CustomPolygonIdPoints CustomPolygonEntity::getUUIDPoly() const { return CustomPolygonIdPoints{id, normalizedPoints}; }

RoadLane::RoadLane(std::string id, std::vector<cv::Point2f> points, std::vector<cv::Point2f> normalizedPoints,
                   bool normalized, cv::Point2f direction)
    : CustomPolygonEntity(std::move(id), std::move(points), std::move(normalizedPoints), normalized),
      direction(direction) {}

RoadLane toCoreRoadLane(const an::v1::RoadLane& lane) {
    RoadLane result;
    // copyPolygon fills only the base-class fields, so the lane's direction is copied separately.
    copyPolygon(lane, result);
    result.direction = lane.direction;
    return result;
}

StaticObstacle toCoreStaticObstacle(const an::v1::StaticObstacle& obstacle) {
    StaticObstacle result;
    copyPolygon(obstacle, result);
    return result;
}

std::vector<LaneIdGroup> groupLanesById(const std::vector<RoadLane>& lanes) {
    std::vector<LaneIdGroup> groups;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        // A linear search per lane keeps the groups in first-appearance order: ids A, B, A give
        // A:{0, 2} and B:{1}.
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const LaneIdGroup& g) { return g.id == lanes[i].id; });
        if (group == groups.end()) {
            groups.push_back(LaneIdGroup{lanes[i].id, {}});
            // push_back may reallocate the vector, so the iterator is taken again from the new
            // end.
            group = groups.end() - 1;
        }
        group->lanes.push_back(i);
    }
    return groups;
}

}  // namespace an::core
