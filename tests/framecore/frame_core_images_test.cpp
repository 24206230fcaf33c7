// FrameCore image slots: sharing of the host's pixels, conversions made once
// (also under concurrent requests), the canvas, device frames and the checks
// made when a host frame is wrapped.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "frames/frame_test_util.h"
#include "src/core/frame/frame_core.h"
#include "support/sync.h"

namespace an::test {
namespace {

using an::core::FrameCore;
using an::core::MatCore;

constexpr int kCols = 10;
constexpr int kRows = 6;

FrameApi hostFrame(ImageFormat format, const HostMemory& memory,
                   Layout layout = Layout::OneBufferOddStrides,
                   DeviceType device = DeviceType::CPU) {
    FrameApi frame = makeFrame(kCols, kRows, format, layout, memory,
                               randomContent(kCols, kRows, format, 3 + static_cast<uint32_t>(format)),
                               device);
    frame.setMetadata("cam-1", 77, 5, 12345, "tag");
    return frame;
}

TEST(FrameCoreConstruction, CopiesMetadataAndSize) {
    HostMemory memory;
    FrameCore core(hostFrame(ImageFormat::YUV420, memory));
    EXPECT_EQ(core.streamId_, "cam-1");
    EXPECT_EQ(core.extraId_, "tag");
    EXPECT_EQ(core.frameNum_, 77u);
    EXPECT_EQ(core.extraValue_, 5);
    EXPECT_EQ(core.timestampMs_, 12345u);
    EXPECT_EQ(core.getSize(), cv::Size(kCols, kRows));
    EXPECT_DOUBLE_EQ(core.getTimestampSec(), 12.345);
    EXPECT_FALSE(core.labeled_);
    EXPECT_EQ(core.detectorIndex_, 0);
    EXPECT_FALSE(core.metainfo_.detected_);
    EXPECT_TRUE(core.metainfo_.calibration_.isEmpty());
    EXPECT_EQ(core.metainfo_.calibration_.frameSize(), cv::Size(0, 0));
    EXPECT_TRUE(core.metainfo_.plates_.empty());
    EXPECT_TRUE(core.analyticsPassed_.empty());
    EXPECT_TRUE(core.hasFrameCpu());
    EXPECT_FALSE(core.hasFrameGpu());
}

TEST(FrameCoreConstruction, TimestampIsReadAsUnsigned) {
    EXPECT_DOUBLE_EQ(an::core::msToSeconds(0), 0.0);
    EXPECT_DOUBLE_EQ(an::core::msToSeconds(1500), 1.5);
    // Beyond the int64 range a signed reading would turn negative.
    EXPECT_DOUBLE_EQ(an::core::msToSeconds(UINT64_MAX), static_cast<double>(UINT64_MAX) / 1000.0);
    FrameApi frame(2, 2, ImageFormat::GRAY);
    frame.timestampMs = UINT64_MAX;
    FrameCore core(std::move(frame));
    EXPECT_GT(core.getTimestampSec(), 0.0);
}

// A BGR host frame is used as it is: the main-memory and BGR slots share the
// host's pixels; gray is converted once and kept.
TEST(FrameCoreImages, BgrFrameSharesHostPixels) {
    HostMemory memory;
    const FrameApi host = hostFrame(ImageFormat::BGR, memory);
    const uint8_t* hostPixels = host.planes[0];
    FrameCore core(host);
    EXPECT_EQ(core.getFrameCpu().planes[0], hostPixels);
    const MatCore bgr = core.getBgr();
    EXPECT_EQ(bgr.mat.data, hostPixels);
    EXPECT_EQ(bgr.mat.type(), CV_8UC3);
    EXPECT_EQ(bgr.mat.step[0], static_cast<size_t>(host.strides[0]));
    EXPECT_EQ(core.getBgrMat().data, hostPixels);

    const cv::Mat gray = core.getGrayMat();
    ASSERT_FALSE(gray.empty());
    EXPECT_EQ(gray.type(), CV_8UC1);
    EXPECT_FALSE(pointsInto(host, gray.data));
    EXPECT_EQ(core.getGrayMat().data, gray.data);
    EXPECT_EQ(core.getGray().frame.streamId, "cam-1");
}

TEST(FrameCoreImages, GrayFrameSharesHostPixels) {
    HostMemory memory;
    FrameCore core(hostFrame(ImageFormat::GRAY, memory));
    const uint8_t* hostPixels = core.getFrameCpu().planes[0];
    EXPECT_EQ(core.getGrayMat().data, hostPixels);
    const cv::Mat bgr = core.getBgrMat();
    ASSERT_FALSE(bgr.empty());
    EXPECT_EQ(bgr.type(), CV_8UC3);
    EXPECT_FALSE(pointsInto(core.getFrameCpu(), bgr.data));
    EXPECT_EQ(core.getBgrMat().data, bgr.data);
}

// Every YUV layout gives its gray image by sharing the Y plane (its stride
// included) and converts to BGR once; the BGR pixels equal a direct
// conversion of the same frame.
TEST(FrameCoreImages, YuvGrayAliasesLumaPlaneAndBgrIsConvertedOnce) {
    for (ImageFormat format : {ImageFormat::YUV420, ImageFormat::YUV422, ImageFormat::YUV444,
                               ImageFormat::YUVJ420, ImageFormat::YUVJ422, ImageFormat::YUVJ444,
                               ImageFormat::NV12}) {
        for (Layout layout : allLayouts()) {
            SCOPED_TRACE(std::string(formatName(format)) + " " + layoutName(layout));
            HostMemory memory;
            const FrameApi host = hostFrame(format, memory, layout);
            FrameCore core(host);

            const cv::Mat gray = core.getGrayMat();
            EXPECT_EQ(gray.data, host.planes[0]);
            EXPECT_EQ(gray.step[0], static_cast<size_t>(host.strides[0]));
            EXPECT_EQ(gray.size(), cv::Size(kCols, kRows));

            const cv::Mat bgr = core.getBgrMat();
            ASSERT_EQ(bgr.type(), CV_8UC3);
            EXPECT_FALSE(pointsInto(host, bgr.data));
            EXPECT_EQ(core.getBgrMat().data, bgr.data);
            FrameCore reference(host);
            EXPECT_EQ(cv::norm(bgr, reference.getBgrMat(), cv::NORM_INF), 0.0);
        }
    }
}

// A part of the BGR image, converted alone, has exactly the pixels of the
// whole frame's conversion there, for every layout (odd strides, chroma
// planes at odd offsets) and for parts at odd places, at the edges and partly
// outside; with the BGR image already made it is a view of that image.
TEST(FrameCoreImages, ABgrRegionHasThePixelsOfTheWholeConversion) {
    constexpr int kWide = 70;  // wider than libyuv's vector steps, not a multiple of them
    constexpr int kHigh = 34;
    const std::vector<cv::Rect> areas = {
        {0, 0, kWide, kHigh}, {1, 1, 5, 5},   {3, 2, 17, 9},   {0, 0, 1, 1},
        {69, 33, 1, 1},       {33, 5, 2, 27}, {60, 30, 20, 20}, {-5, -3, 10, 10},
    };
    for (ImageFormat format : allFormats()) {
        SCOPED_TRACE(formatName(format));
        HostMemory memory;
        const FrameApi host = makeFrame(kWide, kHigh, format, Layout::OneBufferOddStrides, memory,
                                        randomContent(kWide, kHigh, format, 40 + static_cast<uint32_t>(format)));
        FrameCore whole(host);
        const cv::Mat expected = whole.getBgrMat();
        FrameCore parts(host);
        for (const cv::Rect& area : areas) {
            SCOPED_TRACE(::testing::PrintToString(area));
            const cv::Rect inside = area & cv::Rect(0, 0, kWide, kHigh);
            const cv::Mat part = parts.getBgrRegion(area);
            ASSERT_EQ(part.size(), inside.size());
            ASSERT_EQ(part.type(), CV_8UC3);
            EXPECT_EQ(cv::norm(part, expected(inside), cv::NORM_INF), 0.0);
            EXPECT_FALSE(pointsInto(host, part.data) && format != ImageFormat::BGR)
                << "a converted part has memory of its own";
        }
        EXPECT_TRUE(parts.getBgrRegion(cv::Rect(kWide, 0, 4, 4)).empty()) << "outside the frame";
        const cv::Mat view = whole.getBgrRegion(cv::Rect(3, 2, 17, 9));
        EXPECT_EQ(view.data, expected(cv::Rect(3, 2, 17, 9)).data) << "a view of the image already made";
    }
}

// The slots keep the host's memory alive as long as the frame object or a
// handed-out image lives, and release it once.
TEST(FrameCoreImages, HostMemoryLivesAsLongAsItsLastHolder) {
    HostMemory memory;
    MatCore kept;
    {
        auto core = std::make_unique<FrameCore>(hostFrame(ImageFormat::BGR, memory, Layout::OneBuffer));
        kept = core->getBgr();
        (void)core->getGrayMat();
        (void)core->getCanvas();
    }
    EXPECT_EQ(memory.count(), 0);
    kept = MatCore();
    EXPECT_EQ(memory.count(), 1);
}

// Threads released together ask for the same images: one conversion per slot
// serves them all. Every thread keeps its result alive, so a second conversion
// would have produced different memory.
TEST(FrameCoreConcurrency, ConversionsRunOncePerSlotUnderConcurrentRequests) {
    constexpr int kThreads = 8;
    for (ImageFormat format : {ImageFormat::RGB, ImageFormat::YUV420, ImageFormat::BGRp}) {
        SCOPED_TRACE(formatName(format));
        HostMemory memory;
        FrameCore core(hostFrame(format, memory));
        std::vector<MatCore> bgr(kThreads), gray(kThreads);
        std::vector<cv::Mat*> canvas(kThreads, nullptr);
        std::vector<const uint8_t*> canvasData(kThreads, nullptr);
        Barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arriveAndWait();
                // Half the threads start with gray, the other half with BGR.
                if (t % 2 == 0) {
                    gray[t] = core.getGray();
                    bgr[t] = core.getBgr();
                } else {
                    bgr[t] = core.getBgr();
                    gray[t] = core.getGray();
                }
                canvas[t] = &core.getCanvas();
                canvasData[t] = canvas[t]->data;
            });
        }
        for (auto& thread : threads) thread.join();

