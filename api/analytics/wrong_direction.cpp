/*
 * Builds a wrong-direction block and compares two blocks through the description's table, whose
 * ignored class row leaves extraSet out of the comparison.
 */
#include "api/analytics/wrong_direction.h"

#include <utility>

namespace an::v1 {

// Angle first, then box share, as in WrongDirectionFields; both are floats, so a swap would still
// compile.
WrongDirectionSettings::WrongDirectionSettings(std::vector<RoadLane> lanes, float minAngle,
                                               float boxAreaPortionInsideLaneForEventRaise,
                                               std::unordered_set<int32_t> extraSet)
    : LaneHead{std::move(lanes)},
      WrongDirectionFields{minAngle, boxAreaPortionInsideLaneForEventRaise, std::move(extraSet)} {}

// Field by field, as the table says.
bool operator==(const WrongDirectionSettings& a, const WrongDirectionSettings& b) {
    return fields::equal(a, b, WrongDirectionDescription::table());
}

}  // namespace an::v1
