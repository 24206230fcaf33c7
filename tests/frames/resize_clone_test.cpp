// Scaling, deep copies and the OpenCV views of frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frame_test_util.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"

namespace an::test {
namespace {

using an::core::MatCore;
using an::core::resize;
using an::core::resized;

// Largest difference between two images of the same plane sizes (256 when
// the sizes differ).
int maxAbsDiff(const PlaneBytes& a, const PlaneBytes& b) {
    int worst = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (a[i].size() != b[i].size()) return 256;
        for (size_t k = 0; k < a[i].size(); ++k) worst = std::max(worst, std::abs(a[i][k] - b[i][k]));
    }
    return worst;
}

// A colour with distinct values per channel, in any format's own terms.
const Triple kColour{60, 110, 170};

TEST(Resize, EveryFormatKeepsUniformColourAndLayoutDoesNotMatter) {
    struct Size { int w, h; };
    for (ImageFormat format : allFormats()) {
        const PlaneBytes random = randomContent(10, 6, format, 21);
        HostMemory refMemory;
        const FrameApi reference = makeFrame(10, 6, format, Layout::ThreeBuffers, refMemory, random);
        for (Layout layout : allLayouts()) {
            HostMemory memory;
            FrameApi uniform = makeFrame(10, 6, format, layout, memory, uniformContent(10, 6, format, kColour));
            uniform.setMetadata("cam", 5, 1, 777, "x");
            const FrameApi patterned = makeFrame(10, 6, format, layout, memory, random);
            for (Size size : {Size{4, 2}, Size{14, 8}, Size{10, 6}}) {
                SCOPED_TRACE(std::string(formatName(format)) + " " + layoutName(layout) + " to " +
                             std::to_string(size.w) + "x" + std::to_string(size.h));
                const FrameApi out = resized(uniform, size.w, size.h);
                EXPECT_EQ(out.format, format);
                EXPECT_EQ(out.cols, size.w);
                EXPECT_EQ(out.rows, size.h);
                EXPECT_EQ(out.streamId, "cam");
                EXPECT_EQ(out.frameNum, 5u);
                EXPECT_EQ(out.timestampMs, 777u);
                EXPECT_FALSE(pointsInto(uniform, out.planes[0]));
                // libyuv's box filter (YUV420) rounds a little down at uneven
                // ratios; every other scaler keeps a flat colour exactly.
                const bool box = format == ImageFormat::YUV420 || format == ImageFormat::YUVJ420;
                EXPECT_LE(maxAbsDiff(readPlanes(out), uniformContent(size.w, size.h, format, kColour)),
                          box ? 1 : 0);
                EXPECT_EQ(readPlanes(resized(patterned, size.w, size.h)),
                          readPlanes(resized(reference, size.w, size.h)));
            }
        }
    }
}

// A picture with hard colour edges at odd positions (saturated rectangles
// on black, a white bar) over a smooth diagonal ramp in the lower part.
cv::Mat edgePicture(int cols, int rows) {
    cv::Mat bgr(rows, cols, CV_8UC3, cv::Scalar::all(0));
    for (int r = rows / 2; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uint8_t>(c * 255 / cols), 90,
                                                static_cast<uint8_t>(r * 255 / rows));
        }
    }
    auto box = [&](double x, double y, double w, double h, cv::Scalar colour) {
        const cv::Rect rect(static_cast<int>(x * cols) | 1, static_cast<int>(y * rows) | 1,
                            std::max(1, static_cast<int>(w * cols)), std::max(1, static_cast<int>(h * rows)));
        bgr(rect & cv::Rect(0, 0, cols, rows)).setTo(colour);
    };
    box(0.05, 0.1, 0.2, 0.3, cv::Scalar(0, 0, 255));
    box(0.3, 0.1, 0.15, 0.5, cv::Scalar(0, 255, 0));
    box(0.5, 0.3, 0.2, 0.45, cv::Scalar(255, 0, 0));
    box(0.75, 0.05, 0.04, 0.9, cv::Scalar::all(255));
    return bgr;
}

// One picture as I420 (OpenCV's BGR-to-I420 conversion) and as NV12 holding
// the same chroma interleaved, both in frames of their own.
struct YuvPictures {
    FrameApi i420;
    FrameApi nv12;
};

