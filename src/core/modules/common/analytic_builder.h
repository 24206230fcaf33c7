#pragma once

// What the analytics' builders share. Each analytic's folder holds its
// builder: a specialisation of AnalyticBuilder for its description
// (api/analytics/<kind>.h) saying which internal block it makes
// (<kind>_params.h, beside the builder), how it is made from the host's block
// and which constructor builds the analytic. The factory
// (src/core/pipeline/analytic_factory.h) walks the registry of descriptions
// with these builders.
//
//   template <> struct AnalyticBuilder<an::v1::OverspeedDescription> {
//       using Params = OverspeedParams;
//       static Params convert(const an::v1::OverspeedSettings& host);
//       static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
//                                              const AnalyticBuildContext& context);
//   };

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// What an analytic is built with besides its block.
struct AnalyticBuildContext {
    std::shared_ptr<EventQueue> eventQueue;          // the library's one event queue
    std::shared_ptr<spdlog::logger> logger;          // the logger named by the stream id
    std::shared_ptr<GroundCalibration> calibration;  // made for this analytic; null without one
    std::string networksFolderPath;
    std::string reservedText1;
    std::string reservedText2;
};

// Only the specialisations are used: a registered analytic whose builder the
// factory does not include stops the build here.
template <class Description>
struct AnalyticBuilder {
    static_assert(sizeof(Description) == 0,
                  "no builder for this registered analytic: include its <kind>_builder.h in analytic_factory.h");
};

}  // namespace an::core
