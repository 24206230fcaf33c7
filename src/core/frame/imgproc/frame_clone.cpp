#include <array>
#include <cstring>
#include <stdexcept>

#include "api/frame_api.h"
#include "api/detail/frame_geometry.h"

namespace an::v1 {

FrameApi FrameApi::clone() const {
    // Only main memory can be read here; any other device value is device memory.
    if (device != DeviceType::CPU) {
        throw std::runtime_error(
            "Cannot clone() between GPU-allocated frames when compiled without GPU support");
    }

    // Find the buffer that holds each plane before anything is copied; a plane
    // must lie wholly inside its buffer, or its copy would not fit either.
    const uint32_t count = getNumPlanes(format);
    std::array<int, 3> owner{-1, -1, -1};
    for (uint32_t i = 0; i < 3; ++i) {
        if (!planes[i]) continue;
        const uint64_t size = i < count ? getPlaneSize(rows, format, i, strides[i]) : 0;
        owner[i] = core::findBufferOf(*this, planes[i], size, false);
        if (owner[i] < 0) {
            throw std::runtime_error("Cannot clone(): a plane pointer is outside the allocated buffers");
        }
    }

    FrameApi copy;
    copy.rows = rows;
    copy.cols = cols;
    copy.format = format;
    copy.strides = strides;
    copy.setMetadataFrom(*this);
    copy.extraStrings = extraStrings;
    copy.device = DeviceType::CPU;
    for (size_t j = 0; j < 3; ++j) {
        if (!buffers[j].data()) continue;
        copy.buffers[j] = FrameBuffer(buffers[j].size());
        std::memcpy(copy.buffers[j].data(), buffers[j].data(), buffers[j].size());
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!planes[i]) continue;
        const auto j = static_cast<size_t>(owner[i]);
        const auto offset = planes[i] - static_cast<const uint8_t*>(buffers[j].data());
        copy.planes[i] = static_cast<uint8_t*>(copy.buffers[j].data()) + offset;
    }
    return copy;
}

}  // namespace an::v1
