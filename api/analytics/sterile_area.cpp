/*
 * Builds a sterile-area block from its zones, watched classes and four limits, and compares two
 * blocks through the description's table.
 */
#include "api/analytics/sterile_area.h"

#include <utility>

namespace an::v1 {

// The arguments map positionally onto SterileAreaFields, so their order must follow its members.
SterileAreaSettings::SterileAreaSettings(std::vector<RoadLane> lanes, std::unordered_set<int32_t> classes,
                                         int64_t previewDelaySec, float minConfidence, float maxWidth,
                                         float maxHeight)
    : LaneHead{std::move(lanes)},
      SterileAreaFields{std::move(classes), previewDelaySec, minConfidence, maxWidth, maxHeight} {}

// Field by field, as the table says.
bool operator==(const SterileAreaSettings& a, const SterileAreaSettings& b) {
    return fields::equal(a, b, SterileAreaDescription::table());
}

}  // namespace an::v1
