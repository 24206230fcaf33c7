/*
 * Builds the average-speed-decrease analytic from converted params and the build context, writing
 * the context's calibration into the caller's params block before the analytic copies it.
 */
#include "src/core/modules/average_speed/average_speed_builder.h"

#include "src/core/modules/average_speed/average_speed_decrease_analytic.h"

namespace an::core {

using AverageSpeedDecreaseBuilder = AnalyticBuilder<an::v1::AverageSpeedDecreaseDescription>;

std::shared_ptr<Analytic> AverageSpeedDecreaseBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                             const AnalyticBuildContext& context) {
    block.calibration = context.calibration;
    return std::make_shared<TrafficAverageSpeedDecreaseAnalytic>(id, context.eventQueue, attachImages, block,
                                                                 context.logger);
}

}  // namespace an::core
