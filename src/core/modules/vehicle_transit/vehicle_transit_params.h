#pragma once

// The vehicle-transit analytic's own block, made by its builder from the host's.

#include <cstdint>

#include "api/analytics/vehicle_transit.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// The builder turns the host block's mode into this flag
// (vehicle_transit_builder.cpp).
struct VehicleTransitParams : LaneParams {
    int32_t plateRecognition = 0;  // 1: number plates are asked for
};

}  // namespace an::core
