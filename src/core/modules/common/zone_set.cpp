/*
 * Keeps each zone together with its prepared polygon. fitTo rescales the zones and rebuilds every
 * prepared polygon only when the frame size changes.
 */
#include "src/core/modules/common/zone_set.h"

#include <utility>

#include "src/core/modules/common/geometry.h"

namespace an::core {

ZoneSet::ZoneSet(std::vector<RoadLane> zones) : zones_(std::move(zones)) {
    prepared_.reserve(zones_.size());
    for (const RoadLane& zone : zones_) {
        // Built from the unscaled points, so prepared()[i] still matches zones()[i] before the
        // first fitTo.
        prepared_.emplace_back(zone.points);
    }
}

bool ZoneSet::fitTo(const cv::Size& frameSize) {
    // The initial -1 x -1 size guarantees that the first real size triggers scaling.
    if (frameSize == frameSize_) {
        return false;
    }
    frameSize_ = frameSize;
    resizeLanes(zones_, frameSize);
    prepared_.clear();
    for (const RoadLane& zone : zones_) {
        prepared_.emplace_back(zone.points);
    }
    return true;
}

}  // namespace an::core
