/*
 * Resizes frames to a given width and height, choosing a scaler by pixel layout: OpenCV for packed
 * BGR and RGB, and libyuv for the planar, YUV and NV12 layouts. resize reuses the destination's
 * buffers when they already fit the size and format, and otherwise gives it a new frame. In both
 * cases it copies the source's format and metadata before any pixel is written. resized wraps
 * resize to return a new frame, and scaleToYuv444 upsamples a 4:2:0 frame into a YUV444
 * destination that the caller has already allocated at the wanted size.
 */
#include <cstddef>
#include <memory>
#include <stdexcept>

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"
#include "api/detail/frame_geometry.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/imgproc/imgproc_detail.h"
#include "src/core/frame/mat_core.h"

namespace an::core {

using detail::checkSourceKind;
using detail::checkSourcePixels;
using detail::checkYuv;

namespace {

void scalePlanes(const FrameApi& src, FrameApi& dst, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        libyuv::ScalePlane(src.planes[i], src.strides[i], src.cols, src.rows, dst.planes[i],
                           dst.strides[i], dst.cols, dst.rows, libyuv::kFilterBilinear);
    }
}

// NV12: the Y plane and each chroma channel scaled bilinearly as separate
// planes. libyuv's scaler for interleaved UV pairs (NV12Scale, UVScale) blends
// with weights that add up to 127/128, so it pulls even a flat plane down by
// up to two levels at any ratio but 1:1 and 2:1; on a neutral or dark picture
// that turns the whole image green. The planar scaler is exact on flat areas
// and is what the other layouts use.
void scaleNv12(const FrameApi& src, FrameApi& dst) {
    libyuv::ScalePlane(src.planes[0], src.strides[0], src.cols, src.rows, dst.planes[0],
                       dst.strides[0], dst.cols, dst.rows, libyuv::kFilterBilinear);

    // Chroma planes are half size in both directions (NV12 sizes are even).
    const int srcCols = src.cols / 2;
    const int srcRows = src.rows / 2;
    const int dstCols = dst.cols / 2;
    const int dstRows = dst.rows / 2;
    const size_t srcSize = static_cast<size_t>(srcCols) * static_cast<size_t>(srcRows);
    const size_t dstSize = static_cast<size_t>(dstCols) * static_cast<size_t>(dstRows);
    // One allocation holds four planes back to back: source U, source V, scaled U, scaled V. For
    // 1920x1080 to 1280x720 the chroma planes are 960x540 (518400 bytes) and 640x360 (230400
    // bytes), so the buffer is 2 * 748800 = 1497600 bytes, released on return.
    const std::unique_ptr<uint8_t[]> scratch(new uint8_t[2 * (srcSize + dstSize)]);
    uint8_t* srcU = scratch.get();
    uint8_t* srcV = srcU + srcSize;
    uint8_t* dstU = srcV + srcSize;
    uint8_t* dstV = dstU + dstSize;

    // Deinterleaves the UV pairs into two tightly packed planes whose stride equals their width.
    libyuv::SplitUVPlane(src.planes[1], src.strides[1], srcU, srcCols, srcV, srcCols, srcCols,
                         srcRows);
    libyuv::ScalePlane(srcU, srcCols, srcCols, srcRows, dstU, dstCols, dstCols, dstRows,
                       libyuv::kFilterBilinear);
    libyuv::ScalePlane(srcV, srcCols, srcCols, srcRows, dstV, dstCols, dstCols, dstRows,
                       libyuv::kFilterBilinear);
    // Interleaves the scaled planes back into dst's UV plane at dst's own stride.
    libyuv::MergeUVPlane(dstU, dstCols, dstV, dstCols, dst.planes[1], dst.strides[1], dstCols,
                         dstRows);
}

}  // namespace

