/*
 * Declares the sterile-area block, whose lanes serve as the watched zones, along with its fields
 * and a six-row table that sets each field's range and drives equality. No row is optional, and
 * the constructor has no defaults.
 */
#pragma once

// The sterile-area analytic: objects of the watched classes inside a zone.

#include "fields.h"

namespace an::v1 {

// An aggregate without bases; every member needs a table row, and this is checked at compile time.
struct AN_API SterileAreaFields {
    std::unordered_set<int32_t> classes;  // object classes watched (ObjectClass codes)
    int64_t previewDelaySec = 0;
    float minConfidence = 0.0f;
    // 0 stays valid under atLeast(0) and means no limit.
    float maxWidth = 0.0f;   // metres, 0: no limit
    float maxHeight = 0.0f;  // metres, 0: no limit
};

// The lanes are the watched zones.
struct AN_API SterileAreaSettings : LaneHead, SterileAreaFields {
    using Fields = SterileAreaFields;

    // Leaves classes empty and every limit at 0.
    SterileAreaSettings() = default;
    SterileAreaSettings(std::vector<RoadLane> lanes, std::unordered_set<int32_t> classes, int64_t previewDelaySec,
                        float minConfidence, float maxWidth, float maxHeight);
};

struct SterileAreaDescription {
    using Settings = SterileAreaSettings;
    static constexpr const char* kind = "sterileArea";
    static constexpr const char* typeName = "SterileArea";
    static constexpr int typeCode = 4;

    static auto table() {
        using namespace fields;
        using S = Settings;
        // Six rows, one per member of SterileAreaFields; none is marked optional, unlike the
        // limits of lost cargo.
        return std::make_tuple(field<S>("lanes", &S::lanes),
                               field<S>("classes", &S::classes, atLeast(1)),
                               field<S>("previewDelaySec", &S::previewDelaySec, atLeast(0)),
                               field<S>("minConfidence", &S::minConfidence, fraction()),
                               field<S>("maxWidth", &S::maxWidth, atLeast(0)),
                               field<S>("maxHeight", &S::maxHeight, atLeast(0)));
    }
};

AN_API bool operator==(const SterileAreaSettings& a, const SterileAreaSettings& b);
inline bool operator!=(const SterileAreaSettings& a, const SterileAreaSettings& b) { return !(a == b); }

}  // namespace an::v1
