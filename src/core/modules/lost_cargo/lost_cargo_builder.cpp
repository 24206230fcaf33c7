/*
 * Builds the lost-cargo analytic from the converted block, the build context's calibration, event
 * queue, logger and networks folder, and the fixed cargo model name.
 */
#include "src/core/modules/lost_cargo/lost_cargo_builder.h"

#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"

namespace an::core {

using LostCargoBuilder = AnalyticBuilder<an::v1::LostCargoDescription>;

std::shared_ptr<Analytic> LostCargoBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                  const AnalyticBuildContext& context) {
    // Written into the caller's block itself, which keeps the calibration after the call.
    block.calibration = context.calibration;
    return std::make_shared<LostCargoAnalytic>(id, context.eventQueue, attachImages, block, context.logger,
                                               context.networksFolderPath, kLostCargoModelName);
}

}  // namespace an::core
