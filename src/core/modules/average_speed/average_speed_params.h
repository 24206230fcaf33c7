#pragma once

// The average-speed-decrease analytic's own block, made by its builder from the host's.

#include "api/analytics/average_speed_decrease.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct TrafficAverageSpeedDecreaseParams : LaneParams, an::v1::AverageSpeedDecreaseFields {};

}  // namespace an::core