        const uint8_t* bgrData = core.getBgrMat().data;
        const uint8_t* grayData = core.getGrayMat().data;
        ASSERT_NE(bgrData, nullptr);
        ASSERT_NE(grayData, nullptr);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(bgr[t].mat.data, bgrData) << "thread " << t;
            EXPECT_EQ(gray[t].mat.data, grayData) << "thread " << t;
            EXPECT_EQ(canvas[t], &core.getCanvas()) << "thread " << t;
            EXPECT_EQ(canvasData[t], core.getCanvas().data) << "thread " << t;
        }
        // Only the slot and the threads' results hold the converted BGR image.
        EXPECT_EQ(bgr[0].frame.buffers[0].memory.use_count(), kThreads + 1);
    }
}

// The canvas is a deep copy of the BGR image made on the first call: later
// calls return the same matrix and drawing on it leaves the image alone.
TEST(FrameCoreImages, CanvasIsOneDeepCopy) {
    for (ImageFormat format : {ImageFormat::BGR, ImageFormat::NV12}) {
        SCOPED_TRACE(formatName(format));
        HostMemory memory;
        FrameCore core(hostFrame(format, memory));
        cv::Mat& canvas = core.getCanvas();
        const cv::Mat bgr = core.getBgrMat();
        const cv::Mat before = bgr.clone();
        ASSERT_EQ(canvas.size(), bgr.size());
        ASSERT_EQ(canvas.type(), CV_8UC3);
        EXPECT_NE(canvas.data, bgr.data);
        EXPECT_EQ(cv::norm(canvas, bgr, cv::NORM_INF), 0.0);

        canvas.setTo(cv::Scalar(1, 2, 3));
        cv::Mat& again = core.getCanvas();
        EXPECT_EQ(&again, &canvas);
        EXPECT_EQ(again.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
        EXPECT_EQ(cv::norm(core.getBgrMat(), before, cv::NORM_INF), 0.0);
    }
}

// A device frame goes into the device slot; this build cannot read it.
TEST(FrameCoreDevice, DeviceFrameErrors) {
    HostMemory memory;
    const FrameApi host = hostFrame(ImageFormat::YUV420, memory, Layout::OneBuffer, DeviceType::GPU);
    FrameCore core(host);
    EXPECT_TRUE(core.hasFrameGpu());
    EXPECT_FALSE(core.hasFrameCpu());
    EXPECT_EQ(core.getFrameGpu().planes[0], host.planes[0]);
    const std::string cloneError =
        "Cannot clone() between GPU-allocated frames when compiled without GPU support";
    // The slot stays empty: every request fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectThrowWithText<std::runtime_error>([&] { core.getFrameCpu(); }, cloneError);
        expectThrowWithText<std::runtime_error>([&] { core.getBgr(); }, cloneError);
        expectThrowWithText<std::runtime_error>([&] { core.getGrayMat(); }, cloneError);
        expectThrowWithText<std::runtime_error>([&] { core.getCanvas(); }, cloneError);
    }
    EXPECT_FALSE(core.hasFrameCpu());

    FrameCore cpu(hostFrame(ImageFormat::YUV420, memory));
    expectThrowWithText<std::logic_error>([&] { cpu.getFrameGpu(); },
                                          "Cannot get a GPU frame, compiled without GPU support!");
    expectThrowWithText<std::runtime_error>([&] { cpu.setFrameCpu(host); },
                                            "Cannot set the CPU frame to a GPU frame!");
    expectThrowWithText<std::runtime_error>(
        [&] { core.setFrameGpu(hostFrame(ImageFormat::GRAY, memory)); },
        "Cannot set the GPU frame to a CPU frame!");
    EXPECT_FALSE(cpu.hasFrameGpu());
}

