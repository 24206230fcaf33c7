#pragma once

// The lost-cargo analytic's own block, made by its builder from the host's.

#include "api/analytics/lost_cargo.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

struct LostCargoParams : LaneParams, an::v1::LostCargoFields {};

}  // namespace an::core
