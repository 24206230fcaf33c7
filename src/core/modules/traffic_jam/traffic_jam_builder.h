#pragma once

// How the traffic-jam analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/traffic_jam/traffic_jam_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::TrafficJamDescription> {
    using Params = TrafficJamParams;

    static Params convert(const an::v1::TrafficJamSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
