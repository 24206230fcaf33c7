#pragma once

// The wrong-direction analytic's own block, made by its builder from the host's.

#include <cstdint>
#include <unordered_set>

#include "api/analytics/wrong_direction.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// Note the order: the portion comes before the angle (the host's block has
// them the other way round); the classes are the host block's extraSet. The
// builder names the mapping (wrong_direction_builder.cpp).
struct WrongDirectionParams : LaneParams {
    // Fraction of the box area.
    float boxAreaPortionInsideLaneForEventRaise = an::v1::WrongDirectionFields{}.boxAreaPortionInsideLaneForEventRaise;
    float minAngle = an::v1::WrongDirectionFields{}.minAngle;  // degrees
    std::unordered_set<int32_t> objectClasses;
};

}  // namespace an::core
