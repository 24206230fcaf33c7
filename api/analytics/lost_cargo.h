#pragma once

// The lost-cargo analytic: an object that comes to rest inside the zones and
// is no road user.

#include "fields.h"

namespace an::v1 {

struct AN_API LostCargoFields {
    float minConfidence = 0.5f;   // 0 to 1
    float minCargoWidth = 0.1f;   // ground metres
    float maxCargoWidth = 5.0f;   // ground metres
    float minCargoHeight = 0.1f;  // ground metres
    float maxCargoHeight = 5.0f;  // ground metres
};

// The lanes are the watched zones.
struct AN_API LostCargoSettings : LaneHead, LostCargoFields {
    using Fields = LostCargoFields;

    LostCargoSettings() = default;
    explicit LostCargoSettings(std::vector<RoadLane> lanes, float minConfidence = LostCargoFields{}.minConfidence,
                               float minCargoWidth = LostCargoFields{}.minCargoWidth,
                               float maxCargoWidth = LostCargoFields{}.maxCargoWidth,
                               float minCargoHeight = LostCargoFields{}.minCargoHeight,
                               float maxCargoHeight = LostCargoFields{}.maxCargoHeight);
};

struct LostCargoDescription {
    using Settings = LostCargoSettings;
    static constexpr const char* kind = "lostCargo";
    static constexpr const char* typeName = "LostCargo";
    static constexpr int typeCode = 9;

    static auto table() {
        using namespace fields;
        using S = Settings;
        constexpr Presence optional = Presence::Optional;
        return std::make_tuple(
            field<S>("lanes", &S::lanes),
            // The score it is compared with is at most 1 and must exceed it.
            field<S>("minConfidence", &S::minConfidence, Range{Bound{0.0, true}, Bound{1.0, false}}, optional),
            field<S>("minCargoWidth", &S::minCargoWidth, atLeast(0), optional),
            field<S>("maxCargoWidth", &S::maxCargoWidth, Range{std::nullopt, std::nullopt, "minCargoWidth"}, optional),
            field<S>("minCargoHeight", &S::minCargoHeight, atLeast(0), optional),
            field<S>("maxCargoHeight", &S::maxCargoHeight, Range{std::nullopt, std::nullopt, "minCargoHeight"},
                     optional));
    }
};

AN_API bool operator==(const LostCargoSettings& a, const LostCargoSettings& b);
inline bool operator!=(const LostCargoSettings& a, const LostCargoSettings& b) { return !(a == b); }

}  // namespace an::v1
