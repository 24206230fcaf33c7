/*
 * Specializes AnalyticBuilder for the average-speed-decrease description. convert turns the host's
 * settings into TrafficAverageSpeedDecreaseParams through withSharedFields, and build makes the
 * analytic from those params and the build context.
 */
#pragma once

// How the average-speed-decrease analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/average_speed/average_speed_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::AverageSpeedDecreaseDescription> {
    using Params = TrafficAverageSpeedDecreaseParams;

    static Params convert(const an::v1::AverageSpeedDecreaseSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
