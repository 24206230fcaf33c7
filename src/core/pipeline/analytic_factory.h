#pragma once

// The factory of analytics: turns the host's AnalyticParams into the
// internal form AnalyticSpecificParams (one block, converted polygons) and
// builds the analytic the block names. Both walk the registry of the
// analytics' descriptions (api/analytics/registry.h) with each analytic's
// builder (src/core/modules/<kind>/<kind>_builder.h): the builders' includes
// below are the factory's only list of the analytics, and a registered
// analytic whose builder is missing here does not compile.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <spdlog/logger.h>

#include "api/analytic_params.h"
#include "api/analytics/registry.h"
#include "api/api_settings.h"
#include "src/core/modules/average_speed/average_speed_builder.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/lost_cargo/lost_cargo_builder.h"
#include "src/core/modules/overspeed/overspeed_builder.h"
#include "src/core/modules/road_accident/road_accident_builder.h"
#include "src/core/modules/statistics/statistics_builder.h"
#include "src/core/modules/sterile_area/sterile_area_builder.h"
#include "src/core/modules/traffic_jam/traffic_jam_builder.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_builder.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_builder.h"
#include "src/core/modules/wrong_direction/wrong_direction_builder.h"

namespace an::core {

// Type codes of the analytics (a plain int; not the event type codes): each
// analytic's is the typeCode of its description; 0 names none.
struct AnalyticType {
    enum : int {
        DoesNotExist = 0,
    };
};

// The name of a type code: a registered analytic's typeName ("SterileArea",
// ...), the names of the kinds this library does not build for their codes
// (1 "BorderCross", 2, 7, 8, 10, 11, 17, 18 "FireDetection"), and
// "AnalyticDoesNotExist" for 0 and for every other code.
std::string analyticTypeToString(int type);

// The internal block of every registered analytic, each an optional, in the
// registry's order.
template <class Registry>
struct InternalBlocksOf;

template <class... Registered>
struct InternalBlocksOf<std::tuple<Registered...>> {
    using type = std::tuple<std::optional<typename AnalyticBuilder<typename Registered::Description>::Params>...>;
};

using InternalBlocks = InternalBlocksOf<decltype(an::v1::analyticRegistry())>::type;

// One request to add an analytic, in internal form: at most one block is
// engaged, the one named by `type`.
struct AnalyticSpecificParams {
    std::string analyticId;
    int type = AnalyticType::DoesNotExist;
    bool attachImages = false;
    InternalBlocks blocks;

    // The block of one analytic, by its internal block type
    // (block<OverspeedParams>()).
    template <class Params>
    std::optional<Params>& block() {
        return std::get<std::optional<Params>>(blocks);
    }
    template <class Params>
    const std::optional<Params>& block() const {
        return std::get<std::optional<Params>>(blocks);
    }

    AnalyticSpecificParams() = default;
    // Takes the first block present in the registry's order (the sterile
    // area first, see api/analytics/registry.h); the others are ignored.
    // Values are copied unchecked. Without any of these blocks an error is
    // logged on the default logger and `type` stays 0. std::runtime_error
    // for a polygon that cannot be converted.
    explicit AnalyticSpecificParams(const an::v1::AnalyticParams& params);
};

// Builds the analytic of the engaged block (with its calibration set from
// the context; the statistics analytic takes the calibration directly).
// Null when no block is engaged. Errors of the analytic's constructor pass
// through.
using AnalyticCreator =
    std::function<std::shared_ptr<Analytic>(AnalyticSpecificParams& params, const AnalyticBuildContext& context)>;
std::shared_ptr<Analytic> createAnalytic(AnalyticSpecificParams& params, const AnalyticBuildContext& context);

}  // namespace an::core
