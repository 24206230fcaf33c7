#pragma once

// Frames of the stream "s1" as the internal stages get them, for the cases
// where a stage has no pixels to work on.

#include <cstdint>
#include <memory>
#include <utility>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"

namespace an::test {

// A BGR frame in device memory: this build cannot read its pixels.
inline std::shared_ptr<an::core::FrameCore> makeDeviceCore(int cols, int rows, uint64_t frameNum,
                                                           uint64_t timestampMs) {
    an::v1::FrameApi frame(cols, rows, an::v1::ImageFormat::BGR,
                           an::v1::FrameBuffer(static_cast<uint64_t>(cols) * static_cast<uint64_t>(rows) * 3), 0,
                           0, 0, an::v1::DeviceType::GPU);
    frame.setMetadata("s1", frameNum, 0, timestampMs, "tag");
    return std::make_shared<an::core::FrameCore>(std::move(frame));
}

// A frame without pixels (0 x 0).
inline std::shared_ptr<an::core::FrameCore> makeEmptyCore(uint64_t frameNum, uint64_t timestampMs) {
    an::v1::FrameApi frame;
    frame.setMetadata("s1", frameNum, 0, timestampMs, "tag");
    return std::make_shared<an::core::FrameCore>(std::move(frame));
}

}  // namespace an::test
