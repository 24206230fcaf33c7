#pragma once

#include <opencv2/core/types.hpp>

namespace an::core {

// True when the box lies inside the region; touching edges count as inside.
// A box that only partly overlaps the region is not inside.
inline bool isRectInside(const cv::Rect2f& box, const cv::Rect2f& region) {
    return box.x >= region.x && box.y >= region.y && box.x + box.width <= region.x + region.width &&
           box.y + box.height <= region.y + region.height;
}

}  // namespace an::core
