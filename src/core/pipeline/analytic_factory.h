#pragma once

// The factory of analytics: turns the host's AnalyticParams into the
// internal form AnalyticSpecificParams (one block, converted polygons) and
// builds the analytic the block names. Both walk the registry of the
// analytics' descriptions (api/analytics/registry.h) with each analytic's
// builder (src/core/modules/<kind>/<kind>_builder.h).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <spdlog/logger.h>

#include "api/analytic_params.h"
#include "api/api_settings.h"
#include "src/core/modules/average_speed/average_speed_builder.h"
#include "src/core/modules/common/analytic.h"
#include "src/core/modules/common/analytic_builder.h"
#include "src/core/modules/common/analytic_params_internal.h"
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

// Type codes of the analytics (a plain int; not the event type codes).
struct AnalyticType {
    enum : int {
        DoesNotExist = 0,
        BorderCross = 1,
        TrafficLightViolation = 2,
        VehicleTransit = an::v1::VehicleTransitDescription::typeCode,
        SterileArea = an::v1::SterileAreaDescription::typeCode,
        RoadAccident = an::v1::RoadAccidentDescription::typeCode,
        Overspeed = an::v1::OverspeedDescription::typeCode,
        ObjectCountInArea = 7,
        MotionDetector = 8,
        LostCargo = an::v1::LostCargoDescription::typeCode,
        CameraRotation = 10,
        Defocus = 11,
        TrafficAverageSpeedDecrease = an::v1::AverageSpeedDecreaseDescription::typeCode,
        WrongDirection = an::v1::WrongDirectionDescription::typeCode,
        VehicleStop = an::v1::VehicleStopDescription::typeCode,
        TrafficJam = an::v1::TrafficJamDescription::typeCode,
        StatisticsCollection = an::v1::StatisticsDescription::typeCode,
        Crossroad = 17,
        FireDetection = 18,
    };
};

// The name of a type code ("SterileArea", ...); "AnalyticDoesNotExist" for
// 0 and for every code outside 1..18.
std::string analyticTypeToString(int type);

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

    // The optional of each internal block type (std::get by type).
    template <class Self>
    static auto tieBlocks(Self& self) {
        return std::tie(self.sterileArea, self.lostCargo, self.vehicleStop, self.wrongDirection, self.trafficJam,
                        self.averageSpeedDecrease, self.roadAccident, self.overspeed, self.vehicleTransit,
                        self.statistics);
    }
    auto blocks() { return tieBlocks(*this); }
    auto blocks() const { return tieBlocks(*this); }

    AnalyticSpecificParams() = default;
    // Takes the first block present in the order sterile area, road
    // accident, overspeed, average speed decrease, wrong direction, vehicle
    // stop, traffic jam, lost cargo, vehicle transit, statistics; the others
    // are ignored. Values are copied unchecked. Without any of these blocks
    // an error is logged on the default logger and `type` stays 0.
    // std::runtime_error for a polygon that cannot be converted.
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
