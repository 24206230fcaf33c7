#pragma once

// How the lost-cargo analytic is made from the host's block.

#include <memory>
#include <string>

#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/lost_cargo/lost_cargo_params.h"

namespace an::core {

// The cargo classifier it loads from the networks folder.
inline constexpr const char* kLostCargoModelName = "cargo_2024_07_29";

template <>
struct AnalyticBuilder<an::v1::LostCargoDescription> {
    using Params = LostCargoParams;

    static Params convert(const an::v1::LostCargoSettings& host) { return withSharedFields<Params>(host); }
    static std::shared_ptr<Analytic> build(const std::string& id, bool attachImages, Params& block,
                                           const AnalyticBuildContext& context);
};

}  // namespace an::core
