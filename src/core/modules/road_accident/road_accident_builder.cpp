/*
 * Builds the road-accident analytic from the host's settings. convert copies the shared fields and
 * the static obstacles into the analytic's own block. build then completes that block from the
 * build context and constructs the analytic with it.
 */
#include "src/core/modules/road_accident/road_accident_builder.h"

#include "src/core/modules/road_accident/road_accident_analytic.h"

namespace an::core {

using RoadAccidentBuilder = AnalyticBuilder<an::v1::RoadAccidentDescription>;

// Static obstacles are converted one by one in host order; reserve sizes the vector once for all
// of them.
RoadAccidentBuilder::Params RoadAccidentBuilder::convert(const an::v1::RoadAccidentSettings& host) {
    auto block = withSharedFields<Params>(host);
    block.staticObstacles.reserve(host.staticObstacles.size());
    for (const auto& obstacle : host.staticObstacles) {
        block.staticObstacles.push_back(toCoreStaticObstacle(obstacle));
    }
    return block;
}

std::shared_ptr<Analytic> RoadAccidentBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                     const AnalyticBuildContext& context) {
    // The calibration comes from the context rather than the host settings, so it is written into
    // the block before the analytic copies its params.
    block.calibration = context.calibration;
    // The bool attachImages becomes the int 0 or 1 for the analytic's image-request parameter.
    return std::make_shared<RoadAccidentAnalytic>(id, context.eventQueue, attachImages, block, context.logger);
}

}  // namespace an::core
