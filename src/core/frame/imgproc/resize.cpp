#include <stdexcept>

#include <libyuv/scale.h>
#include <opencv2/imgproc.hpp>

#include "benchmark/qbenchmark.h"
#include "src/core/frame/frame_geometry.h"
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

}  // namespace

void resize(const FrameApi& source, FrameApi& dst, int32_t width, int32_t height) {
    checkSourceKind(source, "resize");
    checkSourcePixels(source);

    // Resizing a frame into itself: keep the source's memory alive and
    // readable while the destination is rebuilt.
    FrameApi held;
    const FrameApi* srcPtr = &source;
    if (&source == &dst) {
        held = source;
        srcPtr = &held;
    }
    const FrameApi& src = *srcPtr;

    if (!isAllocatedFor(dst, width, height, src.format)) dst = FrameApi(width, height, src.format);
    dst.format = src.format;
    dst.setMetadataFrom(src);

    switch (src.format) {
        case ImageFormat::BGR:
        case ImageFormat::RGB: {
            QBenchmark::BenchmarkScope scope("resize (BGR)");
            cv::Mat out = matView(dst);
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
            checkYuv(libyuv::NV12Scale(src.planes[0], src.strides[0], src.planes[1], src.strides[1],
                                       src.cols, src.rows, dst.planes[0], dst.strides[0],
                                       dst.planes[1], dst.strides[1], width, height,
                                       libyuv::kFilterBilinear),
                     "NV12Scale");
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
    resize(src, dst, width, height);
    return dst;
}

void scaleToYuv444(const FrameApi& src, FrameApi& dst) {
    checkSourceKind(src, "resize");
    if (src.format != ImageFormat::YUV420 && src.format != ImageFormat::YUVJ420) {
        throw std::runtime_error("scaleToYuv444 needs a YUV420 source");
    }
    checkSourcePixels(src);
    if (&src == &dst || !isAllocatedFor(dst, dst.cols, dst.rows, ImageFormat::YUV444)) {
        throw std::runtime_error("scaleToYuv444 needs an allocated YUV444 destination");
    }
    libyuv::ScalePlane(src.planes[0], src.strides[0], src.cols, src.rows, dst.planes[0],
                       dst.strides[0], dst.cols, dst.rows, libyuv::kFilterBilinear);
    for (uint32_t i = 1; i < 3; ++i) {
        libyuv::ScalePlane(src.planes[i], src.strides[i], src.cols / 2, src.rows / 2,
                           dst.planes[i], dst.strides[i], dst.cols, dst.rows,
                           libyuv::kFilterBilinear);
    }
}

}  // namespace an::core
