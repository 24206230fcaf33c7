/*
 * Maps analytic type codes to names and turns the public analytic parameters into one built
 * analytic. Both steps walk the registered analytics with forEachAnalytic. The
 * AnalyticSpecificParams constructor takes the first parameter block that is set, converts it with
 * its builder and records that analytic's type code. createAnalytic then builds from the first
 * converted block that is set.
 */
#include "src/core/pipeline/analytic_factory.h"

#include <array>
#include <type_traits>

#include <spdlog/spdlog.h>

namespace an::core {

namespace {

// The kinds this library does not build, with their type codes. An analytic
// added with one of these codes takes its row out (the factory's test finds
// the row that would hide its name).
struct OtherType {
    int code;
    const char* name;
};

constexpr std::array<OtherType, 8> kOtherTypes = {{
    {1, "BorderCross"},
    {2, "TrafficLightViolation"},
    {7, "ObjectCountInArea"},
    {8, "MotionDetector"},
    {10, "CameraRotation"},
    {11, "Defocus"},
    {17, "Crossroad"},
    {18, "FireDetection"},
}};

}  // namespace

std::string analyticTypeToString(int type) {
    const char* name = nullptr;
    for (const auto& other : kOtherTypes) {
        if (other.code == type) name = other.name;
    }
    an::v1::forEachAnalytic([&](const auto& entry) {
        using Description = typename std::decay_t<decltype(entry)>::Description;
        // A registered analytic names the code only when no row of kOtherTypes matched. Among
        // analytics that share a code, the first in forEachAnalytic order wins.
        if (!name && Description::typeCode == type) name = Description::typeName;
    });
    return name ? name : "AnalyticDoesNotExist";
}

AnalyticSpecificParams::AnalyticSpecificParams(const an::v1::AnalyticParams& params)
    : analyticId(params.analyticId), attachImages(params.attachImages) {
    an::v1::forEachAnalytic([&](const auto& analytic) {
        using Description = typename std::decay_t<decltype(analytic)>::Description;
        using Builder = AnalyticBuilder<Description>;
        const auto& host = params.*analytic.block;
        // Only the first analytic whose block is set is taken. Parameters with several blocks keep
        // that one and drop the rest.
        if (type != AnalyticType::DoesNotExist || !host) return;
        type = Description::typeCode;
        block<typename Builder::Params>() = Builder::convert(*host);
    });
    if (type == AnalyticType::DoesNotExist) {
        spdlog::default_logger()->error("AnalyticSpecificParams: no analytics with given parameters exists");
    }
}

std::shared_ptr<Analytic> createAnalytic(AnalyticSpecificParams& params, const AnalyticBuildContext& context) {
    std::shared_ptr<Analytic> analytic;
    an::v1::forEachAnalytic([&](const auto& entry) {
        using Builder = AnalyticBuilder<typename std::decay_t<decltype(entry)>::Description>;
        auto& block = params.block<typename Builder::Params>();
        // The result stays null when no converted block is set.
        if (!analytic && block) analytic = Builder::build(params.analyticId, params.attachImages, *block, context);
    });
    return analytic;
}

}  // namespace an::core
