#pragma once

// The factory of analytics: turns the host's AnalyticParams into the
// internal form AnalyticSpecificParams (one block, converted polygons) and
// builds the analytic the block names.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "api/analytic_params.h"
#include "api/api_settings.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_params_internal.h"

namespace an::core {

// Type codes of the analytics (a plain int; not the event type codes).
struct AnalyticType {
    enum : int {
        DoesNotExist = 0,
        BorderCross = 1,
        TrafficLightViolation = 2,
        VehicleTransit = 3,
        SterileArea = 4,
        RoadAccident = 5,
        Overspeed = 6,
        ObjectCountInArea = 7,
        MotionDetector = 8,
        LostCargo = 9,
        CameraRotation = 10,
        Defocus = 11,
        TrafficAverageSpeedDecrease = 12,
        WrongDirection = 13,
        VehicleStop = 14,
        TrafficJam = 15,
        StatisticsCollection = 16,
        Crossroad = 17,
        FireDetection = 18,
    };
};

// The name of a type code ("SterileArea", ...); "AnalyticDoesNotExist" for
// 0 and for every code outside 1..18.
std::string analyticTypeToString(int type);

// Model names of the analytics that load a classifier network.
inline constexpr const char* kSterileAreaModelName = "person_2025_04_11";
inline constexpr const char* kLostCargoModelName = "cargo_2024_07_29";
inline constexpr const char* kVehicleStopModelName = "vehicle_background_2025_04_14";

// The block head of a host block: null calibration, the block's lanes
// converted one by one in their order (see toCoreRoadLane).
template <class HostBlock>
LaneParams toCoreRoadLanes(const HostBlock& block) {
    LaneParams head;
    head.lanes.reserve(block.lanes.size());
    for (const auto& lane : block.lanes) {
        head.lanes.push_back(toCoreRoadLane(lane));
    }
    return head;
}

// One request to add an analytic, in internal form: at most one block is
// engaged, the one named by `type`.
struct AnalyticSpecificParams {
    std::string analyticId;
    int type = AnalyticType::DoesNotExist;
    bool attachImages = false;

    std::optional<SterileAreaParams> sterileArea;
    std::optional<LostCargoParams> lostCargo;
    std::optional<VehicleStopParams> vehicleStop;
    std::optional<WrongDirectionParams> wrongDirection;
    std::optional<TrafficJamParams> trafficJam;
    std::optional<TrafficAverageSpeedDecreaseParams> averageSpeedDecrease;
    std::optional<RoadAccidentParams> roadAccident;
    std::optional<OverspeedParams> overspeed;
    std::optional<VehicleTransitParams> vehicleTransit;
    std::optional<StatisticsParams> statistics;

    AnalyticSpecificParams() = default;
    // Takes the first block present in the order sterile area, road
    // accident, overspeed, average speed decrease, wrong direction, vehicle
    // stop, traffic jam, lost cargo, vehicle transit, statistics; the others
    // are ignored. Values are copied unchecked. Without any of these blocks
    // an error is logged on the default logger and `type` stays 0.
    // std::runtime_error for a polygon that cannot be converted.
    explicit AnalyticSpecificParams(const an::v1::AnalyticParams& params);
};

// What an analytic is built with besides its block.
struct AnalyticBuildContext {
    std::shared_ptr<EventQueue> eventQueue;          // the library's one event queue
    std::shared_ptr<spdlog::logger> logger;          // the logger named by the stream id
    std::shared_ptr<GroundCalibration> calibration;  // made for this analytic; null without one
    std::string networksFolderPath;
    std::string reservedText1;
    std::string reservedText2;
};

// Builds the analytic of the engaged block (with its calibration set from
// the context; the statistics analytic takes the calibration directly).
// Null when no block is engaged. Errors of the analytic's constructor pass
// through.
using AnalyticCreator =
    std::function<std::shared_ptr<Analytic>(AnalyticSpecificParams& params, const AnalyticBuildContext& context)>;
std::shared_ptr<Analytic> createAnalytic(AnalyticSpecificParams& params, const AnalyticBuildContext& context);

}  // namespace an::core
