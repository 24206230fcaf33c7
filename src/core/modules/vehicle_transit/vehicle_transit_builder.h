#pragma once

// How the vehicle-transit analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::VehicleTransitDescription> {
    using Params = VehicleTransitParams;

    static Params convert(const an::v1::VehicleTransitSettings& host);
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
