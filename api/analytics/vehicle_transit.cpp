#include "api/analytics/vehicle_transit.h"

#include <utility>

namespace an::v1 {

VehicleTransitSettings::VehicleTransitSettings(std::vector<RoadLane> lanes, int32_t mode)
    : LaneHead{std::move(lanes)}, VehicleTransitFields{mode} {}

// Field by field, as the table says.
bool operator==(const VehicleTransitSettings& a, const VehicleTransitSettings& b) {
    return fields::equal(a, b, VehicleTransitDescription::table());
}

}  // namespace an::v1
