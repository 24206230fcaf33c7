#pragma once

// An analytic's zones (or lanes) as the frames see them: the pixel polygons
// for the current frame size, normalised polygons scaled by resizeLanes, and
// each polygon prepared for point tests. A change of frame size is handled
// here, in one place: the polygons are scaled and prepared again only when
// the size differs from the last one.

#include <cstddef>
#include <vector>

#include <opencv2/core/types.hpp>

#include "src/core/modules/common/analytic_params_internal.h"
#include "src/core/modules/common/prepared_polygon.h"

namespace an::core {

class ZoneSet {
public:
    ZoneSet() = default;
    // The zones as given; nothing is scaled before the first fitTo.
    explicit ZoneSet(std::vector<RoadLane> zones);

    // Scales the normalised zones to the frame size and prepares every
    // zone's pixel polygon; nothing happens for the size of the last call.
    // True when the polygons were made again.
    bool fitTo(const cv::Size& frameSize);

    const std::vector<RoadLane>& zones() const { return zones_; }
    // prepared()[i] is zones()[i]'s pixel polygon.
    const std::vector<PreparedPolygon>& prepared() const { return prepared_; }
    // The size of the last fitTo; -1 x -1 before the first.
    const cv::Size& frameSize() const { return frameSize_; }
    std::size_t size() const { return zones_.size(); }
    bool empty() const { return zones_.empty(); }

private:
    std::vector<RoadLane> zones_;
    std::vector<PreparedPolygon> prepared_;
    cv::Size frameSize_{-1, -1};  // no frame yet
};

}  // namespace an::core
