// Frame records: format geometry, buffers, constructors and their checks.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "api/analytic_api.h"
#include "frame_test_util.h"

namespace an::test {
namespace {

using an::v1::getElemSize;
using an::v1::getFrameSize;
using an::v1::getNumChannels;
using an::v1::getNumPlanes;
using an::v1::getPlaneHeightDiv;
using an::v1::getPlaneSize;
using an::v1::getPlaneWidthDiv;

// Each row gives the plane count, channel count, and per-plane element size and width and height
// divisors.
TEST(FrameFormat, GeometryTableForEveryFormat) {
    struct Row {
        ImageFormat f;
        uint32_t planes, channels;
        std::array<uint32_t, 3> elem, wdiv, hdiv;
    };
    // NV12 plane 1 is interleaved UV: element size 2 with width divisor 2, so 8 columns give 4
    // elements, or 8 bytes. Its third entries are 1 although only two planes exist.
    const Row table[] = {
        {ImageFormat::BGR, 1, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {ImageFormat::RGB, 1, 3, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {ImageFormat::BGRp, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {ImageFormat::YUV420, 3, 3, {1, 1, 1}, {1, 2, 2}, {1, 2, 2}},
        {ImageFormat::YUV422, 3, 3, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}},
        {ImageFormat::YUV444, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {ImageFormat::YUVJ420, 3, 3, {1, 1, 1}, {1, 2, 2}, {1, 2, 2}},
        {ImageFormat::YUVJ422, 3, 3, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}},
        {ImageFormat::YUVJ444, 3, 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {ImageFormat::NV12, 2, 3, {1, 2, 1}, {1, 2, 1}, {1, 2, 1}},
        {ImageFormat::GRAY, 1, 1, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        // Beyond 10, negative values included: no planes, three channels.
        {static_cast<ImageFormat>(11), 0, 3, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {static_cast<ImageFormat>(-1), 0, 3, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& row : table) {
        // Traced as an integer so out-of-table values show in failures.
        SCOPED_TRACE(static_cast<int>(row.f));
        EXPECT_EQ(getNumPlanes(row.f), row.planes);
        EXPECT_EQ(getNumChannels(row.f), row.channels);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(getElemSize(row.f, i), row.elem[i]) << "plane " << i;
            EXPECT_EQ(getPlaneWidthDiv(row.f, i), row.wdiv[i]) << "plane " << i;
            EXPECT_EQ(getPlaneHeightDiv(row.f, i), row.hdiv[i]) << "plane " << i;
        }
    }
}

TEST(FrameFormat, PlaneAndFrameSizesAreSixtyFourBit) {
    // NV12 at 4 rows with stride 8 is Y 8 x 4 = 32 plus UV 8 x 2 = 16.
    EXPECT_EQ(getFrameSize(4, ImageFormat::NV12, {8, 8, 8}), 48u);  // the third stride is not counted
    // Plane 1 of YUV420 has 480 / 2 = 240 rows of the given stride.
    EXPECT_EQ(getPlaneSize(480, ImageFormat::YUV420, 1, 320), 320u * 240u);
    EXPECT_EQ(getPlaneSize(480, static_cast<ImageFormat>(11), 0, 640), 640u * 480u);  // divisor 0 read as 1
    // 65536 x 65536 is 2^32: no wrap-around to 0.
    EXPECT_EQ(getPlaneSize(65536, ImageFormat::GRAY, 0, 65536), uint64_t{1} << 32);
    // Three planes of 2^32 bytes each sum to 3 x 2^32 without wrapping.
    EXPECT_EQ(getFrameSize(65536, ImageFormat::YUV444, {65536, 65536, 65536}), uint64_t{3} << 32);
}

TEST(FrameBufferTest, ConstructionAndOwnership) {
    // A default, zero-size or null-pointer buffer is empty.
    EXPECT_EQ(FrameBuffer().data(), nullptr);
    EXPECT_EQ(FrameBuffer(0).data(), nullptr);
    EXPECT_EQ(FrameBuffer(std::shared_ptr<void>(), 0).size(), 0u);
    FrameBuffer own(16);
    EXPECT_NE(own.data(), nullptr);
    EXPECT_EQ(own.size(), 16u);

    HostMemory memory;
    {
        // A counted buffer; its release shows up in memory.count().
        FrameBuffer host = memory.make(8);
        FrameBuffer shared = host;  // copies share the bytes
        EXPECT_EQ(shared.data(), host.data());
        FrameBuffer moved = std::move(host);
        // Moving leaves the source buffer empty with size 0.
        EXPECT_EQ(host.data(), nullptr);
        EXPECT_EQ(host.size(), 0u);
        // Nothing is released yet because moved and shared still hold the bytes.
        EXPECT_EQ(memory.count(), 0);
    }
    EXPECT_EQ(memory.count(), 1);  // released once, by the last holder

    // Inconsistent pointer and size: refused, the pointer released on the way out.
    expectRuntimeError([&] { FrameBuffer(std::shared_ptr<void>(std::make_shared<int>(1)), 0); },
                       "Cannot create a buffer of size 0 with a non-empty pointer");
    HostMemory refused;
    expectRuntimeError(
        [&] {
            FrameBuffer b = refused.make(4);
            // The moved-in pointer is rejected; refused.count() of 1 means it was released exactly
            // once.
            FrameBuffer(std::move(b.memory), 0);
        },
        "Cannot create a buffer of size 0 with a non-empty pointer");
    EXPECT_EQ(refused.count(), 1);
    std::atomic<int> deleted{0};
    expectRuntimeError(
        [&] {
            // Same check with a unique_ptr and a custom deleter: the deleter must run exactly once
            // on refusal.
            std::unique_ptr<void, FrameBuffer::Deleter> p(new uint8_t[4], [&](void* q) {
                delete[] static_cast<uint8_t*>(q);
                ++deleted;
            });
            FrameBuffer(std::move(p), 0);
        },
        "Cannot create a buffer of size 0 with a non-empty pointer");
    EXPECT_EQ(deleted.load(), 1);
    // An empty pointer with a non-zero size is refused too.
    expectRuntimeError([] { FrameBuffer(std::shared_ptr<void>(), 10); },
                       "Cannot create a buffer of non-zero size with an empty pointer");
}

TEST(FrameApiTest, GeometryValidation) {
    struct Case {
        int cols, rows;
        ImageFormat f;
        std::array<int32_t, 3> strides;
        const char* error;  // nullptr: valid
    };
    // 641 columns give a chroma width of 320.5. YUV422 halves only the width, so 481 rows pass. A
    // BGR stride of 1000 is below 640 x 3. The NV12 UV stride 639 is below 640. 2 x 65536 BGR uses
    // stride 65536 over 65536 rows, i.e. 2^32 bytes. 800000000 x 3 bytes exceeds the int32 stride.
    const Case cases[] = {
        {641, 480, ImageFormat::YUV420, {0, 0, 0}, "chroma plane width must be an integer"},
        {640, 481, ImageFormat::YUV420, {0, 0, 0}, "chroma plane height must be an integer"},
        {640, 481, ImageFormat::YUV422, {0, 0, 0}, nullptr},
        {640, 481, ImageFormat::NV12, {0, 0, 0}, "chroma plane height must be an integer"},
        {640, 480, ImageFormat::BGR, {1000, 0, 0}, "given stride is smaller than plane width"},
        {640, 480, ImageFormat::NV12, {640, 639, 0}, "given stride is smaller than plane width"},
        {0, 480, ImageFormat::GRAY, {0, 0, 0}, "rows and cols must be > 0"},
        {640, -2, ImageFormat::GRAY, {0, 0, 0}, "rows and cols must be > 0"},
        {-3, 480, static_cast<ImageFormat>(11), {0, 0, 0}, "rows and cols must be > 0"},
        // Planes whose size does not fit 32 bits are refused rather than wrapped.
        {65536, 65536, ImageFormat::GRAY, {0, 0, 0}, "plane size does not fit 32 bits"},
        {2, 65536, ImageFormat::BGR, {65536, 0, 0}, "plane size does not fit 32 bits"},
        {800000000, 2, ImageFormat::BGR, {0, 0, 0}, "plane stride does not fit 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows) + " " + formatName(c.f));
        // Validation comes before any buffer check: a tiny buffer gets the same error.
        auto makeOne = [&] {
            FrameApi(c.cols, c.rows, c.f, FrameBuffer(4), c.strides[0], c.strides[1], c.strides[2]);
        };
        if (c.error) {
            expectRuntimeError(makeOne, c.error);
            // The three-buffer constructor must give the same error.
            expectRuntimeError([&] {
                FrameApi(c.cols, c.rows, c.f, FrameBuffer(4), FrameBuffer(4), FrameBuffer(4),
                         c.strides[0], c.strides[1], c.strides[2]);
            }, c.error);
        } else {
            // Valid cases use the constructor that allocates its own planes.
            EXPECT_NO_THROW(FrameApi(c.cols, c.rows, c.f, c.strides[0], c.strides[1], c.strides[2]));
        }
    }
}

TEST(FrameApiTest, DefaultStridesAndOwnPlanes) {
    struct Case {
        int cols, rows;
        ImageFormat f;
        std::array<int32_t, 3> given, expected;
    };
    // BGR defaults to 640 x 3 = 1920. Strides past the plane count become 0. Negative or zero
    // means default. The NV12 UV default is 4 pairs x 2 = 8. A given BGRp stride of 7 is kept. An
    // unknown format has all strides 0.
    const Case cases[] = {
        {640, 480, ImageFormat::BGR, {0, 0, 0}, {1920, 0, 0}},
        {640, 480, ImageFormat::BGR, {2048, 7, 7}, {2048, 0, 0}},
        {640, 480, ImageFormat::YUV420, {0, 0, 0}, {640, 320, 320}},
        {640, 480, ImageFormat::YUV420, {-5, 400, -1}, {640, 400, 320}},  // negative: default
        {8, 4, ImageFormat::NV12, {0, 0, 9}, {8, 8, 0}},
        {6, 2, ImageFormat::BGRp, {0, 7, 0}, {6, 7, 6}},
        {5, 3, static_cast<ImageFormat>(11), {4, 4, 4}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(formatName(c.f));
        FrameApi f(c.cols, c.rows, c.f, c.given[0], c.given[1], c.given[2]);
        EXPECT_EQ(f.strides, c.expected);
        EXPECT_EQ(f.cols, c.cols);
        EXPECT_EQ(f.rows, c.rows);
        EXPECT_EQ(f.device, DeviceType::CPU);
        const uint32_t n = getNumPlanes(c.f);
        for (uint32_t i = 0; i < 3; ++i) {
            if (i < n) {
                ASSERT_NE(f.planes[i], nullptr);
                // Each plane owns a buffer of exactly getPlaneSize bytes.
                EXPECT_EQ(f.planes[i], f.buffers[i].data());
                EXPECT_EQ(f.buffers[i].size(), getPlaneSize(c.rows, c.f, i, f.strides[i]));
            } else {
                EXPECT_EQ(f.planes[i], nullptr);
                EXPECT_EQ(f.buffers[i].data(), nullptr);
            }
        }
        // Only formats with more than one plane get several buffers here.
        EXPECT_EQ(f.isMultiBuf(), n > 1);
    }
}

TEST(FrameApiTest, BufferFitChecks) {
    // One buffer: NV12 8 x 4 needs 32 + 16 bytes; plane 1 starts 32 bytes in.
    FrameApi nv12(8, 4, ImageFormat::NV12, FrameBuffer(48));
    // Plane 1 starts after the 8 x 4 Y plane.
    EXPECT_EQ(nv12.planes[1] - nv12.planes[0], 32);
    // A one-buffer frame leaves slots 1 and 2 empty.
    EXPECT_EQ(nv12.buffers[1].data(), nullptr);
    EXPECT_FALSE(nv12.isMultiBuf());
    expectRuntimeError([] { FrameApi(8, 4, ImageFormat::NV12, FrameBuffer(47)); },
                       "The given buffer is not large enough to fit the frame");
    // Planes that each fit 32 bits but add up to exactly 2^32 bytes: a 32-bit
    // sum would wrap to 0 and accept a tiny buffer.
    expectRuntimeError([] {
        // Y is 32768 x 65536 = 2^31 and U and V are 2^30 each; the sum is exactly 2^32.
        FrameApi(16, 65536, ImageFormat::YUV444, FrameBuffer(64), 32768, 16384, 16384);
    }, "The given buffer is not large enough to fit the frame");

    // Three buffers: the U plane of YUV420 8 x 4 needs 4 x 2 bytes.
    expectRuntimeError([] {
        // The U plane needs 4 x 2 = 8 bytes, so 7 is refused.
        FrameApi(8, 4, ImageFormat::YUV420, FrameBuffer(32), FrameBuffer(7), FrameBuffer(8));
    }, "One of the given buffers is not large enough to fit a plane");
    expectRuntimeError([] {
        FrameApi(8, 4, ImageFormat::YUV420, FrameBuffer(32), FrameBuffer(), FrameBuffer(8));
    }, "One of the given buffers is not large enough to fit a plane");
    // GRAY reads only buffer 0; the others are stored without checks.
    FrameApi gray(8, 4, ImageFormat::GRAY, FrameBuffer(32), FrameBuffer(3), FrameBuffer());
    EXPECT_EQ(gray.buffers[1].size(), 3u);  // extra buffers are kept, not checked
    // isMultiBuf is true here because buffer 1 holds memory.
    EXPECT_TRUE(gray.isMultiBuf());

    // A device label is stored as given.
    FrameApi dev(8, 4, ImageFormat::GRAY, FrameBuffer(32), 0, 0, 0, DeviceType::GPU);
    EXPECT_EQ(dev.device, DeviceType::GPU);
}

TEST(FrameApiTest, FailedConstructionReleasesGivenBuffers) {
    HostMemory memory;
    // The 2-byte U buffer is too small.
    EXPECT_THROW(FrameApi(8, 4, ImageFormat::YUV420, memory.make(32), memory.make(2), memory.make(8)),
                 std::runtime_error);
    // 9 columns make the YUV420 chroma width 4.5.
    EXPECT_THROW(FrameApi(9, 4, ImageFormat::YUV420, memory.make(64)), std::runtime_error);
    // Four buffers were made across both calls, and all were released although the constructors
    // threw.
    EXPECT_EQ(memory.count(), 4);
}

TEST(FrameApiTest, CopiesShareMovesLeaveEmpty) {
    HostMemory memory;
    {
        FrameApi a(4, 2, ImageFormat::YUV420, memory.make(12));
        a.setMetadata("cam", 7, -3, 1234, "extra");
        a.extraStrings = {"x", "y"};
        FrameApi b = a;
        EXPECT_EQ(b.planes, a.planes);
        // Copies share the pixel bytes, so a write through one shows in the other.
        b.planes[0][0] = 42;  // writing through the copy changes the first frame
        EXPECT_EQ(a.planes[0][0], 42);
        EXPECT_EQ(b.streamId, "cam");
        EXPECT_EQ(b.extraStrings, a.extraStrings);

        // Moving carries planes, metadata and extraStrings, and leaves the source empty with
        // zeroed planes, strides and frame number.
        FrameApi c = std::move(a);
        EXPECT_EQ(c.planes, b.planes);
        EXPECT_EQ(c.extraStrings, (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(c.frameNum, 7u);
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(a.planes, (std::array<uint8_t*, 3>{}));
        EXPECT_EQ(a.buffers[0].data(), nullptr);
        EXPECT_EQ(a.strides, (std::array<int32_t, 3>{}));
        EXPECT_EQ(a.frameNum, 0u);

        FrameApi d;
        d = std::move(c);
        EXPECT_EQ(d.planes, b.planes);
        EXPECT_TRUE(c.empty());
        EXPECT_EQ(c.planes[0], nullptr);
        // A self-move must keep the frame intact.
        d = std::move(d);  // self-move keeps the frame
        EXPECT_EQ(d.planes, b.planes);
        // Nothing is released while b and d still hold the buffer.
        EXPECT_EQ(memory.count(), 0);
    }
    // Released once, after the last holder leaves scope.
    EXPECT_EQ(memory.count(), 1);
}

TEST(FrameApiTest, EmptyAndMetadata) {
    FrameApi e;
    EXPECT_TRUE(e.empty());
    // A default frame is an empty BGR frame on the CPU.
    EXPECT_EQ(e.format, ImageFormat::BGR);
    EXPECT_EQ(e.device, DeviceType::CPU);
    EXPECT_FALSE(e.isMultiBuf());

    FrameApi a(2, 2, ImageFormat::GRAY);
    a.setMetadata("s1", 10, 5, 99, "x1");
    a.extraStrings = {"keep"};
    FrameApi b(4, 4, ImageFormat::BGR);
    b.extraStrings = {"mine"};
    // setMetadataFrom copies the id, frame number, extra value and timestamp, but not
    // extraStrings, geometry or format.
    b.setMetadataFrom(a);
    EXPECT_EQ(b.streamId, "s1");
    EXPECT_EQ(b.extraId, "x1");
    EXPECT_EQ(b.frameNum, 10u);
    EXPECT_EQ(b.extraValue, 5);
    EXPECT_EQ(b.timestampMs, 99u);
    EXPECT_EQ(b.extraStrings, std::vector<std::string>{"mine"});
    EXPECT_EQ(b.cols, 4);
    EXPECT_EQ(b.format, ImageFormat::BGR);
}

}  // namespace
}  // namespace an::test
