// Colour conversion: every source layout and memory arrangement against every
// target, with and without copy.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frame_test_util.h"
#include "src/core/frame/imgproc/imgproc.h"

namespace an::test {
namespace {

using an::core::color_convert;
using an::core::colorConverted;

const ImageFormat kTargets[] = {ImageFormat::BGR, ImageFormat::BGRp, ImageFormat::YUV420,
                                ImageFormat::YUV444, ImageFormat::GRAY};

bool isYuvSource(ImageFormat f) {
    const auto v = static_cast<int>(f);
    return (v >= 3 && v <= 8) || f == ImageFormat::NV12;
}

// The error text of a pair without converter, or empty.
std::string unsupportedPair(ImageFormat src, ImageFormat target) {
    // Only NV12 has pairs without a converter among kTargets. The strings are compared verbatim
    // with e.what(), so a reworded library message breaks both tests that call this.
    if (src == ImageFormat::NV12 && target == ImageFormat::BGRp) return "NV12->BGR8p conversion is not implemented!";
    if (src == ImageFormat::NV12 && target == ImageFormat::YUV444) return "NV12->YUV444 conversion is not implemented!";
    return {};
}

// Which planes of the result share the source's memory.
std::array<bool, 3> expectedShared(ImageFormat src, ImageFormat target, bool copy) {
    // Entry i answers for plane i of the result. Entries past the target's plane count are never
    // read, because the caller loops only up to getNumPlanes(target).
    const std::array<bool, 3> all{true, true, true}, none{false, false, false};
    // copy asks for fresh memory, so nothing is shared whatever the pair.
    if (copy) return none;
    if (src == target) return all;
    // A full-range source whose limited-range target has the same subsampling passes its values
    // unchanged (see KnownColours), so every plane can be the source's own.
    if (src == ImageFormat::YUVJ420 && target == ImageFormat::YUV420) return all;
    if (src == ImageFormat::YUVJ444 && target == ImageFormat::YUV444) return all;
    // GRAY has only a luma plane, and that is plane 0 of any YUV or NV12 source.
    if (target == ImageFormat::GRAY && isYuvSource(src)) return {true, false, false};
    // B, G and R of a gray pixel are equal, so all three BGRp planes can point at the one gray
    // plane.
    if (src == ImageFormat::GRAY && target == ImageFormat::BGRp) return all;
    // Y is the gray plane itself; U and V are new planes of 128, as
    // GrayToYuvSharesOnlyIntoFreshMemory checks.
    if (src == ImageFormat::GRAY && (target == ImageFormat::YUV420 || target == ImageFormat::YUV444)) {
        return {true, false, false};
    }
    return none;
}

constexpr int kCols = 10;  // chroma rows of 5: odd widths for the SIMD tails
// kRows is even so 4:2:0 chroma has 3 whole rows; the constructor refuses an odd height with
// "chroma plane height must be an integer".
constexpr int kRows = 6;

// The parameter is the source format and the memory layout; INSTANTIATE_TEST_SUITE_P below runs
// every format (0 to 10) against every Layout.
class ConversionTable : public ::testing::TestWithParam<std::tuple<ImageFormat, Layout>> {};

// Every layout gives the same pixels as plain one-buffer-per-plane memory;
// results share exactly where the layout already serves; metadata is carried;
// the host memory lives as long as a result shares it and is released once.
TEST_P(ConversionTable, LayoutIndependentResultsAndSharing) {
    const auto [format, layout] = GetParam();
    // The seed depends on the format, so formats get different pixels while each run stays
    // reproducible.
    const PlaneBytes content = randomContent(kCols, kRows, format, 7 + static_cast<uint32_t>(format));
    HostMemory refMemory;
    // Same pixels in packed one-buffer-per-plane memory; its copied conversion is the expected
    // output for every layout.
    const FrameApi reference = makeFrame(kCols, kRows, format, Layout::ThreeBuffers, refMemory, content);
    // The number of host buffers the source layout allocates, which memory.count() must reach once
    // both source and result are gone.
    const int sourceBuffers =
        (layout == Layout::OneBuffer || layout == Layout::OneBufferOddStrides)
            ? 1
            : static_cast<int>(an::v1::getNumPlanes(format));

    for (ImageFormat target : kTargets) {
        for (bool copy : {false, true}) {
            SCOPED_TRACE(std::string("to ") + formatName(target) + (copy ? " copy" : " no copy"));
            HostMemory memory;
            // A fresh HostMemory per iteration starts the release count at 0. The source lives in
            // a unique_ptr so it can be destroyed before the result further down.
            auto source = std::make_unique<FrameApi>(makeFrame(kCols, kRows, format, layout, memory, content));
            source->setMetadata("cam-1", 42, 3, 123456, "host");

            // For an unsupported pair the call must throw with the library's text; ADD_FAILURE is
            // reached only if nothing was thrown, and continue skips the pixel and sharing checks.
            const std::string unsupported = unsupportedPair(format, target);
            if (!unsupported.empty()) {
                try {
                    colorConverted(*source, target, copy);
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error& e) {
                    EXPECT_EQ(e.what(), unsupported);
                }
                continue;
            }

            FrameApi result = colorConverted(*source, target, copy);
            ASSERT_EQ(result.format, target);
            ASSERT_EQ(result.cols, kCols);
            ASSERT_EQ(result.rows, kRows);
            EXPECT_EQ(result.device, DeviceType::CPU);
            EXPECT_EQ(result.streamId, "cam-1");
            EXPECT_EQ(result.extraId, "host");
            EXPECT_EQ(result.frameNum, 42u);
            EXPECT_EQ(result.extraValue, 3);
            EXPECT_EQ(result.timestampMs, 123456u);

            // Each plane must share exactly as expectedShared says. Its stride must cover at least
            // the visible row, e.g. 5 bytes for plane 1 of YUV420 at 10 columns.
            const auto shared = expectedShared(format, target, copy);
            for (uint32_t i = 0; i < an::v1::getNumPlanes(target); ++i) {
                EXPECT_EQ(pointsInto(*source, result.planes[i]), shared[i]) << "plane " << i;
                EXPECT_GE(result.strides[i], rowBytes(result, i));
            }
            // When no plane is shared, no buffer of the result may lie inside the source's memory
            // either. The data() guard skips empty buffer slots.
            if (!shared[0] && !shared[1] && !shared[2]) {
                // Own memory: nothing of the source's is held.
                for (const auto& b : result.buffers) EXPECT_FALSE(b.data() && pointsInto(*source, static_cast<uint8_t*>(b.data())));
            }

            // The reference conversion always copies, so the expected pixels never depend on the
            // layout or sharing under test.
            const PlaneBytes expected = readPlanes(colorConverted(reference, target, true));
            EXPECT_EQ(readPlanes(result), expected);

            // The source record goes first; the buffers a result shares stay alive.
            int held = 0;
            // held counts source buffers that the result also holds by the same data pointer, i.e.
            // buffers kept alive by the result after the source is dropped.
            for (const auto& b : source->buffers) {
                if (!b.data()) continue;
                bool kept = false;
                for (const auto& r : result.buffers) kept = kept || r.data() == b.data();
                held += kept ? 1 : 0;
            }
            const bool anyShared = shared[0] || shared[1] || shared[2];
            // A shared plane must come with a held buffer, and a held buffer only with a shared
            // plane.
            EXPECT_EQ(held > 0, anyShared);
            // Destroying the source releases only the buffers the result does not hold. Example:
            // OneBuffer with any plane shared gives sourceBuffers 1, held 1 and a count of 0.
            source.reset();
            EXPECT_EQ(memory.count(), sourceBuffers - held);
            // The pixels must still read correctly after the source record is gone.
            EXPECT_EQ(readPlanes(result), expected);
            result = FrameApi();
            // Dropping the result releases the rest, so each source buffer is released exactly
            // once over the whole iteration.
            EXPECT_EQ(memory.count(), sourceBuffers);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllFormatsAllLayouts, ConversionTable,
    ::testing::Combine(::testing::ValuesIn(allFormats()), ::testing::ValuesIn(allLayouts())),
    [](const auto& info) {
        // Instance names read like "YUV420_OneBufferOddStrides".
        return std::string(formatName(std::get<0>(info.param))) + "_" + layoutName(std::get<1>(info.param));
    });

// Exact values at known colours: a uniform frame converts to a uniform frame.
TEST(ColorConvert, KnownColours) {
    struct Case {
        ImageFormat format;
        Triple native;  // B, G, R or Y, U, V or gray
        // bgr is expected for BGR and BGRp targets, gray for GRAY, and yuv for YUV420 and YUV444.
        // A uniform frame makes chroma subsampling irrelevant.
        Triple bgr;
        uint8_t gray;
        Triple yuv;
    };
    // Values need not survive a round trip: red BGR gives limited YUV (82, 90, 239), while the
    // YUV422 source (82, 90, 240) is expected to give BGR (1, 1, 255).
    const Case cases[] = {
        // Packed and planar RGB: limited-range YUV, full-range gray.
        {ImageFormat::BGR, {0, 0, 0}, {0, 0, 0}, 0, {16, 128, 128}},
        {ImageFormat::BGR, {255, 255, 255}, {255, 255, 255}, 255, {235, 128, 128}},
        {ImageFormat::BGR, {0, 0, 255}, {0, 0, 255}, 77, {82, 90, 239}},
        {ImageFormat::RGB, {0, 0, 255}, {0, 0, 255}, 77, {82, 90, 239}},
        {ImageFormat::RGB, {255, 0, 0}, {255, 0, 0}, 29, {41, 239, 110}},
        {ImageFormat::BGRp, {0, 0, 255}, {0, 0, 255}, 77, {82, 90, 239}},
        {ImageFormat::BGRp, {255, 255, 255}, {255, 255, 255}, 255, {235, 128, 128}},
        // Limited range: Y 16 is black, Y 235 white; gray is Y as it is.
        {ImageFormat::YUV420, {16, 128, 128}, {0, 0, 0}, 16, {16, 128, 128}},
        {ImageFormat::YUV420, {235, 128, 128}, {255, 255, 255}, 235, {235, 128, 128}},
        {ImageFormat::YUV422, {82, 90, 240}, {1, 1, 255}, 82, {82, 90, 240}},
        {ImageFormat::YUV444, {41, 240, 110}, {253, 0, 0}, 41, {41, 240, 110}},
        {ImageFormat::NV12, {16, 128, 128}, {0, 0, 0}, 16, {16, 128, 128}},
        {ImageFormat::NV12, {82, 90, 240}, {1, 1, 255}, 82, {82, 90, 240}},
        // Full range: Y 0 is black, Y 255 white; values pass to YUV unchanged.
        {ImageFormat::YUVJ420, {16, 128, 128}, {16, 16, 16}, 16, {16, 128, 128}},
        {ImageFormat::YUVJ420, {255, 128, 128}, {255, 255, 255}, 255, {255, 128, 128}},
        {ImageFormat::YUVJ422, {0, 128, 128}, {0, 0, 0}, 0, {0, 128, 128}},
        {ImageFormat::YUVJ444, {76, 85, 255}, {0, 0, 255}, 76, {76, 85, 255}},
        // Gray: the same value in B, G, R and in Y, neutral chroma.
        {ImageFormat::GRAY, {100, 0, 0}, {100, 100, 100}, 100, {100, 128, 128}},
        {ImageFormat::GRAY, {255, 0, 0}, {255, 255, 255}, 255, {255, 128, 128}},
    };
    for (const auto& c : cases) {
        // Packed separate buffers against one buffer with odd padding, so plane offsets and row
        // strides both vary.
        for (Layout layout : {Layout::ThreeBuffers, Layout::OneBufferOddStrides}) {
            HostMemory memory;
            const FrameApi src = makeFrame(kCols, kRows, c.format, layout, memory,
                                           uniformContent(kCols, kRows, c.format, c.native));
            for (ImageFormat target : kTargets) {
                // Unsupported pairs are covered by the table test and RefusedRequests.
                if (!unsupportedPair(c.format, target).empty()) continue;
                for (bool copy : {false, true}) {
                    SCOPED_TRACE(std::string(formatName(c.format)) + " (" + std::to_string(c.native[0]) +
                                 "," + std::to_string(c.native[1]) + "," + std::to_string(c.native[2]) +
                                 ") to " + formatName(target) + (copy ? " copy " : " ") + layoutName(layout));
                    const FrameApi out = colorConverted(src, target, copy);
                    PlaneBytes expected;
                    switch (target) {
                        case ImageFormat::BGR: expected = uniformContent(kCols, kRows, target, c.bgr); break;
                        case ImageFormat::BGRp: expected = uniformContent(kCols, kRows, target, c.bgr); break;
                        // uniformContent reads only the first value for GRAY.
                        case ImageFormat::GRAY: expected = uniformContent(kCols, kRows, target, {c.gray, 0, 0}); break;
                        default: expected = uniformContent(kCols, kRows, target, c.yuv); break;
                    }
                    EXPECT_EQ(readPlanes(out), expected);
                }
            }
        }
    }
}

// Every refused call must throw the exact text and leave dst's planes, format and metadata as they
// were, so a caller can keep using dst after a failure.
TEST(ColorConvert, RefusedRequestsLeaveTheDestinationUntouched) {
    const FrameApi nv12(8, 4, ImageFormat::NV12);
    FrameApi odd(8, 4, ImageFormat::GRAY);
    // Built as GRAY so it has memory, then relabelled to a value past the format table.
    odd.format = static_cast<ImageFormat>(11);
    // 32 bytes is exactly one 8 x 4 gray plane, so only the device label can cause the refusal.
    FrameApi gpu(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, DeviceType::GPU);
    // 96 bytes is 8 x 4 x 3 for BGR. A device value other than CPU and GPU gets the same GPU
    // message.
    FrameApi otherDevice(8, 4, ImageFormat::BGR, FrameBuffer(96), 0, 0, 0, static_cast<DeviceType>(2));
    FrameApi missingPlane(8, 4, ImageFormat::YUV420);
    missingPlane.planes[2] = nullptr;
    FrameApi badStride(8, 4, ImageFormat::BGR);
    // 8 bytes is below the 24-byte visible row of an 8-pixel BGR row.
    badStride.strides[0] = 8;

    struct Case {
        const FrameApi* src;
        ImageFormat target;
        bool copy;
        const char* error;
    };
    // The message names the side that is unknown, destination or source; the NV12 rows repeat
    // unsupportedPair's texts.
    const Case cases[] = {
        {&nv12, ImageFormat::YUV422, false, "Unsupported destination color format"},
        {&nv12, ImageFormat::RGB, true, "Unsupported destination color format"},
        {&nv12, ImageFormat::NV12, false, "Unsupported destination color format"},
        {&nv12, static_cast<ImageFormat>(11), false, "Unsupported destination color format"},
        {&nv12, ImageFormat::BGRp, false, "NV12->BGR8p conversion is not implemented!"},
        {&nv12, ImageFormat::YUV444, true, "NV12->YUV444 conversion is not implemented!"},
        {&odd, ImageFormat::BGR, false, "Unsupported source color format"},
        {&odd, ImageFormat::GRAY, true, "Unsupported source color format"},
        {&gpu, ImageFormat::GRAY, false, "Cannot convert a GPU-allocated frame when compiled without GPU support"},
        {&gpu, ImageFormat::BGR, false, "Cannot convert a GPU-allocated frame when compiled without GPU support"},
        {&otherDevice, ImageFormat::BGR, false, "Cannot convert a GPU-allocated frame when compiled without GPU support"},
        {&missingPlane, ImageFormat::BGR, false, "Source frame has no memory for one of its planes"},
        {&badStride, ImageFormat::GRAY, false, "given stride is smaller than plane width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // dst differs in size and format from every source, so any write would show in its planes
        // or format.
        FrameApi dst(4, 2, ImageFormat::GRAY);
        dst.streamId = "untouched";
        const auto planes = dst.planes;
        expectRuntimeError([&] { color_convert(*c.src, dst, c.target, c.copy); }, c.error);
        EXPECT_EQ(dst.planes, planes);
        EXPECT_EQ(dst.format, ImageFormat::GRAY);
        EXPECT_EQ(dst.streamId, "untouched");
    }
}

TEST(ColorConvert, EmptyFrames) {
    // An empty frame is labelled BGR: BGR shares it, anything else is a geometry error.
    const FrameApi empty;
    // Without copy, BGR to BGR hands back the empty frame; copying or converting needs an
    // allocation and hits the geometry check.
    const FrameApi bgr = colorConverted(empty, ImageFormat::BGR, false);
    EXPECT_TRUE(bgr.empty());
    expectRuntimeError([&] { colorConverted(empty, ImageFormat::GRAY, false); }, "rows and cols must be > 0");
    expectRuntimeError([&] { colorConverted(empty, ImageFormat::BGR, true); }, "rows and cols must be > 0");
}

TEST(ColorConvert, ReusedDestinationIsWrittenInPlace) {
    HostMemory memory;
    const FrameApi src = makeFrame(kCols, kRows, ImageFormat::NV12, Layout::OneBufferOddStrides, memory,
                                   randomContent(kCols, kRows, ImageFormat::NV12, 3));
    for (ImageFormat target : {ImageFormat::BGR, ImageFormat::YUV420, ImageFormat::GRAY}) {
        SCOPED_TRACE(formatName(target));
        // Padded rows and one buffer for all planes: still fits, so it is reused.
        FrameApi dst(kCols, kRows, target == ImageFormat::YUV420 ? ImageFormat::YUVJ420 : target,
                     FrameBuffer(4096), 40, 41, 42);
        // extraStrings of a reused destination survive, as setMetadataFrom leaves them alone.
        dst.extraStrings = {"kept"};
        const auto planes = dst.planes;
        color_convert(src, dst, target, true);
        // Unchanged plane pointers prove the pixels were written into dst's own memory.
        EXPECT_EQ(dst.planes, planes);
        EXPECT_EQ(dst.format, target);  // a full-range destination is relabelled
        EXPECT_EQ(dst.extraStrings, std::vector<std::string>{"kept"});
        // The in-place result must equal a freshly allocated conversion.
        EXPECT_EQ(readPlanes(dst), readPlanes(colorConverted(src, target, true)));
    }
    // A destination that does not fit is replaced.
    FrameApi small(4, 2, ImageFormat::BGR);
    const auto before = small.planes[0];
    color_convert(src, small, ImageFormat::BGR, false);
    EXPECT_NE(small.planes[0], before);
    EXPECT_EQ(small.cols, kCols);
}

TEST(ColorConvert, GrayToYuvSharesOnlyIntoFreshMemory) {
    HostMemory memory;
    // Only plane 0 carries content; GRAY has no other planes.
    const FrameApi gray = makeFrame(4, 2, ImageFormat::GRAY, Layout::ThreeBuffers, memory,
                                    {std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, {}, {}});
    // Fresh destination: Y is the gray plane itself, U and V are 2 x 1 planes of 128.
    const FrameApi fresh = colorConverted(gray, ImageFormat::YUV420, false);
    EXPECT_EQ(fresh.planes[0], gray.planes[0]);
    EXPECT_EQ(readPlanes(fresh)[1], (std::vector<uint8_t>{128, 128}));
    EXPECT_EQ(readPlanes(fresh)[2], (std::vector<uint8_t>{128, 128}));

    // Reused destination with all planes in its first buffer: replacing that
    // buffer would leave U and V dangling, so Y is copied instead.
    for (ImageFormat target : {ImageFormat::YUV420, ImageFormat::YUV444}) {
        SCOPED_TRACE(formatName(target));
        // One 64-byte buffer holds all planes; YUV444 at 4 x 2 needs 24 bytes.
        FrameApi dst(4, 2, target, FrameBuffer(64));
        const auto planes = dst.planes;
        color_convert(gray, dst, target, false);
        EXPECT_EQ(dst.planes, planes);
        // Y must be a copy of the gray plane, not a pointer into it.
        EXPECT_FALSE(pointsInto(gray, dst.planes[0]));
        // All three planes stay inside dst's own buffer.
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(pointsInto(dst, dst.planes[i]));
        const PlaneBytes p = readPlanes(dst);
        EXPECT_EQ(p[0], readPlanes(gray)[0]);
        EXPECT_EQ(p[1], std::vector<uint8_t>(p[1].size(), 128));
        EXPECT_EQ(p[2], std::vector<uint8_t>(p[2].size(), 128));
    }
}

TEST(ColorConvert, ConvertingAFrameIntoItself) {
    HostMemory memory;
    FrameApi frame = makeFrame(kCols, kRows, ImageFormat::YUV420, Layout::OneBuffer, memory,
                               randomContent(kCols, kRows, ImageFormat::YUV420, 11));
    // The expected pixels are taken from a copy before the frame is overwritten.
    const PlaneBytes expected = readPlanes(colorConverted(frame, ImageFormat::BGR, true));
    // Source and destination are the same record; the YUV planes must be read before they are
    // released.
    color_convert(frame, frame, ImageFormat::BGR, false);
    EXPECT_EQ(frame.format, ImageFormat::BGR);
    EXPECT_EQ(readPlanes(frame), expected);
    // The OneBuffer layout allocates one buffer, so one release means it was freed exactly once.
    EXPECT_EQ(memory.count(), 1);  // the old planes were released once, after use
}

TEST(ImageReuse, IsAllocatedFor) {
    // 48 = 32 + 8 + 8 bytes for 8 x 4 YUV420 in a single buffer.
    FrameApi oneBuf(8, 4, ImageFormat::YUV420, FrameBuffer(48));
    FrameApi narrowBgr(8, 4, ImageFormat::BGR, FrameBuffer(96), 24);
    // 8 is at least cols but less than cols x 3 = 24 bytes.
    narrowBgr.strides[0] = 8;  // wide enough in bytes only without the element size
    FrameApi outside(8, 4, ImageFormat::GRAY);
    // Shifting by one byte makes the last row end one byte past the 32-byte buffer.
    outside.planes[0] += 1;    // last row reaches past the buffer
    // The plane's memory held by buffer 1 behind an empty buffer 0: the search
    // stops at the empty buffer.
    FrameApi inSecond(8, 4, ImageFormat::GRAY);
    // Moves the plane's buffer to slot 1 and leaves slot 0 empty.
    inSecond.buffers[1] = inSecond.buffers[0];
    inSecond.buffers[0] = FrameBuffer();
    FrameApi gpu(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, DeviceType::GPU);

    struct Case {
        const char* name;
        FrameApi frame;
        int w, h;
        ImageFormat f;
        bool expected;
    };
    const Case cases[] = {
        {"same", FrameApi(8, 4, ImageFormat::BGR), 8, 4, ImageFormat::BGR, true},
        {"other size", FrameApi(8, 4, ImageFormat::BGR), 8, 2, ImageFormat::BGR, false},
        {"other format", FrameApi(8, 4, ImageFormat::BGR), 8, 4, ImageFormat::RGB, false},
        {"full range for limited", FrameApi(640, 480, ImageFormat::YUVJ420), 640, 480, ImageFormat::YUV420, true},
        {"limited for full range", FrameApi(8, 4, ImageFormat::YUV444), 8, 4, ImageFormat::YUVJ444, true},
        {"422 for 420", FrameApi(8, 4, ImageFormat::YUV422), 8, 4, ImageFormat::YUV420, false},
        {"one buffer", oneBuf, 8, 4, ImageFormat::YUV420, true},
        {"stride without element size", narrowBgr, 8, 4, ImageFormat::BGR, false},
        {"plane outside buffer", outside, 8, 4, ImageFormat::GRAY, false},
        {"behind an empty buffer", inSecond, 8, 4, ImageFormat::GRAY, false},
        {"device memory", gpu, 8, 4, ImageFormat::GRAY, false},
        {"empty", FrameApi(), 0, 0, ImageFormat::BGR, false},
        {"unknown format", FrameApi(), 0, 0, static_cast<ImageFormat>(11), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(an::core::isAllocatedFor(c.frame, c.w, c.h, c.f), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace an::test
