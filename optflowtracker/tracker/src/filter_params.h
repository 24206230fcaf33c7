#pragma once

#include <cstdint>

namespace OptFlowTracker {

// The Kalman part of a class's tracking parameters, handed to the TrackFilter.
// The defaults are those a class record gets when a lookup inserts it.
struct ClassFilterParams {
    float sigma = 0.1f;         // noise base of the Kalman models
    float sigma2 = 0.3f;        // second noise value; carried, not used by the models
    float decay = 1.0f;         // per-second factor of the predicted velocity (1 keeps it)
    int32_t resetAtBorder = 0;  // non-zero: a point flagged at_border sets the position directly
};

// The name the tracker's class records use for the same record.
using FilterParams = ClassFilterParams;

}  // namespace OptFlowTracker
