#pragma once

// The sterile-area analytic's own block, made by its builder from the host's.

#include "api/analytics/sterile_area.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct SterileAreaParams : LaneParams, an::v1::SterileAreaFields {};

}  // namespace an::core
