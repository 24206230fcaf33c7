#pragma once

// The analytics' own form of their parameters: one parameter block per
// analytic, each headed by LaneParams (the analytic's own ground calibration
// and its lanes, zone_polygons.h). The factory
// (src/core/pipeline/analytic_factory.h) fills them from the host's
// AnalyticParams without checking values; each analytic's constructor checks
// what it reads.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/analytic_params.h"
#include "src/core/modules/common/zone_polygons.h"

namespace an::core {

class GroundCalibration;

// Head of every block.
struct LaneParams {
    // The analytic's own calibration, made from the stream's when the analytic
    // is added; null when the stream has none.
    std::shared_ptr<GroundCalibration> calibration;
    std::vector<RoadLane> lanes;  // for the sterile area and the lost cargo: the zones
};

struct SterileAreaParams : LaneParams {
    std::unordered_set<int32_t> classes;  // ObjectClass codes
    int64_t previewDelaySec = 0;
    float minConfidence = 0.0f;
    float maxWidth = 0.0f;   // metres, 0: no limit
    float maxHeight = 0.0f;  // metres, 0: no limit
};

// The host's road-accident block as made without arguments: the one place
// that owns the defaults of the road-accident parameters.
const an::v1::RoadAccidentSettings& roadAccidentDefaults();

// Defaults follow the host's block; the factory copies every field from it.
struct RoadAccidentParams : LaneParams {
    std::vector<StaticObstacle> staticObstacles;  // danger zones
    int32_t scoreThreshold = roadAccidentDefaults().scoreThreshold;
    int32_t witnessDurationSec = roadAccidentDefaults().witnessDurationSec;
    int32_t dangerZoneWeight = roadAccidentDefaults().dangerZoneWeight;
    int32_t stopWeight = roadAccidentDefaults().stopWeight;
    int32_t pedestriansAroundWeight = roadAccidentDefaults().pedestriansAroundWeight;
    int32_t vehiclesOverlapWeight = roadAccidentDefaults().vehiclesOverlapWeight;
    int32_t speedSpikeWeight = roadAccidentDefaults().speedSpikeWeight;
};

struct OverspeedParams : LaneParams {
    int32_t speedLimitKmh = 0;
    int32_t minIntervalSec = 0;
};

// The host's average-speed-decrease block as made without arguments: the one
// place that owns the defaults of its parameters.
const an::v1::AverageSpeedDecreaseSettings& averageSpeedDecreaseDefaults();

// Defaults follow the host's block; the factory copies every field from it.
struct TrafficAverageSpeedDecreaseParams : LaneParams {
    int32_t thresholdKmh = averageSpeedDecreaseDefaults().thresholdKmh;
    int32_t windowSec = averageSpeedDecreaseDefaults().windowSec;
    int32_t minSamples = averageSpeedDecreaseDefaults().minSamples;
    int32_t hysteresisKmh = averageSpeedDecreaseDefaults().hysteresisKmh;
};

// The host's wrong-direction block as made without arguments: the one place
// that owns the defaults of the wrong-direction parameters.
const an::v1::WrongDirectionSettings& wrongDirectionDefaults();

// Note the order: the portion comes before the angle (the host's block has
// them the other way round). Defaults follow the host's block.
struct WrongDirectionParams : LaneParams {
    // Fraction of the box area.
    float boxAreaPortionInsideLaneForEventRaise = wrongDirectionDefaults().boxAreaPortionInsideLaneForEventRaise;
    float minAngle = wrongDirectionDefaults().minAngle;  // degrees
    // The object classes watched: the host block's extraSet.
    std::unordered_set<int32_t> objectClasses;
};

struct VehicleStopParams : LaneParams {
    float maxWidthM = 0.0f;   // 0: no limit
    float maxHeightM = 0.0f;  // 0: no limit
    float stopDurationSec = 0.0f;
    bool ignoreInJammedLane = false;
};

// The host's traffic-jam block as made without arguments: the one place that
// owns the defaults of its parameters.
const an::v1::TrafficJamSettings& trafficJamDefaults();

// Defaults follow the host's block; the factory copies every field from it.
struct TrafficJamParams : LaneParams {
    int32_t minSlowVehicles = trafficJamDefaults().minSlowVehicles;
    int32_t slowSpeedKmh = trafficJamDefaults().slowSpeedKmh;
    int32_t jamDurationSec = trafficJamDefaults().jamDurationSec;
    float minBoxShareInLane = trafficJamDefaults().minBoxShareInLane;
};

// The host's lost-cargo block as made without arguments: the one place that
// owns the defaults of the lost-cargo parameters.
const an::v1::LostCargoSettings& lostCargoDefaults();

// Defaults follow the host's block; the factory copies every field from it.
struct LostCargoParams : LaneParams {
    float minConfidence = lostCargoDefaults().minConfidence;    // 0 to 1
    float minCargoWidth = lostCargoDefaults().minCargoWidth;    // ground metres
    float maxCargoWidth = lostCargoDefaults().maxCargoWidth;    // ground metres
    float minCargoHeight = lostCargoDefaults().minCargoHeight;  // ground metres
    float maxCargoHeight = lostCargoDefaults().maxCargoHeight;  // ground metres
};

struct VehicleTransitParams : LaneParams {
    int32_t plateRecognition = 0;  // 1: number plates are asked for
};

struct StatisticsParams : LaneParams {
    double intervalSec = 0.0;  // collection interval in seconds
};

}  // namespace an::core
