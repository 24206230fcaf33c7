#pragma once

// How the statistics analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/statistics/statistics_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::StatisticsDescription> {
    using Params = StatisticsParams;

    static Params convert(const an::v1::StatisticsSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
