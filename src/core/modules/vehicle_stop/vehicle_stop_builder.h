#pragma once

// How the vehicle-stop analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_params.h"

namespace an::core {

// The vehicle classifier it loads from the networks folder.
inline constexpr const char* kVehicleStopModelName = "vehicle_background_2025_04_14";

template <>
struct AnalyticBuilder<an::v1::VehicleStopDescription> {
    using Params = VehicleStopParams;

    static Params convert(const an::v1::VehicleStopSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