// Device memory is never addressed, so plane pointers that lie outside the
// frame's buffers do not stop a device frame from being wrapped.
TEST(FrameCoreDevice, DevicePlanesAreNotCheckedAgainstHostBuffers) {
    FrameApi device;
    device.format = ImageFormat::GRAY;
    device.cols = 4;
    device.rows = 2;
    device.strides = {4, 0, 0};
    device.device = DeviceType::GPU;
    device.planes[0] = reinterpret_cast<uint8_t*>(uintptr_t{0x1000});
    FrameCore core(std::move(device));
    EXPECT_TRUE(core.hasFrameGpu());
    EXPECT_THROW(core.getFrameCpu(), std::runtime_error);
}

TEST(FrameCoreImages, EmptyHostFrame) {
    FrameCore core{FrameApi()};
    EXPECT_TRUE(core.getFrameCpu().empty());
    EXPECT_FALSE(core.hasFrameCpu());
    EXPECT_TRUE(core.getBgrMat().empty());
    EXPECT_TRUE(core.getCanvas().empty());
    expectThrowWithText<std::runtime_error>([&] { core.getGrayMat(); }, "rows and cols must be > 0");
    EXPECT_EQ(core.getSize(), cv::Size(0, 0));
}

TEST(FrameCoreImages, SetAndResetSlots) {
    HostMemory memory;
    FrameCore core(hostFrame(ImageFormat::RGB, memory));
    const uint8_t* firstBgr = core.getBgrMat().data;
    const MatCore keep = core.getBgr();
    core.resetBgr();
    const uint8_t* secondBgr = core.getBgrMat().data;
    EXPECT_NE(secondBgr, firstBgr);
    EXPECT_EQ(cv::norm(core.getBgrMat(), keep.mat, cv::NORM_INF), 0.0);

    const FrameApi replacement = hostFrame(ImageFormat::GRAY, memory);
    core.setFrameCpu(replacement);
    EXPECT_EQ(core.getFrameCpu().planes[0], replacement.planes[0]);
}

