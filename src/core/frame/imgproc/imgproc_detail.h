#pragma once

// Helpers shared by the converters, the scalers and the deep copy.

#include <cstdint>
#include <string>

#include "api/frame_api.h"

namespace an::core::detail {

using an::v1::FrameApi;

// Throws std::runtime_error naming the libyuv call when its result is not 0.
void checkYuv(int result, const char* call);

// Refuses a source outside main memory or with a format outside 0..10; run
// before anything else, sharing included. `operation` names the refused step
// in the device error ("convert", "resize").
void checkSourceKind(const FrameApi& src, const char* operation);

// Refuses a source whose pixels cannot be read safely: broken geometry (the
// frame constructors' errors) or a missing plane. Run before pixels are read.
void checkSourcePixels(const FrameApi& src);

// Pointer to row `row` of plane `plane`.
inline uint8_t* planeRow(const FrameApi& frame, uint32_t plane, int32_t row) {
    return frame.planes[plane] +
           static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(frame.strides[plane]);
}

}  // namespace an::core::detail