YuvPictures yuvPictures(const cv::Mat& bgr) {
    const int cols = bgr.cols;
    const int rows = bgr.rows;
    cv::Mat packed;
    cv::cvtColor(bgr, packed, cv::COLOR_BGR2YUV_I420);  // Y, then U, then V, packed
    const uint8_t* y = packed.data;
    const uint8_t* u = y + cols * rows;
    const uint8_t* v = u + cols * rows / 4;
    YuvPictures out{FrameApi(cols, rows, ImageFormat::YUV420), FrameApi(cols, rows, ImageFormat::NV12)};
    for (int r = 0; r < rows; ++r) {
        std::copy_n(y + r * cols, cols, out.i420.planes[0] + r * out.i420.strides[0]);
        std::copy_n(y + r * cols, cols, out.nv12.planes[0] + r * out.nv12.strides[0]);
    }
    for (int r = 0; r < rows / 2; ++r) {
        for (int c = 0; c < cols / 2; ++c) {
            const int k = r * (cols / 2) + c;
            out.i420.planes[1][r * out.i420.strides[1] + c] = u[k];
            out.i420.planes[2][r * out.i420.strides[2] + c] = v[k];
            out.nv12.planes[1][r * out.nv12.strides[1] + 2 * c] = u[k];
            out.nv12.planes[1][r * out.nv12.strides[1] + 2 * c + 1] = v[k];
        }
    }
    return out;
}

// Plane i of a YUV frame as a matrix (no copy); NV12's chroma is two-channel.
cv::Mat planeMat(const FrameApi& f, uint32_t i) {
    return cv::Mat(planeRows(f, i), rowBytes(f, i) / static_cast<int>(an::v1::getElemSize(f.format, i)),
                   CV_8UC(static_cast<int>(an::v1::getElemSize(f.format, i))), f.planes[i],
                   static_cast<size_t>(f.strides[i]));
}

// The planes of `f` as Y, U, V matrices (NV12 chroma split).
std::array<cv::Mat, 3> yuvPlanes(const FrameApi& f) {
    if (f.format != ImageFormat::NV12) return {planeMat(f, 0), planeMat(f, 1), planeMat(f, 2)};
    std::vector<cv::Mat> uv;
    cv::split(planeMat(f, 1), uv);
    return {planeMat(f, 0), uv[0], uv[1]};
}

TEST(Resize, Nv12ScalesLikePlanarYuvAtEveryRatio) {
    struct Case {
        int srcW, srcH, dstW, dstH;
    };
    const Case cases[] = {
        {320, 176, 768, 448},    // a small video up to the detector's input
        {1920, 1080, 768, 448},  // full HD down to it
        {322, 178, 770, 450},    // odd chroma planes: 161 x 89 up to 385 x 225
        {642, 362, 320, 180},    // odd chroma planes: 321 x 181 down to 160 x 90
        {160, 88, 80, 44},       // exactly half
        {64, 36, 64, 36},        // same size
        {2, 2, 6, 4},            // one chroma sample
        {14, 10, 2, 2},          // down to one chroma sample
    };
    // Flat colours in Y, U, V: limited-range black and white, pure red, a blue-green.
    const Triple flats[] = {{16, 128, 128}, {235, 128, 128}, {82, 90, 240}, {41, 240, 110}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH) + " to " + std::to_string(c.dstW) +
                     "x" + std::to_string(c.dstH));
        // A flat picture stays exactly its colour: no chroma drift (a drift
        // of one level on black is a visible green cast).
        for (const Triple& flat : flats) {
            HostMemory memory;
            const FrameApi src = makeFrame(c.srcW, c.srcH, ImageFormat::NV12, Layout::OneBufferOddStrides,
                                           memory, uniformContent(c.srcW, c.srcH, ImageFormat::NV12, flat));
            EXPECT_EQ(maxAbsDiff(readPlanes(resized(src, c.dstW, c.dstH)),
                                 uniformContent(c.dstW, c.dstH, ImageFormat::NV12, flat)),
                      0)
                << int(flat[0]) << " " << int(flat[1]) << " " << int(flat[2]);
        }

        // Sharp colour edges. Both chroma channels keep their mean (OpenCV's
        // bilinear scaling of the planes as reference); at the same size or
        // smaller every plane is within one level of it. libyuv aligns the
        // corners when it scales up, OpenCV the pixel centres, so larger
        // pictures are compared with the planar I420 path instead, whose box
        // filter is bilinear there: the same pixels.
        const YuvPictures pictures = yuvPictures(edgePicture(c.srcW, c.srcH));
        const FrameApi nv12 = resized(pictures.nv12, c.dstW, c.dstH);
        const FrameApi i420 = resized(pictures.i420, c.dstW, c.dstH);
        ASSERT_EQ(nv12.format, ImageFormat::NV12);
        const auto source = yuvPlanes(pictures.i420);
        const auto scaled = yuvPlanes(nv12);
        const auto planar = yuvPlanes(i420);
        const bool up = c.dstW > c.srcW || c.dstH > c.srcH;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("plane " + std::to_string(i));
            cv::Mat reference;
            cv::resize(source[i], reference, scaled[i].size(), 0, 0, cv::INTER_LINEAR);
            cv::Mat diff;
            cv::subtract(scaled[i], reference, diff, cv::noArray(), CV_32S);
            if (i > 0) {
                EXPECT_LT(std::abs(cv::mean(diff)[0]), 0.15);
            }
            if (up) {
                EXPECT_EQ(cv::norm(scaled[i], planar[i], cv::NORM_INF), 0.0);
            } else {
                EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1.0);
            }
        }

        // The colour conversion of the source: NV12 gives the same BGR
        // picture as I420, and OpenCV's NV12 conversion within the rounding
        // of its own fixed-point constants (two levels, no bias).
        const FrameApi bgrNv12 = an::core::colorConverted(pictures.nv12, ImageFormat::BGR, true);
        const FrameApi bgrI420 = an::core::colorConverted(pictures.i420, ImageFormat::BGR, true);
        EXPECT_EQ(readPlanes(bgrNv12), readPlanes(bgrI420));
        cv::Mat packedNv12(c.srcH * 3 / 2, c.srcW, CV_8UC1);
        source[0].copyTo(packedNv12.rowRange(0, c.srcH));
        planeMat(pictures.nv12, 1).reshape(1, c.srcH / 2).copyTo(packedNv12.rowRange(c.srcH, c.srcH * 3 / 2));
        cv::Mat opencv;
        cv::cvtColor(packedNv12, opencv, cv::COLOR_YUV2BGR_NV12);
        cv::Mat offset;
        cv::subtract(an::core::matView(bgrNv12), opencv, offset, cv::noArray(), CV_32S);
        EXPECT_LE(cv::norm(offset, cv::NORM_INF), 2.0);
        EXPECT_LT(std::abs(cv::mean(offset.reshape(1))[0]), 0.1);
    }
}

