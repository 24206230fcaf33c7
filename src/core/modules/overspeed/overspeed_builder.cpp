/*
 * Builds the overspeed analytic from its parameter block and the build context.
 */
#include "src/core/modules/overspeed/overspeed_builder.h"

#include "src/core/modules/overspeed/overspeed_analytic.h"

namespace an::core {

using OverspeedBuilder = AnalyticBuilder<an::v1::OverspeedDescription>;

// Sets the block's calibration from the context before constructing, replacing whatever the block
// held. The caller's block is changed as well.
std::shared_ptr<Analytic> OverspeedBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                  const AnalyticBuildContext& context) {
    block.calibration = context.calibration;
    return std::make_shared<OverspeedAnalytic>(id, context.eventQueue, attachImages, block, context.logger);
}

}  // namespace an::core
