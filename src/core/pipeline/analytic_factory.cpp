#include "src/core/pipeline/analytic_factory.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/core/modules/average_speed/average_speed_decrease_analytic.h"
#include "src/core/modules/lost_cargo/lost_cargo_analytic.h"
#include "src/core/modules/overspeed/overspeed_analytic.h"
#include "src/core/modules/road_accident/road_accident_analytic.h"
#include "src/core/modules/statistics/statistics_analytic.h"
#include "src/core/modules/sterile_area/sterile_area_analytic.h"
#include "src/core/modules/traffic_jam/traffic_jam_analytic.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_analytic.h"
#include "src/core/modules/wrong_direction/wrong_direction_analytic.h"
#include "src/core/frame/ground_calibration.h"

namespace an::core {

namespace {

// Each Block is a LaneParams: fill its head from the host block.
template <class Block, class HostBlock>
Block withHead(const HostBlock& host) {
    Block block;
    static_cast<LaneParams&>(block) = toCoreRoadLanes(host);
    return block;
}

SterileAreaParams convert(const an::v1::SterileAreaSettings& host) {
    auto block = withHead<SterileAreaParams>(host);
    block.classes = host.classes;
    block.previewDelaySec = host.previewDelaySec;
    block.minConfidence = host.minConfidence;
    block.maxWidth = host.maxWidth;
    block.maxHeight = host.maxHeight;
    return block;
}

RoadAccidentParams convert(const an::v1::RoadAccidentSettings& host) {
    auto block = withHead<RoadAccidentParams>(host);
    block.staticObstacles.reserve(host.staticObstacles.size());
    for (const auto& obstacle : host.staticObstacles) {
        block.staticObstacles.push_back(toCoreStaticObstacle(obstacle));
    }
    block.scoreThreshold = host.scoreThreshold;
    block.witnessDurationSec = host.witnessDurationSec;
    block.dangerZoneWeight = host.dangerZoneWeight;
    block.stopWeight = host.stopWeight;
    block.pedestriansAroundWeight = host.pedestriansAroundWeight;
    block.vehiclesOverlapWeight = host.vehiclesOverlapWeight;
    block.speedSpikeWeight = host.speedSpikeWeight;
    return block;
}

OverspeedParams convert(const an::v1::OverspeedSettings& host) {
    auto block = withHead<OverspeedParams>(host);
    block.speedLimitKmh = host.speedLimitKmh;
    block.minIntervalSec = host.minIntervalSec;
    return block;
}

TrafficAverageSpeedDecreaseParams convert(const an::v1::AverageSpeedDecreaseSettings& host) {
    auto block = withHead<TrafficAverageSpeedDecreaseParams>(host);
    block.thresholdKmh = host.thresholdKmh;
    block.windowSec = host.windowSec;
    block.minSamples = host.minSamples;
    block.hysteresisKmh = host.hysteresisKmh;
    return block;
}

WrongDirectionParams convert(const an::v1::WrongDirectionSettings& host) {
    auto block = withHead<WrongDirectionParams>(host);
    block.boxAreaPortionInsideLaneForEventRaise = host.boxAreaPortionInsideLaneForEventRaise;
    block.minAngle = host.minAngle;
    block.objectClasses = host.extraSet;
    return block;
}

VehicleStopParams convert(const an::v1::VehicleStopSettings& host) {
    auto block = withHead<VehicleStopParams>(host);
    block.maxWidthM = host.maxWidthM;
    block.maxHeightM = host.maxHeightM;
    block.stopDurationSec = host.stopDurationSec;
    block.ignoreInJammedLane = host.ignoreInJammedLane;
    return block;
}

TrafficJamParams convert(const an::v1::TrafficJamSettings& host) {
    auto block = withHead<TrafficJamParams>(host);
    block.minSlowVehicles = host.minSlowVehicles;
    block.slowSpeedKmh = host.slowSpeedKmh;
    block.jamDurationSec = host.jamDurationSec;
    block.minBoxShareInLane = host.minBoxShareInLane;
    return block;
}

LostCargoParams convert(const an::v1::LostCargoSettings& host) {
    auto block = withHead<LostCargoParams>(host);
    block.minConfidence = host.minConfidence;
    block.minCargoWidth = host.minCargoWidth;
    block.maxCargoWidth = host.maxCargoWidth;
    block.minCargoHeight = host.minCargoHeight;
    block.maxCargoHeight = host.maxCargoHeight;
    return block;
}

VehicleTransitParams convert(const an::v1::VehicleTransitSettings& host) {
    auto block = withHead<VehicleTransitParams>(host);
    block.plateRecognition = host.mode == 1 ? 1 : 0;
    return block;
}

StatisticsParams convert(const an::v1::StatisticsSettings& host) {
    auto block = withHead<StatisticsParams>(host);
    block.intervalSec = host.intervalSec;
    return block;
}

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
    if (params.sterileArea) {
        type = AnalyticType::SterileArea;
        sterileArea = convert(*params.sterileArea);
    } else if (params.roadAccident) {
        type = AnalyticType::RoadAccident;
        roadAccident = convert(*params.roadAccident);
    } else if (params.overspeed) {
        type = AnalyticType::Overspeed;
        overspeed = convert(*params.overspeed);
    } else if (params.averageSpeedDecrease) {
        type = AnalyticType::TrafficAverageSpeedDecrease;
        averageSpeedDecrease = convert(*params.averageSpeedDecrease);
    } else if (params.wrongDirection) {
        type = AnalyticType::WrongDirection;
        wrongDirection = convert(*params.wrongDirection);
    } else if (params.vehicleStop) {
        type = AnalyticType::VehicleStop;
        vehicleStop = convert(*params.vehicleStop);
    } else if (params.trafficJam) {
        type = AnalyticType::TrafficJam;
        trafficJam = convert(*params.trafficJam);
    } else if (params.lostCargo) {
        type = AnalyticType::LostCargo;
        lostCargo = convert(*params.lostCargo);
    } else if (params.vehicleTransit) {
        type = AnalyticType::VehicleTransit;
        vehicleTransit = convert(*params.vehicleTransit);
    } else if (params.statistics) {
        type = AnalyticType::StatisticsCollection;
        statistics = convert(*params.statistics);
    } else {
        spdlog::default_logger()->error("AnalyticSpecificParams: no analytics with given parameters exists");
    }
}

std::shared_ptr<Analytic> createAnalytic(AnalyticSpecificParams& params, const AnalyticBuildContext& context) {
    // Each kind is built from its block once the analytic is part of the
    // build; the arguments each constructor takes are noted beside it.
    if (params.vehicleTransit) {
        params.vehicleTransit->calibration = context.calibration;
        // VehicleTransitAnalytic(id, queue, reservedText1, reservedText2, block, logger)
        return std::make_shared<VehicleTransitAnalytic>(params.analyticId, context.eventQueue, context.reservedText1,
                                                        context.reservedText2, *params.vehicleTransit, context.logger);
    }
    if (params.sterileArea) {
        params.sterileArea->calibration = context.calibration;
        return std::make_shared<SterileAreaAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                     std::move(*params.sterileArea), context.networksFolderPath,
                                                     kSterileAreaModelName, context.logger);
    }
    if (params.trafficJam) {
        params.trafficJam->calibration = context.calibration;
        // TrafficJamAnalytic(id, queue, attachImages, block, logger)
        return std::make_shared<TrafficJamAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                    *params.trafficJam, context.logger);
    }
    if (params.lostCargo) {
        params.lostCargo->calibration = context.calibration;
        // LostCargoAnalytic(id, queue, attachImages, block, logger, folder, kLostCargoModelName)
        return std::make_shared<LostCargoAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                   *params.lostCargo, context.logger, context.networksFolderPath,
                                                   kLostCargoModelName);
    }
    if (params.averageSpeedDecrease) {
        params.averageSpeedDecrease->calibration = context.calibration;
        // TrafficAverageSpeedDecreaseAnalytic(id, queue, attachImages, block, logger)
        return std::make_shared<TrafficAverageSpeedDecreaseAnalytic>(params.analyticId, context.eventQueue,
                                                                     params.attachImages, *params.averageSpeedDecrease,
                                                                     context.logger);
    }
    if (params.vehicleStop) {
        params.vehicleStop->calibration = context.calibration;
        // VehicleStopAnalytic(id, queue, attachImages, block, logger, folder, kVehicleStopModelName)
        return std::make_shared<VehicleStopAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                     *params.vehicleStop, context.logger,
                                                     context.networksFolderPath, kVehicleStopModelName);
    }
    if (params.roadAccident) {
        params.roadAccident->calibration = context.calibration;
        // RoadAccidentAnalytic(id, queue, attachImages, block, logger)
        return std::make_shared<RoadAccidentAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                      *params.roadAccident, context.logger);
    }
    if (params.wrongDirection) {
        params.wrongDirection->calibration = context.calibration;
        // WrongDirectionAnalytic(id, queue, attachImages, block, logger)
        return std::make_shared<WrongDirectionAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                        *params.wrongDirection, context.logger);
    }
    if (params.overspeed) {
        params.overspeed->calibration = context.calibration;
        return std::make_shared<OverspeedAnalytic>(params.analyticId, context.eventQueue, params.attachImages,
                                                   *params.overspeed, context.logger);
    }
    if (params.statistics) {
        // The block's own calibration stays null: the analytic takes the
        // calibration directly.
        return std::make_shared<StatisticsAnalytic>(params.analyticId, context.eventQueue, params.statistics->lanes,
                                                    context.calibration, params.statistics->intervalSec,
                                                    context.logger);
    }
    return nullptr;
}

}  // namespace an::core
