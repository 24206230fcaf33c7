/*
 * Converts frames in main memory between packed BGR and RGB, planar BGRp, GRAY, NV12 and the
 * planar YUV layouts, using libyuv, into one of five target layouts. color_convert checks the
 * target and the source, protects a frame converted into itself, then calls one convertTo*
 * function per target. Each of these either shares the source's memory, when no copy is asked and
 * the source already holds the answer, or sizes the destination with prepareDestination and runs
 * libyuv. Some pairs go through a small packed strip of at most 32 rows instead of a full-size
 * temporary. isAllocatedFor and isCompatibleFormat decide when an existing destination is reused.
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "benchmark/qbenchmark.h"
#include "api/detail/frame_geometry.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/imgproc/imgproc_detail.h"

namespace an::core {

using detail::checkSourceKind;
using detail::checkSourcePixels;
using detail::checkYuv;
using detail::planeRow;

namespace {

// Rows per strip where a conversion goes through a temporary packed image;
// even, so that 4:2:0 chroma rows line up with the strips.
constexpr int32_t kStripRows = 32;

// Only the three YUVJ formats count as full range; every other layout, NV12 included, gets the
// limited-range matrix in yuvConstants.
bool isFullRange(ImageFormat format) {
    return format == ImageFormat::YUVJ420 || format == ImageFormat::YUVJ422 ||
           format == ImageFormat::YUVJ444;
}

// Relies on enum order: true for any format whose value lies from YUV420 to YUVJ444 inclusive,
// limited and full-range forms alike; callers test NV12 on its own.
bool isPlanarYuv(ImageFormat format) {
    const auto v = static_cast<int32_t>(format);
    return v >= static_cast<int32_t>(ImageFormat::YUV420) &&
           v <= static_cast<int32_t>(ImageFormat::YUVJ444);
}

// The matrix follows the source label, so YUV420 and YUVJ420 frames with identical bytes give
// different BGR values.
const libyuv::YuvConstants* yuvConstants(ImageFormat format) {
    return isFullRange(format) ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

// Temporary packed rows for the strip-wise conversions.
class Strip {
public:
    // Allocated once and reused for every strip; e.g. 1920 columns at 4 bytes a pixel give a
    // 7680-byte stride and a 245,760-byte buffer.
    Strip(int32_t cols, int32_t bytesPerPixel) : stride_(packedStride(cols, bytesPerPixel)) {
        data_.reset(new uint8_t[static_cast<size_t>(stride_) * kStripRows]);
    }
    uint8_t* data() const { return data_.get(); }
    int stride() const { return stride_; }

private:
    // libyuv takes row strides as int.
    static int packedStride(int32_t cols, int32_t bytesPerPixel) {
        // Widened to 64 bits so cols × bytesPerPixel cannot overflow before it is compared with
        // int's range.
        const int64_t stride = static_cast<int64_t>(cols) * bytesPerPixel;
        if (stride > std::numeric_limits<int>::max()) {
            throw std::runtime_error("frame too wide for conversion");
        }
        return static_cast<int>(stride);
    }

    // Bytes per packed row, with no padding.
    int stride_;
    // Owned by the strip and freed when it leaves scope, also when a libyuv call throws partway
    // through the strips.
    std::unique_ptr<uint8_t[]> data_;
};

// Rows [row, row + count) of a planar YUV or NV12 frame as packed BGR
// (libyuv's RGB24), with the frame's range. `row` is even for 4:2:0 layouts.
void yuvRowsToBgr(const FrameApi& src, int32_t row, int32_t count, uint8_t* dst, int dstStride) {
    const auto* k = yuvConstants(src.format);
    const int w = src.cols;
    switch (src.format) {
        case ImageFormat::YUV420:
        case ImageFormat::YUVJ420:
            // 4:2:0 chroma has one row per two luma rows, hence row / 2; e.g. a strip starting at
            // luma row 64 reads chroma row 32.
            checkYuv(libyuv::I420ToRGB24Matrix(planeRow(src, 0, row), src.strides[0],
                                               planeRow(src, 1, row / 2), src.strides[1],
                                               planeRow(src, 2, row / 2), src.strides[2], dst,
                                               dstStride, k, w, count),
                     "I420ToRGB24Matrix");
            return;
        case ImageFormat::YUV422:
        case ImageFormat::YUVJ422:
            // 4:2:2 chroma has full height, so chroma rows use the luma row index unchanged; 4:4:4
            // below does the same.
            checkYuv(libyuv::I422ToRGB24Matrix(planeRow(src, 0, row), src.strides[0],
                                               planeRow(src, 1, row), src.strides[1],
                                               planeRow(src, 2, row), src.strides[2], dst,
                                               dstStride, k, w, count),
                     "I422ToRGB24Matrix");
            return;
        case ImageFormat::YUV444:
        case ImageFormat::YUVJ444:
            checkYuv(libyuv::I444ToRGB24Matrix(planeRow(src, 0, row), src.strides[0],
                                               planeRow(src, 1, row), src.strides[1],
                                               planeRow(src, 2, row), src.strides[2], dst,
                                               dstStride, k, w, count),
                     "I444ToRGB24Matrix");
            return;
        case ImageFormat::NV12:
            // NV12's second plane holds U and V interleaved at half height, so it is indexed by
            // row / 2 like the 4:2:0 planes.
            checkYuv(libyuv::NV12ToRGB24Matrix(planeRow(src, 0, row), src.strides[0],
                                               planeRow(src, 1, row / 2), src.strides[1], dst,
                                               dstStride, k, w, count),
                     "NV12ToRGB24Matrix");
            return;
        default:
            // Any format without a case here throws std::logic_error instead of being read with
            // the wrong layout.
            throw std::logic_error("yuvRowsToBgr: not a YUV layout");
    }
}

// Rows [row, row + count) of a BGRp frame as libyuv ARGB (bytes B, G, R, A).
void bgrpRowsToArgb(const FrameApi& src, int32_t row, int32_t count, uint8_t* dst, int dstStride) {
    // MergeARGBPlane takes R, G, B and A planes in that order, so plane 2 goes in as R and plane 0
    // as B; no alpha plane is passed.
    libyuv::MergeARGBPlane(planeRow(src, 2, row), src.strides[2], planeRow(src, 1, row),
                           src.strides[1], planeRow(src, 0, row), src.strides[0], nullptr, 0, dst,
                           dstStride, src.cols, count);
}

// Packed BGR or RGB rows as libyuv ARGB.
void packedRowsToArgb(const FrameApi& src, int32_t row, int32_t count, uint8_t* dst, int dstStride) {
    // libyuv's RGB24 stores bytes B, G, R, which is this code's BGR; RAW stores R, G, B, so any
    // other source is read as RGB.
    if (src.format == ImageFormat::BGR) {
        checkYuv(libyuv::RGB24ToARGB(planeRow(src, 0, row), src.strides[0], dst, dstStride,
                                     src.cols, count),
                 "RGB24ToARGB");
    } else {
        checkYuv(libyuv::RAWToARGB(planeRow(src, 0, row), src.strides[0], dst, dstStride,
                                   src.cols, count),
                 "RAWToARGB");
    }
}

// Runs `fn(row, count)` over the frame's rows in strips.
template <class Fn>
void forEachStrip(int32_t rows, Fn&& fn) {
    // The last strip takes the remainder: 100 rows run as (0,32), (32,32), (64,32), (96,4), and
    // zero rows run nothing. Every start is a multiple of 32, so it is even.
    for (int32_t row = 0; row < rows; row += kStripRows) fn(row, std::min(kStripRows, rows - row));
}

// libyuv's whole-frame calls between three-plane layouts share one signature.
using ThreePlaneCall = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int,
                               uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

// Uses the source's width and height for both sides, so dst must already hold planes of the target
// layout at that size, as prepareDestination gives.
void threePlaneToThreePlane(ThreePlaneCall call, const char* name, const FrameApi& src,
                            FrameApi& dst) {
    checkYuv(call(src.planes[0], src.strides[0], src.planes[1], src.strides[1], src.planes[2],
                  src.strides[2], dst.planes[0], dst.strides[0], dst.planes[1], dst.strides[1],
                  dst.planes[2], dst.strides[2], src.cols, src.rows),
             name);
}

// Gives `dst` memory for a frame of the source's size in the target layout
// unless it already has fitting memory, labels it with the target and copies
// the source's metadata. True when the memory was allocated here.
bool prepareDestination(const FrameApi& src, FrameApi& dst, ImageFormat target) {
    bool fresh = false;
    // A reused destination keeps its memory and plane pointers, so the conversion writes into the
    // caller's existing buffers.
    if (!isAllocatedFor(dst, src.cols, src.rows, target)) {
        // Assigning a new frame drops whatever dst held, which is why color_convert keeps a
        // self-converted source alive separately.
        dst = FrameApi(src.cols, src.rows, target);
        fresh = true;
    }
    // A reused destination may carry the full-range label of a compatible layout.
    dst.format = target;
    dst.setMetadataFrom(src);
    return fresh;
}

// A frame of `format` over the source's first plane, sharing its memory; all
// `planeCount` planes point at that plane.
FrameApi planeView(const FrameApi& src, ImageFormat format, uint32_t planeCount) {
    // Size of the first plane at the source's stride, used to find the buffer that holds it.
    const uint64_t size = an::v1::getPlaneSize(src.rows, src.format, 0, src.strides[0]);
    const int owner = findBufferOf(src, src.planes[0], size, false);
    // When no buffer is found to contain the plane, buffer 0 is taken as its owner.
    const an::v1::FrameBuffer& buffer = src.buffers[owner >= 0 ? owner : 0];
    FrameApi view;
    view.format = format;
    view.rows = src.rows;
    view.cols = src.cols;
    view.device = DeviceType::CPU;
    // Every slot gets the same buffer, pointer and stride, so a GRAY source viewed as BGRp has
    // three identical colour planes.
    for (uint32_t i = 0; i < planeCount; ++i) {
        view.buffers[i] = buffer;
        view.planes[i] = src.planes[0];
        view.strides[i] = src.strides[0];
    }
    view.setMetadataFrom(src);
    return view;
}

// Y plane of a GRAY-to-YUV conversion: shared with the gray source when the
// destination's memory was made in this call (its chroma planes then have
// buffers of their own), copied otherwise.
void grayToLuma(const FrameApi& src, FrameApi& dst, bool copy, bool fresh) {
    // The Y buffer may be replaced only when dst was allocated in this call: a reused dst must be
    // written in place, and a copy request always copies.
    if (!copy && fresh) {
        const uint64_t size = an::v1::getPlaneSize(src.rows, src.format, 0, src.strides[0]);
        const int owner = findBufferOf(src, src.planes[0], size, false);
        // If no buffer holds the gray plane, the code falls through to copying rather than sharing
        // a pointer that has no owning buffer.
        if (owner >= 0) {
            dst.buffers[0] = src.buffers[owner];
            dst.planes[0] = src.planes[0];
            dst.strides[0] = src.strides[0];
            return;
        }
    }
    libyuv::CopyPlane(src.planes[0], src.strides[0], dst.planes[0], dst.strides[0], src.cols,
                      src.rows);
}

void convertToBgr(const FrameApi& src, FrameApi& dst, bool copy) {
    if (src.format == ImageFormat::BGR && !copy) {
        dst = src;
        return;
    }
    checkSourcePixels(src);
    // Timed by hand rather than with a scope, so the catch can stop the timer before an allocation
    // failure is rethrown.
    QBenchmark::benchmarkStart("color_convert (alloc)", __FILE__, __LINE__);
    try {
        prepareDestination(src, dst, ImageFormat::BGR);
    } catch (...) {
        QBenchmark::benchmarkStop("color_convert (alloc)", __FILE__, __LINE__);
        throw;
    }
    QBenchmark::benchmarkStop("color_convert (alloc)", __FILE__, __LINE__);

    uint8_t* out = dst.planes[0];
    const int outStride = dst.strides[0];
    switch (src.format) {
        case ImageFormat::BGR: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2BGR)");
            // Copies cols × 3 bytes per row, since BGR has three bytes a pixel; e.g. 640 columns
            // copy 1920 bytes a row.
            libyuv::CopyPlane(src.planes[0], src.strides[0], out, outStride, src.cols * 3, src.rows);
            return;
        }
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("color_convert (RGB2BGR)");
            // RAW to RGB24 swaps the first and third byte of each pixel, turning RGB into BGR.
            checkYuv(libyuv::RAWToRGB24(src.planes[0], src.strides[0], out, outStride, src.cols,
                                        src.rows),
                     "RAWToRGB24");
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("color_convert (BGRp2BGR)");
            // Interleaves planes 0, 1, 2 into bytes 0, 1, 2 of each pixel, so BGRp's plane order
            // becomes BGR's byte order.
            libyuv::MergeRGBPlane(src.planes[0], src.strides[0], src.planes[1], src.strides[1],
                                  src.planes[2], src.strides[2], out, outStride, src.cols, src.rows);
            return;
        }
        case ImageFormat::NV12: {
            QBenchmark::BenchmarkScope scope("color_convert (NV122BGR)");
            yuvRowsToBgr(src, 0, src.rows, out, outStride);
            return;
        }
        case ImageFormat::GRAY: {
            QBenchmark::BenchmarkScope scope("color_convert (gray2BGR)");
            // The gray plane is passed three times, so each pixel gets the same value in B, G and
            // R.
            libyuv::MergeRGBPlane(src.planes[0], src.strides[0], src.planes[0], src.strides[0],
                                  src.planes[0], src.strides[0], out, outStride, src.cols, src.rows);
            return;
        }
        default: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV2BGR)");
            // Other sources go through yuvRowsToBgr over all rows in one call; it throws for a
            // layout it has no case for.
            yuvRowsToBgr(src, 0, src.rows, out, outStride);
            return;
        }
    }
}

void convertToBgrp(const FrameApi& src, FrameApi& dst, bool copy) {
    if (src.format == ImageFormat::BGRp && !copy) {
        dst = src;
        return;
    }
    // NV12 is refused before the pixel checks, so this error is raised even for a source with
    // broken geometry.
    if (src.format == ImageFormat::NV12) {
        throw std::runtime_error("NV12->BGR8p conversion is not implemented!");
    }
    checkSourcePixels(src);
    if (src.format == ImageFormat::GRAY && !copy) {
        // Three planes over the one gray plane: no pixel is copied.
        dst = planeView(src, ImageFormat::BGRp, 3);
        return;
    }
    prepareDestination(src, dst, ImageFormat::BGRp);

    switch (src.format) {
        case ImageFormat::BGR: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2BGRp)");
            libyuv::SplitRGBPlane(src.planes[0], src.strides[0], dst.planes[0], dst.strides[0],
                                  dst.planes[1], dst.strides[1], dst.planes[2], dst.strides[2],
                                  src.cols, src.rows);
            return;
        }
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("color_convert (RGB2BGRp)");
            // SplitRGBPlane writes bytes 0, 1, 2 to its first, second and third plane; RGB's byte
            // 0 is R, so plane 2 is passed first.
            libyuv::SplitRGBPlane(src.planes[0], src.strides[0], dst.planes[2], dst.strides[2],
                                  dst.planes[1], dst.strides[1], dst.planes[0], dst.strides[0],
                                  src.cols, src.rows);
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("color_convert (BGRp2BGRp)");
            for (uint32_t i = 0; i < 3; ++i) {
                libyuv::CopyPlane(src.planes[i], src.strides[i], dst.planes[i], dst.strides[i],
                                  src.cols, src.rows);
            }
            return;
        }
        case ImageFormat::GRAY: {
            QBenchmark::BenchmarkScope scope("color_convert (gray2BGRp)");
            // With a copy asked, the gray plane is copied into each of the three planes instead of
            // being shared.
            for (uint32_t i = 0; i < 3; ++i) {
                libyuv::CopyPlane(src.planes[0], src.strides[0], dst.planes[i], dst.strides[i],
                                  src.cols, src.rows);
            }
            return;
        }
        default: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV2BGRp)");
            // Each strip of YUV rows is turned into packed BGR, then split into the matching rows
            // of the three destination planes.
            Strip strip(src.cols, 3);
            forEachStrip(src.rows, [&](int32_t row, int32_t count) {
                yuvRowsToBgr(src, row, count, strip.data(), strip.stride());
                libyuv::SplitRGBPlane(strip.data(), strip.stride(), planeRow(dst, 0, row),
                                      dst.strides[0], planeRow(dst, 1, row), dst.strides[1],
                                      planeRow(dst, 2, row), dst.strides[2], src.cols, count);
            });
            return;
        }
    }
}

void convertToYuv420(const FrameApi& src, FrameApi& dst, bool copy) {
    if (!copy && (src.format == ImageFormat::YUV420 || src.format == ImageFormat::YUVJ420)) {
        // Values are kept as they are: a full-range source is only relabelled.
        dst = src;
        dst.format = ImageFormat::YUV420;
        return;
    }
    checkSourcePixels(src);
    // fresh tells grayToLuma whether the Y plane may be shared with the gray source.
    const bool fresh = prepareDestination(src, dst, ImageFormat::YUV420);
    const int w = src.cols;
    const int h = src.rows;
    uint8_t* y = dst.planes[0];
    uint8_t* u = dst.planes[1];
    uint8_t* v = dst.planes[2];
    const int sy = dst.strides[0];
    const int su = dst.strides[1];
    const int sv = dst.strides[2];

    switch (src.format) {
        case ImageFormat::BGR: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2YUV)");
            checkYuv(libyuv::RGB24ToI420(src.planes[0], src.strides[0], y, sy, u, su, v, sv, w, h),
                     "RGB24ToI420");
            return;
        }
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2YUV)");
            checkYuv(libyuv::RAWToI420(src.planes[0], src.strides[0], y, sy, u, su, v, sv, w, h),
                     "RAWToI420");
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("color_convert (BGRp2YUV420)");
            // Four bytes a pixel: planes are merged into ARGB rows, then ARGBToI420 fills the
            // strip's luma rows and, from row / 2, half as many chroma rows; 32 rows give 16.
            Strip strip(w, 4);
            forEachStrip(h, [&](int32_t row, int32_t count) {
                bgrpRowsToArgb(src, row, count, strip.data(), strip.stride());
                checkYuv(libyuv::ARGBToI420(strip.data(), strip.stride(), planeRow(dst, 0, row), sy,
                                            planeRow(dst, 1, row / 2), su,
                                            planeRow(dst, 2, row / 2), sv, w, count),
                         "ARGBToI420");
            });
            return;
        }
        case ImageFormat::YUV420:
        case ImageFormat::YUVJ420: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4202YUV420)");
            // Bytes are copied unchanged, so a YUVJ420 source keeps its full-range values and only
            // the label becomes YUV420.
            threePlaneToThreePlane(libyuv::I420Copy, "I420Copy", src, dst);
            return;
        }
        case ImageFormat::YUV422:
        case ImageFormat::YUVJ422: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4222YUV420)");
            threePlaneToThreePlane(libyuv::I422ToI420, "I422ToI420", src, dst);
            return;
        }
        case ImageFormat::YUV444:
        case ImageFormat::YUVJ444: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4442YUV420)");
            threePlaneToThreePlane(libyuv::I444ToI420, "I444ToI420", src, dst);
            return;
        }
        case ImageFormat::NV12: {
            QBenchmark::BenchmarkScope scope("color_convert (NV122YUV420)");
            // Splits NV12's interleaved UV plane into separate U and V planes.
            checkYuv(libyuv::NV12ToI420(src.planes[0], src.strides[0], src.planes[1],
                                        src.strides[1], y, sy, u, su, v, sv, w, h),
                     "NV12ToI420");
            return;
        }
        case ImageFormat::GRAY: {
            QBenchmark::BenchmarkScope scope("color_convert (gray2YUV420)");
            grayToLuma(src, dst, copy, fresh);
            // 128 is the neutral chroma value, giving a colourless image; e.g. a 640×480 frame
            // gets two 320×240 chroma planes of 128.
            libyuv::SetPlane(u, su, w / 2, h / 2, 128);
            libyuv::SetPlane(v, sv, w / 2, h / 2, 128);
            return;
        }
    }
}

void convertToYuv444(const FrameApi& src, FrameApi& dst, bool copy) {
    // As in convertToYuv420, a YUVJ444 source is only relabelled, with its values unchanged.
    if (!copy && (src.format == ImageFormat::YUV444 || src.format == ImageFormat::YUVJ444)) {
        dst = src;
        dst.format = ImageFormat::YUV444;
        return;
    }
    // Refused before the pixel checks, as in convertToBgrp.
    if (src.format == ImageFormat::NV12) {
        throw std::runtime_error("NV12->YUV444 conversion is not implemented!");
    }
    checkSourcePixels(src);
    const bool fresh = prepareDestination(src, dst, ImageFormat::YUV444);
    const int w = src.cols;
    const int h = src.rows;
    uint8_t* u = dst.planes[1];
    uint8_t* v = dst.planes[2];
    const int sy = dst.strides[0];
    const int su = dst.strides[1];
    const int sv = dst.strides[2];

    // Packed sources go through libyuv ARGB rows, which have a 4:4:4 output.
    auto fromArgbStrips = [&](auto&& toArgb) {
        // toArgb is packedRowsToArgb or bgrpRowsToArgb, both filling rows of four bytes a pixel.
        Strip strip(w, 4);
        forEachStrip(h, [&](int32_t row, int32_t count) {
            toArgb(src, row, count, strip.data(), strip.stride());
            // I444 output keeps every chroma sample, so the chroma rows use the luma row index.
            checkYuv(libyuv::ARGBToI444(strip.data(), strip.stride(), planeRow(dst, 0, row), sy,
                                        planeRow(dst, 1, row), su, planeRow(dst, 2, row), sv, w,
                                        count),
                     "ARGBToI444");
        });
    };

    switch (src.format) {
        case ImageFormat::BGR:
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2YUV444)");
            // packedRowsToArgb picks the BGR or RGB reader from src.format.
            fromArgbStrips(packedRowsToArgb);
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("color_convert (BGRp2YUV444)");
            fromArgbStrips(bgrpRowsToArgb);
            return;
        }
        case ImageFormat::YUV420:
        case ImageFormat::YUVJ420: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4202YUV444)");
            threePlaneToThreePlane(libyuv::I420ToI444, "I420ToI444", src, dst);
            return;
        }
        case ImageFormat::YUV422:
        case ImageFormat::YUVJ422: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4222YUV444)");
            threePlaneToThreePlane(libyuv::I422ToI444, "I422ToI444", src, dst);
            return;
        }
        case ImageFormat::YUV444:
        case ImageFormat::YUVJ444: {
            QBenchmark::BenchmarkScope scope("color_convert (YUV4442YUV444)");
            threePlaneToThreePlane(libyuv::I444Copy, "I444Copy", src, dst);
            return;
        }
        case ImageFormat::GRAY: {
            QBenchmark::BenchmarkScope scope("color_convert (gray2YUV444)");
            grayToLuma(src, dst, copy, fresh);
            // 4:4:4 chroma is full size, so both planes are w × h; e.g. 640×480 fills two 640×480
            // planes with 128.
            libyuv::SetPlane(u, su, w, h, 128);
            libyuv::SetPlane(v, sv, w, h, 128);
            return;
        }
        default:
            return;
    }
}

void convertToGray(const FrameApi& src, FrameApi& dst, bool copy) {
    if (src.format == ImageFormat::GRAY && !copy) {
        dst = src;
        return;
    }
    // NV12 also has Y as its first plane, so it is treated like the planar YUV layouts.
    const bool yuv = isPlanarYuv(src.format) || src.format == ImageFormat::NV12;
    checkSourcePixels(src);
    if (yuv && !copy) {
        // The Y plane is the gray image: share it.
        dst = planeView(src, ImageFormat::GRAY, 1);
        return;
    }
    prepareDestination(src, dst, ImageFormat::GRAY);
    const int w = src.cols;
    const int h = src.rows;

    if (yuv) {
        QBenchmark::BenchmarkScope scope("color_convert (YUV2gray)");
        // Only the Y plane is copied and chroma is ignored, so a YUVJ source's Y values are kept
        // without rescaling.
        libyuv::CopyPlane(src.planes[0], src.strides[0], dst.planes[0], dst.strides[0], w, h);
        return;
    }
    switch (src.format) {
        case ImageFormat::BGR: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2gray)");
            // J400 is libyuv's full-range luma output.
            checkYuv(libyuv::RGB24ToJ400(src.planes[0], src.strides[0], dst.planes[0],
                                         dst.strides[0], w, h),
                     "RGB24ToJ400");
            return;
        }
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("color_convert (BGR2gray)");
            checkYuv(libyuv::RAWToJ400(src.planes[0], src.strides[0], dst.planes[0],
                                       dst.strides[0], w, h),
                     "RAWToJ400");
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("color_convert (BGRp2gray)");
            // BGRp is merged into ARGB strips first, then ARGBToJ400 writes the matching gray
            // rows.
            Strip strip(w, 4);
            forEachStrip(h, [&](int32_t row, int32_t count) {
                bgrpRowsToArgb(src, row, count, strip.data(), strip.stride());
                checkYuv(libyuv::ARGBToJ400(strip.data(), strip.stride(), planeRow(dst, 0, row),
                                            dst.strides[0], w, count),
                         "ARGBToJ400");
            });
            return;
        }
        default: {
            // A GRAY source with a copy asked lands here and is copied plane to plane.
            QBenchmark::BenchmarkScope scope("color_convert (gray2gray)");
            libyuv::CopyPlane(src.planes[0], src.strides[0], dst.planes[0], dst.strides[0], w, h);
            return;
        }
    }
}

}  // namespace

void color_convert(const FrameApi& source, FrameApi& dst, ImageFormat target, bool copy) {
    // The target is checked before the source, so an unsupported target is reported even for a bad
    // source.
    switch (target) {
        case ImageFormat::BGR:
        case ImageFormat::BGRp:
        case ImageFormat::YUV420:
        case ImageFormat::YUV444:
        case ImageFormat::GRAY:
            break;
        default:
            throw std::runtime_error("Unsupported destination color format");
    }
    checkSourceKind(source, "convert");

    // Converting a frame into itself: keep the source's memory alive and
    // readable while the destination is rebuilt.
    FrameApi held;
    const FrameApi* src = &source;
    // When source and dst are one object, dst's planes may be replaced while they are still read,
    // so all reading goes through held, a copy taken first.
    if (&source == &dst) {
        held = source;
        src = &held;
    }

    switch (target) {
        case ImageFormat::BGR: convertToBgr(*src, dst, copy); break;
        case ImageFormat::BGRp: convertToBgrp(*src, dst, copy); break;
        case ImageFormat::YUV420: convertToYuv420(*src, dst, copy); break;
        case ImageFormat::YUV444: convertToYuv444(*src, dst, copy); break;
        // Only GRAY is left after the first switch.
        default: convertToGray(*src, dst, copy); break;
    }
}

FrameApi colorConverted(const FrameApi& src, ImageFormat target, bool copy) {
    // Starts empty, so unless the result shares the source, prepareDestination allocates it.
    FrameApi dst;
    color_convert(src, dst, target, copy);
    return dst;
}

bool isCompatibleFormat(ImageFormat a, ImageFormat b) {
    if (a == b) return true;
    auto base = [](ImageFormat f) {
        switch (f) {
            case ImageFormat::YUVJ420: return ImageFormat::YUV420;
            case ImageFormat::YUVJ422: return ImageFormat::YUV422;
            case ImageFormat::YUVJ444: return ImageFormat::YUV444;
            default: return f;
        }
    };
    // E.g. YUVJ422 and YUV422 match but YUV420 and YUV422 do not; NV12, GRAY and the RGB layouts
    // match only themselves, through the equality test.
    return isPlanarYuv(a) && isPlanarYuv(b) && base(a) == base(b);
}

bool isAllocatedFor(const FrameApi& dst, int32_t width, int32_t height, ImageFormat format) {
    // Non-positive sizes are never reusable.
    if (width <= 0 || height <= 0 || dst.cols != width || dst.rows != height) return false;
    if (!isKnownFormat(format) || !isCompatibleFormat(dst.format, format)) return false;
    if (dst.device != DeviceType::CPU) return false;
    const uint32_t count = an::v1::getNumPlanes(dst.format);
    for (uint32_t i = 0; i < count; ++i) {
        // Each stride must hold at least one row of the target format's plane, compared in 64
        // bits.
        if (static_cast<int64_t>(dst.strides[i]) < planeRowBytes(width, format, i)) return false;
        const uint64_t size = an::v1::getPlaneSize(dst.rows, dst.format, i, dst.strides[i]);
        // Each plane, sized over dst's rows and stride, must be found inside one of dst's buffers.
        if (findBufferOf(dst, dst.planes[i], size, true) < 0) return false;
    }
    return true;
}

}  // namespace an::core
