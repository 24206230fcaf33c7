#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

namespace OptFlowTracker {

// One detection as the tracker receives it: the box in frame pixels (the
// frame adapter brings it to the tracking scale), the detector's confidence and
// the object class (ObjectClass code).
struct Detection {
    cv::Rect2f box;
    float confidence = 0.0f;
    int32_t class_id = 0;
};

}  // namespace OptFlowTracker
