#pragma once

#include <opencv2/core/types.hpp>

namespace an::core {

// A pixel position with its time in seconds: the input of the speed
// operations (the stream's ground calibration and the tracker's own ground
// geometry). Series of them are ordered oldest first.
struct TimedPoint {
    cv::Point2f position;
    double time = 0.0;
};

}  // namespace an::core
