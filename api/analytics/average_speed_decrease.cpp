/*
 * Builds and compares the average-speed-decrease block. Equality walks the description's table, so
 * a row added there changes the comparison without any change in this file.
 */
#include "api/analytics/average_speed_decrease.h"

#include <utility>

namespace an::v1 {

// The bases are initialized in declaration order. The numbers fill AverageSpeedDecreaseFields by
// position, so the parameter order must match its member order.
AverageSpeedDecreaseSettings::AverageSpeedDecreaseSettings(std::vector<RoadLane> lanes, int32_t thresholdKmh,
                                                           int32_t windowSec, int32_t minSamples,
                                                           int32_t hysteresisKmh)
    : LaneHead{std::move(lanes)}, AverageSpeedDecreaseFields{thresholdKmh, windowSec, minSamples, hysteresisKmh} {}

// Field by field, as the table says.
bool operator==(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b) {
    // Every row is Compared, so all five fields count, lanes included.
    return fields::equal(a, b, AverageSpeedDecreaseDescription::table());
}

}  // namespace an::v1
