#pragma once

// The overspeed analytic: one event for a vehicle whose mean of its newest
// measured speeds is above the limit while it drives in a lane.

#include "fields.h"

namespace an::v1 {

struct AN_API OverspeedFields {
    int32_t speedLimitKmh = 0;
    int32_t minIntervalSec = 0;
};

struct AN_API OverspeedSettings : LaneHead, OverspeedFields {
    using Fields = OverspeedFields;

    OverspeedSettings() = default;
    OverspeedSettings(std::vector<RoadLane> lanes, int32_t speedLimitKmh, int32_t minIntervalSec);
};

struct OverspeedDescription {
    using Settings = OverspeedSettings;
    static constexpr const char* kind = "overspeed";
    static constexpr const char* typeName = "Overspeed";
    static constexpr int typeCode = 6;

    static auto table() {
        using namespace fields;
        using S = Settings;
        // minIntervalSec has no effect (a vehicle raises one event at most):
        // it may be left out, and takes any value.
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("speedLimitKmh", &S::speedLimitKmh, atLeast(0)),
                               field<S>("minIntervalSec", &S::minIntervalSec, anyValue(), Presence::Optional));
    }
};

AN_API bool operator==(const OverspeedSettings& a, const OverspeedSettings& b);
inline bool operator!=(const OverspeedSettings& a, const OverspeedSettings& b) { return !(a == b); }

}  // namespace an::v1
