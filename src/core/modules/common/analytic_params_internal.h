#pragma once

// What the analytics' own parameter blocks share. Each analytic's block lives
// in its folder (src/core/modules/<kind>/<kind>_params.h), headed by
// LaneParams (the analytic's own ground calibration and its lanes,
// zone_polygons.h). The analytic's builder (<kind>_builder.h) fills it from
// the host's block without checking values; the analytic's constructor checks
// what it reads.
//
// Where the exported block's fields mean the same to the analytic, the
// internal block takes them from the same struct (<Kind>Fields, in the
// analytic's description api/analytics/<kind>.h), so that every field, its
// name and its default are written once.

#include <memory>
#include <vector>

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
