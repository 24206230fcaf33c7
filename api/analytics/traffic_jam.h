/*
 * Declares the traffic-jam block: lanes, three integer thresholds and a box share, with a table
 * whose last two rows are optional and match the constructor's two trailing defaults.
 */
#pragma once

// The traffic-jam analytic: many slow vehicles in a lane for some time.

#include "fields.h"

namespace an::v1 {

// Kept an aggregate without bases so that the compile-time row count can match its four members.
struct AN_API TrafficJamFields {
    int32_t minSlowVehicles = 0;
    int32_t slowSpeedKmh = 0;
    // The constructor's default is read from this initialiser too.
    int32_t jamDurationSec = 10;
    // A share of the box area: the default is 0, and values above 1 still pass the table's
    // atLeast(0) check.
    float minBoxShareInLane = 0.0f;
};

struct AN_API TrafficJamSettings : LaneHead, TrafficJamFields {
    using Fields = TrafficJamFields;

    TrafficJamSettings() = default;
    TrafficJamSettings(std::vector<RoadLane> lanes, int32_t minSlowVehicles, int32_t slowSpeedKmh,
                       int32_t jamDurationSec = TrafficJamFields{}.jamDurationSec,
                       float minBoxShareInLane = TrafficJamFields{}.minBoxShareInLane);
};

struct TrafficJamDescription {
    using Settings = TrafficJamSettings;
    static constexpr const char* kind = "trafficJam";
    static constexpr const char* typeName = "TrafficJam";
    static constexpr int typeCode = 15;

    static auto table() {
        using namespace fields;
        using S = Settings;
        constexpr Presence optional = Presence::Optional;
        // minSlowVehicles and slowSpeedKmh carry no optional mark, matching the constructor, which
        // takes them without defaults.
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("minSlowVehicles", &S::minSlowVehicles, atLeast(0)),
                               field<S>("slowSpeedKmh", &S::slowSpeedKmh, atLeast(0)),
                               field<S>("jamDurationSec", &S::jamDurationSec, atLeast(0), optional),
                               // Above 1 no vehicle counts: a jam then needs none.
                               field<S>("minBoxShareInLane", &S::minBoxShareInLane, atLeast(0), optional));
    }
};

AN_API bool operator==(const TrafficJamSettings& a, const TrafficJamSettings& b);
inline bool operator!=(const TrafficJamSettings& a, const TrafficJamSettings& b) { return !(a == b); }

}  // namespace an::v1
