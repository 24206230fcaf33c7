/*
 * Declares the road-accident block: a head with lanes and danger zones, seven integer fields with
 * their defaults, and the description that gives the kind, type name and code and lists one table
 * row per field. The table drives equality in road_accident.cpp and, through the registry, the
 * hosts' readers. The compile-time row count checks the seven field rows against
 * RoadAccidentFields.
 */
#pragma once

// The road-accident analytic: witnesses of a car add their weights up to a
// score.

#include "fields.h"

namespace an::v1 {

// The lanes and the danger zones.
struct AN_API RoadAccidentHead : LaneHead {
    // Optional in the table, with no range check.
    std::vector<StaticObstacle> staticObstacles;
};

// Keep this an aggregate without bases: its members are counted by brace initialisation, and each
// one needs a row in the table.
struct AN_API RoadAccidentFields {
    // With the defaults, the danger-zone weight alone (16) is below this threshold, while together
    // with a stop it sums to 16 + 7 = 23, which is above it.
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
    // Each default is read from the initialiser in RoadAccidentFields, so changing one there
    // changes both.
    RoadAccidentSettings(std::vector<RoadLane> lanes, std::vector<StaticObstacle> staticObstacles,
                         int32_t scoreThreshold = RoadAccidentFields{}.scoreThreshold,
                         int32_t witnessDurationSec = RoadAccidentFields{}.witnessDurationSec,
                         int32_t dangerZoneWeight = RoadAccidentFields{}.dangerZoneWeight,
                         int32_t stopWeight = RoadAccidentFields{}.stopWeight,
                         int32_t pedestriansAroundWeight = RoadAccidentFields{}.pedestriansAroundWeight,
                         int32_t vehiclesOverlapWeight = RoadAccidentFields{}.vehiclesOverlapWeight,
                         int32_t speedSpikeWeight = RoadAccidentFields{}.speedSpikeWeight);
};

struct RoadAccidentDescription {
    using Settings = RoadAccidentSettings;
    static constexpr const char* kind = "roadAccident";
    static constexpr const char* typeName = "RoadAccident";
    static constexpr int typeCode = 5;

    static auto table() {
        using namespace fields;
        using S = Settings;
        constexpr Presence optional = Presence::Optional;
        return std::make_tuple(
            field<S>("lanes", &S::lanes),
            field<S>("staticObstacles", &S::staticObstacles, anyValue(), optional),
            // The analytic adds the weights up without overflow, whatever
            // their values (a negative weight takes from the score).
            field<S>("scoreThreshold", &S::scoreThreshold, anyValue(), optional),
            field<S>("witnessDurationSec", &S::witnessDurationSec, anyValue(), optional),
            field<S>("dangerZoneWeight", &S::dangerZoneWeight, anyValue(), optional),
            field<S>("stopWeight", &S::stopWeight, anyValue(), optional),
            field<S>("pedestriansAroundWeight", &S::pedestriansAroundWeight, anyValue(), optional),
            field<S>("vehiclesOverlapWeight", &S::vehiclesOverlapWeight, anyValue(), optional),
            field<S>("speedSpikeWeight", &S::speedSpikeWeight, anyValue(), optional));
    }
};

AN_API bool operator==(const RoadAccidentSettings& a, const RoadAccidentSettings& b);
inline bool operator!=(const RoadAccidentSettings& a, const RoadAccidentSettings& b) { return !(a == b); }

}  // namespace an::v1