TEST(Resize, FullHdYuv420ToNetworkInput) {
    FrameApi src(1920, 1080, ImageFormat::YUV420);
    src.setMetadata("cam-7", 1001, 2, 40040, "host");
    // Left half dark, right half bright; neutral chroma.
    for (int r = 0; r < 1080; ++r) {
        std::fill_n(src.planes[0] + r * src.strides[0], 960, 50);
        std::fill_n(src.planes[0] + r * src.strides[0] + 960, 960, 200);
    }
    std::fill_n(src.planes[1], 960 * 540, 128);
    std::fill_n(src.planes[2], 960 * 540, 128);

    const FrameApi out = resized(src, 768, 448);
    EXPECT_EQ(out.format, ImageFormat::YUV420);
    EXPECT_EQ(out.cols, 768);
    EXPECT_EQ(out.rows, 448);
    EXPECT_EQ(out.strides, (std::array<int32_t, 3>{768, 384, 384}));
    EXPECT_EQ(out.streamId, "cam-7");
    EXPECT_EQ(out.extraId, "host");
    EXPECT_EQ(out.frameNum, 1001u);
    EXPECT_EQ(out.extraValue, 2);
    EXPECT_EQ(out.timestampMs, 40040u);
    EXPECT_EQ(out.planes[0][100 * 768 + 10], 50);
    EXPECT_EQ(out.planes[0][100 * 768 + 700], 200);
    EXPECT_EQ(out.planes[1][50 * 384 + 100], 128);
}

