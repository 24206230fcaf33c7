#pragma once

// The traffic-jam analytic's own block, made by its builder from the host's.

#include "api/analytics/traffic_jam.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct TrafficJamParams : LaneParams, an::v1::TrafficJamFields {};

}  // namespace an::core
