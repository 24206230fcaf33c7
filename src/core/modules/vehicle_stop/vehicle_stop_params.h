#pragma once

// The vehicle-stop analytic's own block, made by its builder from the host's.

#include "api/analytics/vehicle_stop.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct VehicleStopParams : LaneParams, an::v1::VehicleStopFields {};

}  // namespace an::core
