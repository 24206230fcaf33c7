#include "src/core/pipeline/analytic_factory.h"

#include <array>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "api/analytics/registry.h"

namespace an::core {

namespace {

constexpr std::array<const char*, 19> kTypeNames = {
    "AnalyticDoesNotExist",
    "BorderCross",
    "TrafficLightViolation",
    "VehicleTransit",
    "SterileArea",
    "RoadAccident",
    "Overspeed",
    "ObjectCountInArea",
    "MotionDetector",
    "LostCargo",
    "CameraRotation",
    "Defocus",
    "TrafficAverageSpeedDecrease",
    "WrongDirection",
    "VehicleStop",
    "TrafficJam",
    "StatisticsCollection",
    "Crossroad",
    "FireDetection",
};

}  // namespace

std::string analyticTypeToString(int type) {
    if (type < 0 || type >= static_cast<int>(kTypeNames.size())) {
        return kTypeNames[0];
    }
    return kTypeNames[static_cast<std::size_t>(type)];
}

AnalyticSpecificParams::AnalyticSpecificParams(const an::v1::AnalyticParams& params)
    : analyticId(params.analyticId), attachImages(params.attachImages) {
    an::v1::forEachAnalytic([&](const auto& analytic) {
        using Description = typename std::decay_t<decltype(analytic)>::Description;
        using Builder = AnalyticBuilder<Description>;
        const auto& host = params.*analytic.block;
        if (type != AnalyticType::DoesNotExist || !host) return;
        type = Description::typeCode;
        std::get<std::optional<typename Builder::Params>&>(blocks()) = Builder::convert(*host);
    });
    if (type == AnalyticType::DoesNotExist) {
        spdlog::default_logger()->error("AnalyticSpecificParams: no analytics with given parameters exists");
    }
}

std::shared_ptr<Analytic> createAnalytic(AnalyticSpecificParams& params, const AnalyticBuildContext& context) {
    std::shared_ptr<Analytic> analytic;
    an::v1::forEachAnalytic([&](const auto& entry) {
        using Builder = AnalyticBuilder<typename std::decay_t<decltype(entry)>::Description>;
        auto& block = std::get<std::optional<typename Builder::Params>&>(params.blocks());
        if (!analytic && block) analytic = Builder::build(params.analyticId, params.attachImages, *block, context);
    });
    return analytic;
}

}  // namespace an::core
