/*
 * Declares the vehicle-stop block: lanes, two size limits, a stop time and a flag for jammed
 * lanes, with a five-row table and no optional rows or constructor defaults.
 */
#pragma once

// The vehicle-stop analytic: a vehicle standing still in a lane.

#include "fields.h"

namespace an::v1 {

// Each member needs a table row, and the row count is checked against the members at compile time.
struct AN_API VehicleStopFields {
    float maxWidthM = 0.0f;   // 0: no limit
    float maxHeightM = 0.0f;  // 0: no limit
    // Its table row has no range, so negative values are accepted.
    float stopDurationSec = 0.0f;
    bool ignoreInJammedLane = false;
};

struct AN_API VehicleStopSettings : LaneHead, VehicleStopFields {
    using Fields = VehicleStopFields;

    // Leaves both size limits at 0, which means unlimited, and the stop time at 0.
    VehicleStopSettings() = default;
    VehicleStopSettings(std::vector<RoadLane> lanes, float maxWidthM, float maxHeightM, float stopDurationSec,
                        bool ignoreInJammedLane);
};

struct VehicleStopDescription {
    using Settings = VehicleStopSettings;
    static constexpr const char* kind = "vehicleStop";
    static constexpr const char* typeName = "VehicleStop";
    static constexpr int typeCode = 14;

    static auto table() {
        using namespace fields;
        using S = Settings;
        // The rows follow the member order.
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("maxWidthM", &S::maxWidthM, atLeast(0)),
                               field<S>("maxHeightM", &S::maxHeightM, atLeast(0)),
                               field<S>("stopDurationSec", &S::stopDurationSec),  // below 0: as 0
                               field<S>("ignoreInJammedLane", &S::ignoreInJammedLane));
    }
};

AN_API bool operator==(const VehicleStopSettings& a, const VehicleStopSettings& b);
inline bool operator!=(const VehicleStopSettings& a, const VehicleStopSettings& b) { return !(a == b); }

}  // namespace an::v1
