/*
 * Builds a lost-cargo block from its lanes and five limits, and compares two blocks by walking the
 * description's table.
 */
#include "api/analytics/lost_cargo.h"

#include <utility>

namespace an::v1 {

// The limits are given positionally, so their order must match the members of LostCargoFields.
LostCargoSettings::LostCargoSettings(std::vector<RoadLane> lanes, float minConfidence, float minCargoWidth,
                                     float maxCargoWidth, float minCargoHeight, float maxCargoHeight)
    : LaneHead{std::move(lanes)},
      LostCargoFields{minConfidence, minCargoWidth, maxCargoWidth, minCargoHeight, maxCargoHeight} {}

// Field by field, as the table says.
bool operator==(const LostCargoSettings& a, const LostCargoSettings& b) {
    return fields::equal(a, b, LostCargoDescription::table());
}

}  // namespace an::v1
