#pragma once

// The statistics analytic's own block, made by its builder from the host's.

#include "api/analytics/statistics.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct StatisticsParams : LaneParams, an::v1::StatisticsFields {};

}  // namespace an::core
