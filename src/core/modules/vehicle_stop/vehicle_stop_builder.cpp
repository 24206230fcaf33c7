/*
 * Makes a VehicleStopAnalytic from the converted block and from the build context's event queue,
 * logger and networks folder, loading the classifier named by kVehicleStopModelName; the
 * constructor's errors pass out of build.
 */
#include "src/core/modules/vehicle_stop/vehicle_stop_builder.h"

#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"

namespace an::core {

using VehicleStopBuilder = AnalyticBuilder<an::v1::VehicleStopDescription>;

std::shared_ptr<Analytic> VehicleStopBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                    const AnalyticBuildContext& context) {
    return std::make_shared<VehicleStopAnalytic>(id, context.eventQueue, attachImages, block, context.logger,
                                                 context.networksFolderPath, kVehicleStopModelName);
}

}  // namespace an::core