void resize(const FrameApi& source, FrameApi& dst, int32_t width, int32_t height) {
    checkSourceKind(source, "resize");
    checkSourcePixels(source);

    // Resizing a frame into itself: keep the source's memory alive and
    // readable while the destination is rebuilt.
    FrameApi held;
    const FrameApi* srcPtr = &source;
    // This alias check has to happen before dst can be reassigned below, or src would read the
    // rebuilt destination instead of the original pixels.
    if (&source == &dst) {
        held = source;
        srcPtr = &held;
    }
    const FrameApi& src = *srcPtr;

    // Allocates only when dst does not already fit width, height and the source format; a fitting
    // dst keeps its buffers and is simply overwritten.
    if (!isAllocatedFor(dst, width, height, src.format)) dst = FrameApi(width, height, src.format);
    dst.format = src.format;
    dst.setMetadataFrom(src);

    switch (src.format) {
        case ImageFormat::BGR:
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("resize (BGR)");
            cv::Mat out = matView(dst);
            // cv::resize writes into out's existing buffer when its size and type already match
            // and allocates new memory otherwise; the check below detects the second case.
            cv::resize(matView(src), out, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
            if (out.data != dst.planes[0]) {
                // OpenCV gave the result new memory: take it over as the frame.
                dst = frameFromMat(out);
                dst.format = src.format;
                dst.setMetadataFrom(src);
            }
            return;
        }
        case ImageFormat::BGRp: {
            QBenchmark::BenchmarkScope scope("resize (BGRp)");
            scalePlanes(src, dst, 3);
            return;
        }
        case ImageFormat::YUV420:
        case ImageFormat::YUVJ420: {
            QBenchmark::BenchmarkScope scope("resize (YUV420)");
            // The nonzero-on-failure result of I420Scale goes to checkYuv with the call's name;
            // this layout uses box filtering where the other libyuv paths use bilinear.
            checkYuv(libyuv::I420Scale(src.planes[0], src.strides[0], src.planes[1], src.strides[1],
                                       src.planes[2], src.strides[2], src.cols, src.rows,
                                       dst.planes[0], dst.strides[0], dst.planes[1], dst.strides[1],
                                       dst.planes[2], dst.strides[2], width, height,
                                       libyuv::kFilterBox),
                     "I420Scale");
            return;
        }
        case ImageFormat::YUV422:
        case ImageFormat::YUVJ422: {
            QBenchmark::BenchmarkScope scope("resize (YUV422)");
            checkYuv(libyuv::I422Scale(src.planes[0], src.strides[0], src.planes[1], src.strides[1],
                                       src.planes[2], src.strides[2], src.cols, src.rows,
                                       dst.planes[0], dst.strides[0], dst.planes[1], dst.strides[1],
                                       dst.planes[2], dst.strides[2], width, height,
                                       libyuv::kFilterBilinear),
                     "I422Scale");
            return;
        }
        case ImageFormat::YUV444:
        case ImageFormat::YUVJ444: {
            QBenchmark::BenchmarkScope scope("resize (YUV444)");
            scalePlanes(src, dst, 3);
            return;
        }
        case ImageFormat::NV12: {
            QBenchmark::BenchmarkScope scope("resize (NV12)");
            scaleNv12(src, dst);
            return;
        }
        case ImageFormat::GRAY: {
            QBenchmark::BenchmarkScope scope("resize (gray)");
            scalePlanes(src, dst, 1);
            return;
        }
    }
}

FrameApi resized(const FrameApi& src, int32_t width, int32_t height) {
    FrameApi dst;
    // dst starts default-constructed, so resize decides its allocation from width, height and the
    // source format.
    resize(src, dst, width, height);
    return dst;
}

void scaleToYuv444(const FrameApi& src, FrameApi& dst) {
    checkSourceKind(src, "resize");
    if (src.format != ImageFormat::YUV420 && src.format != ImageFormat::YUVJ420) {
        throw std::runtime_error("scaleToYuv444 needs a YUV420 source");
    }
    checkSourcePixels(src);
    // The output size is taken from dst's own cols and rows, so dst must already be a YUV444 frame
    // of the wanted size and must be a different object from src.
    if (&src == &dst || !isAllocatedFor(dst, dst.cols, dst.rows, ImageFormat::YUV444)) {
        throw std::runtime_error("scaleToYuv444 needs an allocated YUV444 destination");
    }
    libyuv::ScalePlane(src.planes[0], src.strides[0], src.cols, src.rows, dst.planes[0],
                       dst.strides[0], dst.cols, dst.rows, libyuv::kFilterBilinear);
    for (uint32_t i = 1; i < 3; ++i) {
        // A 4:2:0 source has half-size chroma planes, rounded down on odd sizes; each is stretched
        // to the full destination size, e.g. 640x360 to 1280x720 for a 1280x720 frame.
        libyuv::ScalePlane(src.planes[i], src.strides[i], src.cols / 2, src.rows / 2,
                           dst.planes[i], dst.strides[i], dst.cols, dst.rows,
                           libyuv::kFilterBilinear);
    }
}

}  // namespace an::core