TEST(Resize, ReusedDestinationAndRefusals) {
    // A fitting destination is written in place and takes the source's label.
    FrameApi src(8, 4, ImageFormat::YUV420);
    FrameApi dst(4, 2, ImageFormat::YUVJ420, FrameBuffer(64));
    const auto planes = dst.planes;
    resize(src, dst, 4, 2);
    EXPECT_EQ(dst.planes, planes);
    EXPECT_EQ(dst.format, ImageFormat::YUV420);

    FrameApi bgr(8, 4, ImageFormat::BGR);
    FrameApi bgrDst(4, 2, ImageFormat::BGR, FrameBuffer(40), 20);
    const auto bgrPlane = bgrDst.planes[0];
    resize(bgr, bgrDst, 4, 2);
    EXPECT_EQ(bgrDst.planes[0], bgrPlane);
    EXPECT_EQ(bgrDst.strides[0], 20);

    FrameApi odd(8, 4, ImageFormat::GRAY);
    odd.format = static_cast<ImageFormat>(11);
    FrameApi gpu(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, DeviceType::GPU);
    struct Case {
        const FrameApi* src;
        int w, h;
        const char* error;
    };
    const Case cases[] = {
        {&odd, 4, 2, "Unsupported source color format"},
        {&gpu, 4, 2, "Cannot resize a GPU-allocated frame when compiled without GPU support"},
        {&src, 0, 2, "rows and cols must be > 0"},
        {&src, 7, 4, "chroma plane width must be an integer"},
        {&src, 8, 3, "chroma plane height must be an integer"},
    };
    for (const auto& c : cases) {
        FrameApi out;
        expectRuntimeError([&] { resize(*c.src, out, c.w, c.h); }, c.error);
    }
    expectRuntimeError([] { resized(FrameApi(), 4, 2); }, "rows and cols must be > 0");
}

TEST(Resize, ScaleToYuv444) {
    HostMemory memory;
    const FrameApi src = makeFrame(8, 4, ImageFormat::YUV420, Layout::OneBufferOddStrides, memory,
                                   uniformContent(8, 4, ImageFormat::YUV420, kColour));
    FrameApi dst(8, 4, ImageFormat::YUV444);
    an::core::scaleToYuv444(src, dst);
    EXPECT_EQ(readPlanes(dst), uniformContent(8, 4, ImageFormat::YUV444, kColour));
    FrameApi notAllocated;
    expectRuntimeError([&] { an::core::scaleToYuv444(src, notAllocated); },
                       "scaleToYuv444 needs an allocated YUV444 destination");
    expectRuntimeError([&] { an::core::scaleToYuv444(dst, dst); }, "scaleToYuv444 needs a YUV420 source");
}

TEST(Clone, OwnMemorySamePixelsAndOffsets) {
    for (ImageFormat format : allFormats()) {
        for (Layout layout : {Layout::ThreeBuffers, Layout::OneBufferOddStrides}) {
            SCOPED_TRACE(std::string(formatName(format)) + " " + layoutName(layout));
            HostMemory memory;
            auto src = std::make_unique<FrameApi>(
                makeFrame(10, 6, format, layout, memory, randomContent(10, 6, format, 5)));
            src->setMetadata("s", 9, 8, 7, "e");
            src->extraStrings = {"a", "b"};
            const PlaneBytes pixels = readPlanes(*src);

            const FrameApi copy = src->clone();
            EXPECT_EQ(copy.format, format);
            EXPECT_EQ(copy.strides, src->strides);
            EXPECT_EQ(copy.device, DeviceType::CPU);
            EXPECT_EQ(copy.streamId, "s");
            EXPECT_EQ(copy.extraId, "e");
            EXPECT_EQ(copy.frameNum, 9u);
            EXPECT_EQ(copy.extraStrings, src->extraStrings);
            EXPECT_EQ(copy.isMultiBuf(), src->isMultiBuf());
            for (uint32_t i = 0; i < an::v1::getNumPlanes(format); ++i) {
                EXPECT_FALSE(pointsInto(*src, copy.planes[i]));
                // Same offset inside the same-numbered buffer.
                EXPECT_EQ(copy.planes[i] - static_cast<uint8_t*>(copy.buffers[layout == Layout::ThreeBuffers ? i : 0].data()),
                          src->planes[i] - static_cast<uint8_t*>(src->buffers[layout == Layout::ThreeBuffers ? i : 0].data()));
            }
            copy.planes[0][0] ^= 0xFF;
            EXPECT_EQ(readPlanes(*src)[0][0], pixels[0][0]);
            copy.planes[0][0] ^= 0xFF;

            src.reset();  // the host's memory goes; the clone keeps its own
            EXPECT_GT(memory.count(), 0);
            EXPECT_EQ(readPlanes(copy), pixels);
        }
    }
}

