/*
 * Builds the sterile-area analytic from the converted block, adding the stream's ground
 * calibration from the build context and the fixed person-classifier model name.
 */
#include "src/core/modules/sterile_area/sterile_area_builder.h"

#include <utility>

#include "src/core/modules/sterile_area/sterile_area_analytic.h"

namespace an::core {

using SterileAreaBuilder = AnalyticBuilder<an::v1::SterileAreaDescription>;

std::shared_ptr<Analytic> SterileAreaBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                    const AnalyticBuildContext& context) {
    // Set before the move below, because the block's contents cannot be relied on once it has been
    // moved into the analytic.
    block.calibration = context.calibration;
    return std::make_shared<SterileAreaAnalytic>(id, context.eventQueue, attachImages, std::move(block),
                                                 context.networksFolderPath, kSterileAreaModelName, context.logger);
}

}  // namespace an::core
