#pragma once

// The overspeed analytic's own block, made by its builder from the host's.

#include "api/analytics/overspeed.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct OverspeedParams : LaneParams, an::v1::OverspeedFields {};

}  // namespace an::core
