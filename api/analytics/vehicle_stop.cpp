/*
 * Builds a vehicle-stop block and compares two blocks through the description's table.
 */
#include "api/analytics/vehicle_stop.h"

#include <utility>

namespace an::v1 {

// Filled positionally into VehicleStopFields: the three floats must keep member order, or they
// swap silently.
VehicleStopSettings::VehicleStopSettings(std::vector<RoadLane> lanes, float maxWidthM, float maxHeightM,
                                         float stopDurationSec, bool ignoreInJammedLane)
    : LaneHead{std::move(lanes)}, VehicleStopFields{maxWidthM, maxHeightM, stopDurationSec, ignoreInJammedLane} {}

// Field by field, as the table says.
bool operator==(const VehicleStopSettings& a, const VehicleStopSettings& b) {
    return fields::equal(a, b, VehicleStopDescription::table());
}

}  // namespace an::v1
