#pragma once

// The vehicle-transit analytic: one event per vehicle driving through a lane.

#include "fields.h"

namespace an::v1 {

struct AN_API VehicleTransitFields {
    int32_t mode = 0;  // 1 asks for number-plate reading
};

struct AN_API VehicleTransitSettings : LaneHead, VehicleTransitFields {
    using Fields = VehicleTransitFields;

    VehicleTransitSettings() = default;
    VehicleTransitSettings(std::vector<RoadLane> lanes, int32_t mode);
};

struct VehicleTransitDescription {
    using Settings = VehicleTransitSettings;
    static constexpr const char* kind = "vehicleTransit";
    static constexpr const char* typeName = "VehicleTransit";
    static constexpr int typeCode = 3;

    static auto table() {
        using namespace fields;
        using S = Settings;
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("mode", &S::mode));  // 1 asks for number plates; any other value: normal
    }
};

AN_API bool operator==(const VehicleTransitSettings& a, const VehicleTransitSettings& b);
inline bool operator!=(const VehicleTransitSettings& a, const VehicleTransitSettings& b) { return !(a == b); }

}  // namespace an::v1
