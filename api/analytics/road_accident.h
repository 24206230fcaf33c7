#pragma once

// The road-accident analytic: witnesses of a car add their weights up to a
// score.

#include "fields.h"

namespace an::v1 {

// The lanes and the danger zones.
struct AN_API RoadAccidentHead : LaneHead {
    std::vector<StaticObstacle> staticObstacles;
};

struct AN_API RoadAccidentFields {
    int32_t scoreThreshold = 20;
    int32_t witnessDurationSec = 180;
    int32_t dangerZoneWeight = 16;
    int32_t stopWeight = 7;
    int32_t pedestriansAroundWeight = 7;
    int32_t vehiclesOverlapWeight = 5;
    int32_t speedSpikeWeight = 7;
};

struct AN_API RoadAccidentSettings : RoadAccidentHead, RoadAccidentFields {
    using Fields = RoadAccidentFields;

    RoadAccidentSettings() = default;
    RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                         int32_t scoreThreshold = RoadAccidentFields{}.scoreThreshold,
                         int32_t witnessDurationSec = RoadAccidentFields{}.witnessDurationSec,
                         int32_t dangerZoneWeight = RoadAccidentFields{}.dangerZoneWeight,
                         int32_t stopWeight = RoadAccidentFields{}.stopWeight,
                         int32_t pedestriansAroundWeight = RoadAccidentFields{}.pedestriansAroundWeight,
                         int32_t vehiclesOverlapWeight = RoadAccidentFields{}.vehiclesOverlapWeight,
                         int32_t speedSpikeWeight = RoadAccidentFields{}.speedSpikeWeight);
};

// Five witnesses' weights of at most this much add up within the analytic's
// 32-bit score.
inline constexpr double kMaxWitnessWeight = 1e6;

struct RoadAccidentDescription {
    using Settings = RoadAccidentSettings;
    static constexpr const char* kind = "roadAccident";
    static constexpr const char* typeName = "RoadAccident";
    static constexpr int typeCode = 5;

    static auto table() {
        using namespace fields;
        using S = Settings;
        constexpr Presence optional = Presence::Optional;
        const Range weight = between(0, kMaxWitnessWeight);
        return std::make_tuple(
            field<S>("lanes", &S::lanes),
            field<S>("staticObstacles", &S::staticObstacles, anyValue(), optional),
            field<S>("scoreThreshold", &S::scoreThreshold, between(1, 5 * kMaxWitnessWeight), optional),
            field<S>("witnessDurationSec", &S::witnessDurationSec, atLeast(0), optional),
            field<S>("dangerZoneWeight", &S::dangerZoneWeight, weight, optional),
            field<S>("stopWeight", &S::stopWeight, weight, optional),
            field<S>("pedestriansAroundWeight", &S::pedestriansAroundWeight, weight, optional),
            field<S>("vehiclesOverlapWeight", &S::vehiclesOverlapWeight, weight, optional),
            field<S>("speedSpikeWeight", &S::speedSpikeWeight, weight, optional));
    }
};

AN_API bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b);
inline bool operator!=(const RoadAccidentSettings& a, const RoadAccidentSettings& b) { return !(a == b); }

}  // namespace an::v1
