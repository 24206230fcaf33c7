#include "src/core/modules/vehicle_transit/vehicle_transit_builder.h"

#include "src/core/modules/vehicle_transit/vehicle_transit_analytic.h"

namespace an::core {

using VehicleTransitBuilder = AnalyticBuilder<an::v1::VehicleTransitDescription>;

VehicleTransitBuilder::Params VehicleTransitBuilder::convert(const an::v1::VehicleTransitSettings& host) {
    // Only the mode 1 asks for number plates.
    Params block;
    static_cast<LaneParams&>(block) = toCoreRoadLanes(host);
    block.plateRecognition = host.mode == 1 ? 1 : 0;
    return block;
}

std::shared_ptr<Analytic> VehicleTransitBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                       const AnalyticBuildContext& context) {
    // The analytic takes no image flag: its events always carry an image.
    block.calibration = context.calibration;
    return std::make_shared<VehicleTransitAnalytic>(id, context.eventQueue, context.reservedText1,
                                                    context.reservedText2, block, context.logger);
}

}  // namespace an::core
