/*
 * Builds the traffic-jam analytic after writing the build context's calibration into the block,
 * which changes the caller's block as well.
 */
#include "src/core/modules/traffic_jam/traffic_jam_builder.h"

#include "src/core/modules/traffic_jam/traffic_jam_analytic.h"

namespace an::core {

using TrafficJamBuilder = AnalyticBuilder<an::v1::TrafficJamDescription>;

std::shared_ptr<Analytic> TrafficJamBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                   const AnalyticBuildContext& context) {
    block.calibration = context.calibration;
    return std::make_shared<TrafficJamAnalytic>(id, context.eventQueue, attachImages, block, context.logger);
}

}  // namespace an::core
