#pragma once

// What a stream's callback receives for every frame, after all of the
// stream's analytics have processed it.

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "frame_api.h"

namespace an::v1 {

// One tracked vehicle (car, bicycle or motorcycle) of the frame.
struct TrackResult {
    int32_t kind = 0;          // always 0
    uint64_t trackId = 0;
    uint64_t frameNum = 0;     // frame of the track's last history entry
    cv::Rect box;              // that entry's box in frame pixels, truncated toward zero
    double speed = -1.0;       // km/h, -1 when not measured
    int32_t vehicleCategory = 8;   // 8 for none
    int32_t vehicleClass = 100;    // 100 for none
};

struct FrameResult {
    std::vector<TrackResult> tracks;  // in the order of the frame's vehicle tracks
    // The frame in main memory, sharing the pipeline's pixel buffers (no
    // copy). Its extraStrings hold the ids of the analytics that processed
    // the frame, sorted as strings.
    FrameApi frame;
};

// The per-stream callback; it runs on the stream's callback thread, one frame
// at a time.
using FrameResultCallback = std::function<void(FrameResult)>;

}  // namespace an::v1
