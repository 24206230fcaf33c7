#pragma once

// The statistics analytic: per lane figures, once every interval.

#include "fields.h"

namespace an::v1 {

struct AN_API StatisticsFields {
    double intervalSec = 0.0;  // collection interval in seconds
};

struct AN_API StatisticsSettings : LaneHead, StatisticsFields {
    using Fields = StatisticsFields;

    StatisticsSettings() = default;
    StatisticsSettings(std::vector<RoadLane> lanes, double intervalSec);
};

struct StatisticsDescription {
    using Settings = StatisticsSettings;
    static constexpr const char* kind = "statistics";
    static constexpr const char* typeName = "StatisticsCollection";
    static constexpr int typeCode = 16;

    static auto table() {
        using namespace fields;
        using S = Settings;
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("intervalSec", &S::intervalSec));  // 0 or less: a report on every frame
    }
};

AN_API bool operator==(const StatisticsSettings& a, const StatisticsSettings& b);
inline bool operator!=(const StatisticsSettings& a, const StatisticsSettings& b) { return !(a == b); }

}  // namespace an::v1
