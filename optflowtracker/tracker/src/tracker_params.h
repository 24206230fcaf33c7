#pragma once

#include <cstdint>
#include <unordered_map>

#include <opencv2/core.hpp>

#include "optflowtracker/tracker/src/filter_params.h"
#include "optflowtracker/tracker/src/track.h"

namespace OptFlowTracker {

// How a class of objects is tracked. The defaults are the record a lookup
// inserts for a class without one.
struct ClassTrackParams {
    int32_t motion_model = 0;  // 0 rigid (partial affine), 1 translation with scale, 2 translation
    AnchorParams anchor;       // copied into each track of the class
    FilterParams filter;       // Kalman settings handed to the TrackFilter
    float min_start_confidence = 0.5f;  // detections below start no track
    float min_confidence = 0.3f;        // detections below are dropped before matching
    float min_ground_width = 0.0f;   // metres; a new track needs a wider detection (0: no limit)
    float min_ground_height = 0.0f;  // metres; likewise for the height (0: no limit)
    float max_ground_width = 0.0f;   // metres; detections at least this wide are dropped (0: no limit)
    float max_ground_height = 0.0f;  // metres; likewise for the height (0: no limit)
    float min_ground_side = 0.0f;    // metres; a new track needs a longer shorter vertical side (0: no limit)
    int32_t vehicle_rules = 0;       // 1: box growth, slow lost vehicles stay put, revival weight 0.5
};

// Settings of one Tracker.
struct TrackerParams {
    cv::Mat ground;  // 3 x 3 image-to-ground homography for full-frame pixels; empty: no ground
    std::unordered_map<int32_t, ClassTrackParams> class_params;
    int32_t max_history = 1000;  // history entries kept per track
    int32_t max_lost = 50;       // detection rounds a lost track is kept at most
    int32_t max_missed = 3;      // detection rounds without a match before an active track is lost
    bool occlusion = false;      // runs the OcclusionArea
    float scale = 1.0f;          // working scale in (0, 1]: frames and detections are scaled by it
};

}  // namespace OptFlowTracker
