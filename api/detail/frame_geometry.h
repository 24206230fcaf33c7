#pragma once

// Geometry rules shared by the frame constructors (api/frame_api.cpp) and the
// frame layer's converters. Not part of the interface a host compiles against.

#include <array>
#include <cstdint>

#include <opencv2/core/types.hpp>

#include "api/frame_api.h"

namespace an::core {

using an::v1::FrameApi;
using an::v1::ImageFormat;

// True for the eleven known formats (0..10).
inline bool isKnownFormat(ImageFormat format) {
    return static_cast<uint32_t>(format) <= static_cast<uint32_t>(ImageFormat::GRAY);
}

// Replaces strides of 0 or below by the packed row size of their plane and
// zeroes the strides of planes the format lacks. Throws std::runtime_error
// when a packed row does not fit a 32-bit stride.
void fillDefaultStrides(int32_t cols, ImageFormat format, std::array<int32_t, 3>& strides);

// Checks size, chroma divisibility, strides and plane sizes (each plane must
// fit 32 bits); throws std::runtime_error with the first failure.
void validateFrameGeometry(int32_t cols, int32_t rows, ImageFormat format,
                           const std::array<int32_t, 3>& strides);

// Bytes of a row of plane i that hold pixels: (cols / width divisor) x element size.
inline int64_t planeRowBytes(int32_t cols, ImageFormat format, uint32_t plane) {
    const uint32_t div = an::v1::getPlaneWidthDiv(format, plane);
    if (div == 0) return 0;
    return static_cast<int64_t>(cols / static_cast<int32_t>(div)) *
           static_cast<int64_t>(an::v1::getElemSize(format, plane));
}

// The width and the height of the format's chroma sample in pixels (2 for
// the subsampled direction of 4:2:0, 4:2:2 and NV12, else 1): a part of a
// frame that starts and ends on multiples of them has whole chroma samples.
cv::Size chromaSampleSize(ImageFormat format);

// A frame over the part `area` of a main-memory frame: the same buffers (shared)
// and strides, planes pointing at the part, the frame's metadata. Every pixel
// of the part converts exactly as in the whole frame. std::runtime_error when
// the part does not lie inside the frame or does not start and end on whole
// chroma samples (chromaSampleSize).
FrameApi frameRegionView(const FrameApi& frame, const cv::Rect& area);

// Index of the first of the frame's buffers (0, 1, 2 in order) that holds the
// bytes [ptr, ptr + size) (for size 0: the byte at ptr), or -1 when none does.
// With stopAtEmpty, a buffer without memory ends the search.
int findBufferOf(const FrameApi& frame, const uint8_t* ptr, uint64_t size, bool stopAtEmpty);

}  // namespace an::core
