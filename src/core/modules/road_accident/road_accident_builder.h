#pragma once

// How the road-accident analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/road_accident/road_accident_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::RoadAccidentDescription> {
    using Params = RoadAccidentParams;

    static Params convert(const an::v1::RoadAccidentSettings& host);
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