// A host frame whose fields were changed after construction is refused when
// it is wrapped, before any pixel is read; the host's memory is released.
TEST(FrameCoreConstruction, BrokenHostFramesAreRefused) {
    struct Case {
        const char* name;
        ImageFormat format;
        void (*breakIt)(FrameApi&);
        const char* text;  // exact text, or empty for the plane check's text
    };
    const std::string outside = "Cannot wrap a frame: a plane pointer is outside the allocated buffers";
    const Case cases[] = {
        {"unknown format", ImageFormat::GRAY, [](FrameApi& f) { f.format = static_cast<ImageFormat>(11); },
         "Cannot wrap a frame of an unknown image format"},
        {"negative format", ImageFormat::GRAY, [](FrameApi& f) { f.format = static_cast<ImageFormat>(-1); },
         "Cannot wrap a frame of an unknown image format"},
        {"more rows than memory", ImageFormat::BGR, [](FrameApi& f) { f.rows *= 2; }, ""},
        {"plane past its buffer", ImageFormat::BGR, [](FrameApi& f) { f.planes[0] += 1; }, ""},
        {"plane before its buffer", ImageFormat::GRAY, [](FrameApi& f) { f.planes[0] -= 1; }, ""},
        {"missing chroma plane", ImageFormat::YUV420, [](FrameApi& f) { f.planes[2] = nullptr; }, ""},
        {"chroma buffer too small", ImageFormat::NV12,
         [](FrameApi& f) {
             f.buffers[1] = FrameBuffer(8);
             f.planes[1] = static_cast<uint8_t*>(f.buffers[1].data());
         },
         ""},
        {"wider stride than memory", ImageFormat::YUV444, [](FrameApi& f) { f.strides[1] *= 4; }, ""},
        {"stride below row", ImageFormat::BGR, [](FrameApi& f) { f.strides[0] = 3; },
         "given stride is smaller than plane width"},
        {"odd chroma width", ImageFormat::YUV420, [](FrameApi& f) { f.cols -= 1; },
         "chroma plane width must be an integer"},
        {"zero width", ImageFormat::GRAY, [](FrameApi& f) { f.cols = 0; }, "rows and cols must be > 0"},
        {"relabelled to a larger layout", ImageFormat::GRAY,
         [](FrameApi& f) {
             f.format = ImageFormat::BGR;
             f.strides[0] *= 3;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostMemory memory;
        FrameApi frame = makeFrame(kCols, kRows, c.format, Layout::ThreeBuffers, memory,
                                   randomContent(kCols, kRows, c.format, 9));
        c.breakIt(frame);
        const std::string text = *c.text ? std::string(c.text) : outside;
        expectThrowWithText<std::runtime_error>([&] { FrameCore core(std::move(frame)); }, text);
        frame = FrameApi();
        EXPECT_EQ(memory.count(), static_cast<int>(an::v1::getNumPlanes(c.format)));
    }
}

TEST(FrameCoreConstruction, SetFrameCpuChecksTheFrame) {
    HostMemory memory;
    FrameCore core(hostFrame(ImageFormat::GRAY, memory));
    FrameApi broken = hostFrame(ImageFormat::BGR, memory);
    broken.rows += 1;
    EXPECT_THROW(core.setFrameCpu(broken), std::runtime_error);
    EXPECT_EQ(core.getSize(), cv::Size(kCols, kRows));
}

}  // namespace
}  // namespace an::test
