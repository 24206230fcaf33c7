#include "src/core/modules/statistics/statistics_builder.h"

#include "src/core/modules/statistics/statistics_analytic.h"

namespace an::core {

using StatisticsBuilder = AnalyticBuilder<an::v1::StatisticsDescription>;

std::shared_ptr<Analytic> StatisticsBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                   const AnalyticBuildContext& context) {
    // The analytic takes the calibration itself (the block's stays null)
    // and a copy of the lanes; it attaches no images.
    return std::make_shared<StatisticsAnalytic>(id, context.eventQueue, block.lanes, context.calibration,
                                                block.intervalSec, context.logger);
}

}  // namespace an::core