TEST(Clone, Refusals) {
    FrameApi gpu(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, DeviceType::GPU);
    FrameApi otherDevice(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, static_cast<DeviceType>(7));
    FrameApi outside(8, 4, ImageFormat::GRAY);
    static uint8_t foreign[32];
    outside.planes[0] = foreign;
    FrameApi overhanging(8, 4, ImageFormat::GRAY);
    overhanging.planes[0] += 8;  // starts inside, ends past the buffer
    const std::pair<const FrameApi*, const char*> cases[] = {
        {&gpu, "Cannot clone() between GPU-allocated frames when compiled without GPU support"},
        {&otherDevice, "Cannot clone() between GPU-allocated frames when compiled without GPU support"},
        {&outside, "Cannot clone(): a plane pointer is outside the allocated buffers"},
        {&overhanging, "Cannot clone(): a plane pointer is outside the allocated buffers"},
    };
    for (const auto& [frame, error] : cases) expectRuntimeError([&] { frame->clone(); }, error);

    FrameApi empty;
    empty.streamId = "e";
    const FrameApi copy = empty.clone();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.streamId, "e");
}

TEST(MatViews, MatViewTypesAndSharing) {
    struct Case {
        ImageFormat format;
        int type;  // -1: empty view
    };
    const Case cases[] = {{ImageFormat::BGR, CV_8UC3}, {ImageFormat::RGB, CV_8UC3},
                          {ImageFormat::GRAY, CV_8UC1}, {ImageFormat::BGRp, -1},
                          {ImageFormat::YUV420, -1},   {ImageFormat::NV12, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(formatName(c.format));
        const FrameApi f(6, 4, c.format, 40, 0, 0);
        const cv::Mat m = an::core::matView(f);
        if (c.type < 0) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        EXPECT_EQ(m.type(), c.type);
        EXPECT_EQ(m.data, f.planes[0]);
        EXPECT_EQ(m.step[0], 40u);
        EXPECT_EQ(m.cols, 6);
        EXPECT_EQ(m.rows, 4);
    }
    EXPECT_TRUE(an::core::matView(FrameApi()).empty());
}

TEST(MatViews, MatCoreCopiesShareClonesCopyMovesEmpty) {
    HostMemory memory;
    MatCore a(makeFrame(6, 4, ImageFormat::BGR, Layout::ThreeBuffersOddStrides, memory,
                        randomContent(6, 4, ImageFormat::BGR, 2)));
    ASSERT_EQ(a.mat.data, a.frame.planes[0]);

    MatCore b = a;
    EXPECT_EQ(b.mat.data, a.mat.data);
    MatCore c = a.clone();
    EXPECT_NE(c.mat.data, a.mat.data);
    EXPECT_EQ(c.mat.data, c.frame.planes[0]);
    EXPECT_EQ(cv::norm(c.mat, a.mat, cv::NORM_INF), 0.0);

    MatCore d = std::move(b);
    EXPECT_EQ(d.mat.data, a.mat.data);
    EXPECT_TRUE(b.frame.empty());
    EXPECT_TRUE(b.mat.empty());
    MatCore e;
    e = std::move(d);
    EXPECT_TRUE(d.mat.empty());
    EXPECT_EQ(d.frame.planes[0], nullptr);
    e = c;  // copy assignment rebuilds the header over the copy
    EXPECT_EQ(e.mat.data, c.frame.planes[0]);

    a = MatCore();
    e = MatCore();
    EXPECT_EQ(memory.count(), 1);  // c holds its own memory
}

TEST(MatViews, FrameFromMat) {
    cv::Mat big(6, 8, CV_8UC3);
    cv::randu(big, 0, 256);
    const cv::Mat roi = big(cv::Rect(1, 1, 5, 3));  // not continuous: step larger than a row
    const FrameApi f = an::core::frameFromMat(roi);
    EXPECT_EQ(f.format, ImageFormat::BGR);
    EXPECT_EQ(f.cols, 5);
    EXPECT_EQ(f.rows, 3);
    EXPECT_EQ(f.strides[0], static_cast<int32_t>(roi.step[0]));
    EXPECT_NE(f.planes[0], roi.data);
    EXPECT_TRUE(f.streamId.empty());
    EXPECT_EQ(cv::norm(an::core::matView(f), roi, cv::NORM_INF), 0.0);

    const FrameApi g = an::core::frameFromMat(cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)));
    EXPECT_EQ(g.format, ImageFormat::GRAY);
    EXPECT_EQ(g.planes[0][5], 9);

    expectRuntimeError([] { an::core::frameFromMat(cv::Mat(2, 2, CV_32FC1)); },
                       "Unsupported cv::Mat type for conversion!");
    expectRuntimeError([] { an::core::frameFromMat(cv::Mat(2, 2, CV_8UC4)); },
                       "Unsupported cv::Mat type for conversion!");
    expectRuntimeError([] { an::core::frameFromMat(cv::Mat(0, 0, CV_8UC1)); }, "rows and cols must be > 0");
}

}  // namespace
}  // namespace an::test
