#pragma once

// How the wrong-direction analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/wrong_direction/wrong_direction_params.h"

namespace an::core {

template <>
struct AnalyticBuilder<an::v1::WrongDirectionDescription> {
    using Params = WrongDirectionParams;

    static Params convert(const an::v1::WrongDirectionSettings& host);
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
