/*
 * Holds the geometry checks the frame constructors run and two helpers for working inside a
 * frame's memory. A constructor calls fillDefaultStrides first and validateFrameGeometry second,
 * because an unfilled stride of 0 would fail the row-size check. chromaSampleSize feeds
 * frameRegionView, which rejects parts that would split a subsampled chroma sample and then moves
 * each plane pointer to the part. findBufferOf finds which of a frame's three buffers holds a byte
 * range, using address arithmetic on each buffer's pointer and size.
 */
#include "api/detail/frame_geometry.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace an::core {

using an::v1::getNumPlanes;
using an::v1::getPlaneHeightDiv;
using an::v1::getPlaneSize;
using an::v1::getPlaneWidthDiv;

// Example: NV12 at 640 columns with all strides 0 becomes {640, 640, 0}, because plane 1 holds 320
// two-byte U, V pairs and plane 2 does not exist. A positive stride is kept as given, even when it
// is too small; validateFrameGeometry rejects that case.
void fillDefaultStrides(int32_t cols, ImageFormat format, std::array<int32_t, 3>& strides) {
    const uint32_t count = getNumPlanes(format);
    for (uint32_t i = 0; i < 3; ++i) {
        if (i >= count) {
            strides[i] = 0;
        } else if (strides[i] <= 0) {
            const int64_t packed = planeRowBytes(cols, format, i);
            if (packed > std::numeric_limits<int32_t>::max()) {
                throw std::runtime_error("plane stride does not fit 32 bits");
            }
            strides[i] = static_cast<int32_t>(packed);
        }
    }
}

void validateFrameGeometry(int32_t cols, int32_t rows, ImageFormat format,
                           const std::array<int32_t, 3>& strides) {
    if (cols <= 0 || rows <= 0) throw std::runtime_error("rows and cols must be > 0");
    const uint32_t count = getNumPlanes(format);
    for (uint32_t i = 0; i < count; ++i) {
        // A format outside 0..10 has no planes, so only the size check above applies to it.
        // Example: YUV420 with 641 columns fails here at plane 1.
        if (cols % static_cast<int32_t>(getPlaneWidthDiv(format, i)) != 0) {
            throw std::runtime_error("chroma plane width must be an integer");
        }
        if (rows % static_cast<int32_t>(getPlaneHeightDiv(format, i)) != 0) {
            throw std::runtime_error("chroma plane height must be an integer");
        }
        if (static_cast<int64_t>(strides[i]) < planeRowBytes(cols, format, i)) {
            throw std::runtime_error("given stride is smaller than plane width");
        }
        // The size uses the stride, not the packed row. A plane padded by a wide stride can fail
        // here even when its packed size would fit.
        if (getPlaneSize(rows, format, i, strides[i]) > std::numeric_limits<uint32_t>::max()) {
            throw std::runtime_error("plane size does not fit 32 bits");
        }
    }
}

cv::Size chromaSampleSize(ImageFormat format) {
    cv::Size sample(1, 1);
    for (uint32_t i = 0; i < getNumPlanes(format); ++i) {
        sample.width = std::max(sample.width, static_cast<int>(getPlaneWidthDiv(format, i)));
        sample.height = std::max(sample.height, static_cast<int>(getPlaneHeightDiv(format, i)));
    }
    return sample;
}

FrameApi frameRegionView(const FrameApi& frame, const cv::Rect& area) {
    const cv::Size sample = chromaSampleSize(frame.format);
    // Intersecting with the whole frame leaves the area unchanged only when the area lies wholly
    // inside the frame.
    if (area.empty() || (area & cv::Rect(0, 0, frame.cols, frame.rows)) != area) {
        throw std::runtime_error("a region view must lie inside the frame");
    }
    if (area.x % sample.width != 0 || area.width % sample.width != 0 || area.y % sample.height != 0 ||
        area.height % sample.height != 0) {
        throw std::runtime_error("a region view must hold whole chroma samples");
    }
    FrameApi view = frame;
    view.cols = area.width;
    view.rows = area.height;
    for (uint32_t i = 0; i < getNumPlanes(frame.format); ++i) {
        if (view.planes[i] == nullptr) continue;
        // Example: YUV420 with strides {640, 320, 320} and the area at (10, 20). Plane 0 moves by
        // 20·640 + 10 = 12810 bytes, and planes 1 and 2 move by 10·320 + 5 = 3205. The view keeps
        // the frame's strides, so its rows keep the full frame's pitch.
        const int64_t row = area.y / static_cast<int32_t>(getPlaneHeightDiv(frame.format, i));
        const int64_t column = area.x / static_cast<int32_t>(getPlaneWidthDiv(frame.format, i));
        view.planes[i] += row * frame.strides[i] + column * an::v1::getElemSize(frame.format, i);
    }
    return view;
}

int findBufferOf(const FrameApi& frame, const uint8_t* ptr, uint64_t size, bool stopAtEmpty) {
    if (!ptr) return -1;
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    for (int j = 0; j < 3; ++j) {
        const auto& buffer = frame.buffers[j];
        if (!buffer.data()) {
            if (stopAtEmpty) return -1;
            continue;
        }
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
        const uint64_t length = buffer.size();
        if (p < begin) continue;
        const uint64_t offset = p - begin;
        if (offset >= length) continue;
        // Once ptr lies inside the buffer, size 0 always passes, so only the byte at ptr matters.
        // Example: with a 100-byte buffer and ptr 90 bytes in, size 10 fits (10 <= 10) and size 11
        // does not. Comparing against length - offset avoids computing ptr + size, which could
        // overflow.
        if (size <= length - offset) return j;
    }
    return -1;
}

}  // namespace an::core
