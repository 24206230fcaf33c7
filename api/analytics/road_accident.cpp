/*
 * Builds a road-accident block, moving the lanes and danger zones into its head and copying the
 * score threshold, witness time and five weights, and compares two blocks row by row through the
 * description's table.
 */
#include "api/analytics/road_accident.h"

#include <utility>

namespace an::v1 {

// The braces are nested because LaneHead is a base of the aggregate RoadAccidentHead; the seven
// numbers go in positionally, in member order.
RoadAccidentSettings::RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                                           int32_t scoreThreshold, int32_t witnessDurationSec,
                                           int32_t dangerZoneWeight, int32_t stopWeight,
                                           int32_t pedestriansAroundWeight, int32_t vehiclesOverlapWeight,
                                           int32_t speedSpikeWeight)
    : RoadAccidentHead{{std::move(lanes)}, std::move(staticObstacles)},
      RoadAccidentFields{scoreThreshold,          witnessDurationSec,    dangerZoneWeight, stopWeight,
                         pedestriansAroundWeight, vehiclesOverlapWeight, speedSpikeWeight} {}

// Field by field, as the table says.
bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b) {
    return fields::equal(a, b, RoadAccidentDescription::table());
}

}  // namespace an::v1
