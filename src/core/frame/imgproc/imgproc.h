#pragma once

// Colour conversion, scaling and reuse tests of frames.
//
// Two rules run through every operation. When the source already has the
// asked layout and no copy is asked for, the result shares the source's
// memory (writing into it writes into the source). A destination that already
// holds fitting memory (isAllocatedFor) is written in place; otherwise it gets
// fresh memory, one buffer per plane. The pixel arithmetic is libyuv's
// (BT.601 limited range for YUV420/422/444 and NV12, full range for the YUVJ
// formats); packed BGR and RGB frames are scaled with OpenCV.
//
// Only frames in main memory are read or written: a source whose device is
// not CPU is refused. No operation keeps state or takes a lock; a caller that
// shares a destination between threads guards it itself.

#include <cstdint>

#include "api/frame_api.h"

namespace an::core {

using an::v1::DeviceType;
using an::v1::FrameApi;
using an::v1::ImageFormat;

// Converts `src` into `dst` in the target layout (BGR, BGRp, YUV420, YUV444
// or GRAY). Throws std::runtime_error for another target ("Unsupported
// destination color format"), a source format outside 0..10 ("Unsupported
// source color format"), a pair without converter (NV12 to BGRp or YUV444),
// a source in device memory, a source whose geometry is broken, or a libyuv
// failure. Errors found before any writing leave `dst` untouched.
void color_convert(const FrameApi& src, FrameApi& dst, ImageFormat target, bool copy);

// color_convert into a new frame.
FrameApi colorConverted(const FrameApi& src, ImageFormat target, bool copy);

// Scales `src` to width x height in its own layout into `dst` (reused when it
// fits), with the source's metadata. Throws std::runtime_error as
// color_convert does, and the frame geometry errors for a size the layout
// cannot take (zero, or odd where chroma is subsampled).
void resize(const FrameApi& src, FrameApi& dst, int32_t width, int32_t height);

// resize into a new frame.
FrameApi resized(const FrameApi& src, int32_t width, int32_t height);

// Scales a YUV420 (or YUVJ420) frame's three planes bilinearly to the full
// size of an already made YUV444 (or YUVJ444) destination.
void scaleToYuv444(const FrameApi& src, FrameApi& dst);

// Equal formats, or the limited and full-range forms of one YUV layout.
bool isCompatibleFormat(ImageFormat a, ImageFormat b);

// True when `dst` can be written in place as a width x height frame of the
// given format: same size, compatible format, main memory, every plane's
// stride wide enough for a row of that format, and every plane inside one of
// its buffers.
bool isAllocatedFor(const FrameApi& dst, int32_t width, int32_t height, ImageFormat format);

}  // namespace an::core
