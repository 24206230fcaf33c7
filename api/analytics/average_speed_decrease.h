/*
 * Declares the block's four numbers, the settings type that joins them to the lane head, and the
 * description that the registry and the field walks read. The description holds the kind key, the
 * type name, the type code and the row table.
 */
#pragma once

// The average-speed-decrease analytic: a lane's mean speed falling below a
// threshold.

#include "fields.h"

namespace an::v1 {

// A separate base, so the constructor that takes the lanes can fill all four in one brace list. A
// default-made block leaves them at 0 for the host to set.
struct AN_API AverageSpeedDecreaseFields {
    int32_t thresholdKmh = 0;
    int32_t windowSec = 0;
    int32_t minSamples = 0;
    int32_t hysteresisKmh = 0;
};

struct AN_API AverageSpeedDecreaseSettings : LaneHead, AverageSpeedDecreaseFields {
    using Fields = AverageSpeedDecreaseFields;

    AverageSpeedDecreaseSettings() = default;
    AverageSpeedDecreaseSettings(std::vector<RoadLane> lanes, int32_t thresholdKmh, int32_t windowSec,
                                 int32_t minSamples, int32_t hysteresisKmh);
};

struct AverageSpeedDecreaseDescription {
    using Settings = AverageSpeedDecreaseSettings;
    static constexpr const char* kind = "averageSpeedDecrease";
    static constexpr const char* typeName = "TrafficAverageSpeedDecrease";
    static constexpr int typeCode = 12;

    // The rows follow member order and all are Required. Only thresholdKmh has a range, at least
    // 1, so the 0 of a default-made block falls outside it.
    static auto table() {
        using namespace fields;
        using S = Settings;
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("thresholdKmh", &S::thresholdKmh, atLeast(1)),
                               field<S>("windowSec", &S::windowSec),
                               field<S>("minSamples", &S::minSamples),
                               field<S>("hysteresisKmh", &S::hysteresisKmh));
    }
};

AN_API bool operator==(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b);
inline bool operator!=(const AverageSpeedDecreaseSettings& a, const AverageSpeedDecreaseSettings& b) {
    return !(a == b);
}

}  // namespace an::v1
