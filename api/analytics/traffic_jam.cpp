/*
 * Builds a traffic-jam block and compares two blocks through the description's table.
 */
#include "api/analytics/traffic_jam.h"

#include <utility>

namespace an::v1 {

// The four fields are filled positionally; the int32 ones would swap silently if TrafficJamFields
// were reordered.
TrafficJamSettings::TrafficJamSettings(std::vector<RoadLane> lanes, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                                       int32_t jamDurationSec, float minBoxShareInLane)
    : LaneHead{std::move(lanes)},
      TrafficJamFields{minSlowVehicles, slowSpeedKmh, jamDurationSec, minBoxShareInLane} {}

// Field by field, as the table says.
bool operator==(const TrafficJamSettings& a, const TrafficJamSettings& b) {
    return fields::equal(a, b, TrafficJamDescription::table());
}

}  // namespace an::v1
