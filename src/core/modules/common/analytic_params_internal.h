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

// The internal blocks. Where the exported block's fields mean the same to
// the analytic, the internal block takes them from the same struct, so that
// every field, its name and its default are written once (in the analytic's
// description, api/analytics/<kind>.h). The analytic's builder (in its own
// folder) makes the internal block from the exported one.

struct SterileAreaParams : LaneParams, an::v1::SterileAreaFields {};

// The danger zones follow the lanes, converted like them.
struct RoadAccidentParamsHead : LaneParams {
    std::vector<StaticObstacle> staticObstacles;
};

struct RoadAccidentParams : RoadAccidentParamsHead, an::v1::RoadAccidentFields {};

struct OverspeedParams : LaneParams, an::v1::OverspeedFields {};

struct TrafficAverageSpeedDecreaseParams : LaneParams, an::v1::AverageSpeedDecreaseFields {};

// Note the order: the portion comes before the angle (the host's block has
// them the other way round); the classes are the host block's extraSet. The
// builder names the mapping (src/core/modules/wrong_direction/).
struct WrongDirectionParams : LaneParams {
    // Fraction of the box area.
    float boxAreaPortionInsideLaneForEventRaise = an::v1::WrongDirectionFields{}.boxAreaPortionInsideLaneForEventRaise;
    float minAngle = an::v1::WrongDirectionFields{}.minAngle;  // degrees
    std::unordered_set<int32_t> objectClasses;
};

struct VehicleStopParams : LaneParams, an::v1::VehicleStopFields {};

struct TrafficJamParams : LaneParams, an::v1::TrafficJamFields {};

struct LostCargoParams : LaneParams, an::v1::LostCargoFields {};

// The builder turns the host block's mode into this flag
// (src/core/modules/vehicle_transit/).
struct VehicleTransitParams : LaneParams {
    int32_t plateRecognition = 0;  // 1: number plates are asked for
};

struct StatisticsParams : LaneParams, an::v1::StatisticsFields {};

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

// An internal block that shares its fields with the host's block: the head
// from the host's lanes, the fields copied as they are.
template <class Params, class HostBlock>
Params withSharedFields(const HostBlock& host) {
    Params block;
    static_cast<LaneParams&>(block) = toCoreRoadLanes(host);
    static_cast<typename HostBlock::Fields&>(block) = host;
    return block;
}

}  // namespace an::core
