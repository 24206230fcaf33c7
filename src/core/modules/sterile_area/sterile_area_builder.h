#pragma once

// How the sterile-area analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/sterile_area/sterile_area_params.h"

namespace an::core {

// The person classifier it loads from the networks folder.
inline constexpr const char* kSterileAreaModelName = "person_2025_04_11";

template <>
struct AnalyticBuilder<an::v1::SterileAreaDescription> {
    using Params = SterileAreaParams;

    static Params convert(const an::v1::SterileAreaSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
