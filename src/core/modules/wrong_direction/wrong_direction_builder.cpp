/*
 * Turns the host's wrong-direction settings into the core's WrongDirectionParams, then makes the
 * analytic from them. convert runs first; build completes the same block with the context's
 * calibration and hands it over, along with the context's event queue and logger.
 */
#include "src/core/modules/wrong_direction/wrong_direction_builder.h"

#include "src/core/modules/wrong_direction/wrong_direction_analytic.h"

namespace an::core {

using WrongDirectionBuilder = AnalyticBuilder<an::v1::WrongDirectionDescription>;

WrongDirectionBuilder::Params WrongDirectionBuilder::convert(const an::v1::WrongDirectionSettings& host) {
    // The internal block holds the portion before the angle and calls the
    // classes objectClasses.
    Params block;
    // Assigning through the LaneParams base fills only the lane fields, and the lines below fill
    // the rest.
    static_cast<LaneParams&>(block) = toCoreRoadLanes(host);
    block.boxAreaPortionInsideLaneForEventRaise = host.boxAreaPortionInsideLaneForEventRaise;
    block.minAngle = host.minAngle;
    block.objectClasses = host.extraSet;
    return block;
}

std::shared_ptr<Analytic> WrongDirectionBuilder::build(const std::string& id, bool attachImages, Params& block,
                                                       const AnalyticBuildContext& context) {
    // convert never sets calibration, so it is taken from the build context here.
    block.calibration = context.calibration;
    return std::make_shared<WrongDirectionAnalytic>(id, context.eventQueue, attachImages, block, context.logger);
}

}  // namespace an::core
