/*
 * Turns failures into std::runtime_error: a nonzero libyuv result, a source outside main memory or
 * of unknown format, and broken geometry or a null plane.
 */
#include "src/core/frame/imgproc/imgproc_detail.h"

#include <stdexcept>

#include "api/detail/frame_geometry.h"

namespace an::core::detail {

void checkYuv(int result, const char* call) {
    if (result != 0) {
        throw std::runtime_error(std::string("libyuv ") + call + " failed with code " +
                                 std::to_string(result));
    }
}

void checkSourceKind(const FrameApi& src, const char* operation) {
    if (src.device != an::v1::DeviceType::CPU) {
        throw std::runtime_error(std::string("Cannot ") + operation +
                                 " a GPU-allocated frame when compiled without GPU support");
    }
    if (!isKnownFormat(src.format)) throw std::runtime_error("Unsupported source color format");
}

// Geometry is checked before the planes, so a bad stride is reported even when planes are null;
// only the planes the format uses are tested.
void checkSourcePixels(const FrameApi& src) {
    validateFrameGeometry(src.cols, src.rows, src.format, src.strides);
    const uint32_t count = an::v1::getNumPlanes(src.format);
    for (uint32_t i = 0; i < count; ++i) {
        if (!src.planes[i]) throw std::runtime_error("Source frame has no memory for one of its planes");
    }
}

}  // namespace an::core::detail
