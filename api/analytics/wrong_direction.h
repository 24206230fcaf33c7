#pragma once

// The wrong-direction analytic: vehicles moving against their lane's
// direction.

#include "fields.h"

namespace an::v1 {

// Note the order: the angle comes before the portion of the box.
struct AN_API WrongDirectionFields {
    float minAngle = 150.0f;                              // degrees
    float boxAreaPortionInsideLaneForEventRaise = 0.05f;  // fraction of the box area
    std::unordered_set<int32_t> extraSet;                 // object classes
};

struct AN_API WrongDirectionSettings : LaneHead, WrongDirectionFields {
    using Fields = WrongDirectionFields;

    WrongDirectionSettings() = default;
    explicit WrongDirectionSettings(
        std::vector<RoadLane> lanes, float minAngle = WrongDirectionFields{}.minAngle,
        float boxAreaPortionInsideLaneForEventRaise = WrongDirectionFields{}.boxAreaPortionInsideLaneForEventRaise,
        std::unordered_set<int32_t> extraSet = WrongDirectionFields{}.extraSet);
};

struct WrongDirectionDescription {
    using Settings = WrongDirectionSettings;
    static constexpr const char* kind = "wrongDirection";
    static constexpr const char* typeName = "WrongDirection";
    static constexpr int typeCode = 13;

    static auto table() {
        using namespace fields;
        using S = Settings;
        constexpr Presence optional = Presence::Optional;
        return std::make_tuple(
            field<S>("lanes", &S::lanes),
            // Above 180 the votes still take motion less than 8 degrees below
            // it as the wrong way.
            field<S>("minAngle", &S::minAngle, between(0, 360), optional),
            field<S>("boxAreaPortionInsideLaneForEventRaise", &S::boxAreaPortionInsideLaneForEventRaise, fraction(),
                     optional),
            // Two blocks that differ only in their classes compare equal.
            field<S>("extraSet", &S::extraSet, anyValue(), optional, Equality::Ignored));
    }
};

AN_API bool operator==(const WrongDirectionSettings& a, const WrongDirectionSettings& b);
inline bool operator!=(const WrongDirectionSettings& a, const WrongDirectionSettings& b) { return !(a == b); }

}  // namespace an::v1
