#pragma once

// The road-accident analytic's own block, made by its builder from the host's.

#include <vector>

#include "api/analytics/road_accident.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// The danger zones follow the lanes, converted like them.
struct RoadAccidentParamsHead : LaneParams {
    std::vector<StaticObstacle> staticObstacles;
};

struct RoadAccidentParams : RoadAccidentParamsHead, an::v1::RoadAccidentFields {};

}  // namespace an::core
