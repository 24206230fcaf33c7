// Bad host input through the exported interface: frames whose fields a host
// filled wrongly, pushed into a running stream between good frames; odd
// parameters and calls in odd orders; and a seeded random mutation loop over
// the fields of FrameApi. The library must stay up, refuse what it cannot
// read with a clear message, and keep delivering the good frames in order.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "api/api_test_util.h"
#include "support/log_capture.h"

namespace an::test {
namespace {

using an::v1::AnalyticApi;
using an::v1::AnalyticParams;
using an::v1::DeviceType;
using an::v1::FrameApi;
using an::v1::FrameBuffer;
using an::v1::ImageFormat;
using an::v1::StreamSettings;
using ::testing::HasSubstr;

constexpr int kCols = 64;
constexpr int kRows = 32;
constexpr auto kWait = std::chrono::seconds(60);
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// True when every plane the frame's format has lies, with all its rows,
// inside one of the frame's buffers: what a callback may safely read. An
// empty frame (0 x 0) has nothing to read.
bool planesInsideBuffers(const FrameApi& frame) {
    if (frame.empty()) return true;
    const uint32_t count = an::v1::getNumPlanes(frame.format);
    if (count == 0 || frame.rows <= 0 || frame.cols <= 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const auto begin = reinterpret_cast<std::uintptr_t>(frame.planes[i]);
        const uint64_t size = an::v1::getPlaneSize(frame.rows, frame.format, i, frame.strides[i]);
        bool inside = false;
        for (const auto& buffer : frame.buffers) {
            const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
            if (buffer.data() && begin >= start && begin - start <= buffer.size() &&
                size <= buffer.size() - (begin - start)) {
                inside = true;
            }
        }
        if (!inside) return false;
    }
    return true;
}

// The frame numbers a stream's callback received, in order, with a wait for
// a given number. Every received frame is checked to be readable.
class Delivered {
public:
    an::v1::FrameResultCallback callback() {
        return [this](an::v1::FrameResult result) {
            const bool readable = planesInsideBuffers(result.frame);
            // Notified under the lock: a waiter that returns may destroy this
            // object, which must not happen while the notification runs.
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back(result.frame.frameNum);
            if (!readable) unreadable_.push_back(result.frame.frameNum);
            for (const auto& track : result.tracks) {
                ++tracks_;
                if (track.speed >= 0.0) speeds_.push_back(track.speed);
                if (!(track.speed == -1.0 || (track.speed >= 0.0 && track.speed <= 450.0))) {
                    badSpeeds_.push_back(track.speed);
                }
            }
            cv_.notify_all();
        };
    }
    bool waitFor(uint64_t frameNum) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] {
            return std::find(frames_.begin(), frames_.end(), frameNum) != frames_.end();
        });
    }
    std::vector<uint64_t> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    std::vector<uint64_t> unreadable() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return unreadable_;
    }
    // Speeds other than -1 (none) or 0 to 450 km/h.
    std::vector<double> badSpeeds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return badSpeeds_;
    }
    std::vector<double> speeds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return speeds_;
    }
    std::size_t tracks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tracks_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint64_t> frames_;
    std::vector<uint64_t> unreadable_;
    std::vector<double> badSpeeds_;
    std::vector<double> speeds_;
    std::size_t tracks_ = 0;
};

// A started stream of its own (fresh id, so its named logger is captured).
class RunningStream {
public:
    explicit RunningStream(const StreamSettings& settings = {})
        : api_(apiSettings()), id_(uniqueStreamId("robust")) {
        // The stages' shared named loggers are made again, so that they too
        // write into this test's capture.
        spdlog::drop("Tracker");
        spdlog::drop("Detector");
        api_.addStream(id_, settings, delivered_.callback());
        api_.startStream(id_);
        queue_ = api_.getInputQueue(id_);
    }

    // A valid frame of the stream (the scene's car where the helper can draw it).
    std::shared_ptr<FrameApi> good(uint64_t frameNum, ImageFormat format = ImageFormat::NV12) const {
        if (format != ImageFormat::GRAY && format != ImageFormat::RGB) {
            return sceneFrame(id_, frameNum, format, kCols, kRows);
        }
        auto frame = std::make_shared<FrameApi>(kCols, kRows, format);
        std::memset(frame->buffers[0].data(), 90, frame->buffers[0].size());
        frame->setMetadata(id_, frameNum, 1, 1000 + 40 * frameNum, "cam");
        return frame;
    }
    void push(std::shared_ptr<FrameApi> frame) { queue_->pushBlocking(std::move(frame)); }

    // Lines at warning or error level that hold every one of the parts.
    std::vector<std::string> complaints(const std::vector<std::string>& parts) const {
        auto found = capture_.find(spdlog::level::warn, parts);
        const auto errors = capture_.find(spdlog::level::err, parts);
        found.insert(found.end(), errors.begin(), errors.end());
        return found;
    }

    LogCapture capture_;  // first: it must be active when the stream's logger is made
    Delivered delivered_;
    AnalyticApi api_;
    std::string id_;
    std::shared_ptr<an::v1::FrameInputQueue> queue_;
};

// ---------------------------------------------------------------------------
// Bad frames between good ones

struct BadFrame {
    const char* name;
    ImageFormat format;                   // of the valid frame the case starts from
    std::function<void(FrameApi&)> spoil;  // null: the frame pointer itself is null
    const char* message;                   // part of the warning or error that refuses it
};

uint8_t elsewhere[64];

const std::vector<BadFrame> kBadFrames = {
    {"NullPointer", ImageFormat::NV12, nullptr, "dropped an empty frame pointer"},
    {"FormatAboveRange", ImageFormat::NV12, [](FrameApi& f) { f.format = static_cast<ImageFormat>(11); },
     "unknown image format"},
    {"NegativeFormat", ImageFormat::BGR, [](FrameApi& f) { f.format = static_cast<ImageFormat>(-1); },
     "unknown image format"},
    {"ZeroCols", ImageFormat::NV12, [](FrameApi& f) { f.cols = 0; }, "rows and cols must be > 0"},
    {"ZeroRows", ImageFormat::BGR, [](FrameApi& f) { f.rows = 0; }, "rows and cols must be > 0"},
    {"NegativeRows", ImageFormat::NV12, [](FrameApi& f) { f.rows = -kRows; }, "rows and cols must be > 0"},
    {"NegativeColsAndRows", ImageFormat::BGR,
     [](FrameApi& f) {
         f.cols = -1;
         f.rows = -1;
     },
     "rows and cols must be > 0"},
    {"HugeCols", ImageFormat::BGR, [](FrameApi& f) { f.cols = std::numeric_limits<int32_t>::max(); },
     "given stride is smaller than plane width"},
    {"HugeRows", ImageFormat::NV12, [](FrameApi& f) { f.rows = 1 << 30; }, "plane size does not fit 32 bits"},
    {"RowsPastBuffer", ImageFormat::BGR, [](FrameApi& f) { f.rows += 2; },
     "a plane pointer is outside the allocated buffers"},
    {"OddColsForHalfWidthChroma", ImageFormat::NV12, [](FrameApi& f) { f.cols -= 1; },
     "chroma plane width must be an integer"},
    {"OddRowsForHalfHeightChroma", ImageFormat::YUV420, [](FrameApi& f) { f.rows -= 1; },
     "chroma plane height must be an integer"},
    {"StrideBelowRow", ImageFormat::BGR, [](FrameApi& f) { f.strides[0] = kCols * 3 - 1; },
     "given stride is smaller than plane width"},
    {"NegativeStride", ImageFormat::NV12, [](FrameApi& f) { f.strides[1] = -kCols; },
     "given stride is smaller than plane width"},
    {"StrideRunsPastBuffer", ImageFormat::BGR, [](FrameApi& f) { f.strides[0] *= 2; },
     "a plane pointer is outside the allocated buffers"},
    {"HugeStride", ImageFormat::NV12, [](FrameApi& f) { f.strides[0] = std::numeric_limits<int32_t>::max(); },
     "plane size does not fit 32 bits"},
    {"NullPlane", ImageFormat::NV12, [](FrameApi& f) { f.planes[0] = nullptr; },
     "a plane pointer is outside the allocated buffers"},
    {"NullChromaPlane", ImageFormat::YUV420, [](FrameApi& f) { f.planes[2] = nullptr; },
     "a plane pointer is outside the allocated buffers"},
    {"PlaneInForeignMemory", ImageFormat::NV12, [](FrameApi& f) { f.planes[1] = elsewhere; },
     "a plane pointer is outside the allocated buffers"},
    {"PlaneOneByteLate", ImageFormat::BGR, [](FrameApi& f) { f.planes[0] += 1; },
     "a plane pointer is outside the allocated buffers"},
    {"PlaneBeforeItsBuffer", ImageFormat::YUV420, [](FrameApi& f) { f.planes[1] -= 1; },
     "a plane pointer is outside the allocated buffers"},
    {"BuffersDropped", ImageFormat::NV12,
     [](FrameApi& f) {
         // The planes still point at the memory, which the test keeps alive.
         for (auto& buffer : f.buffers) buffer = FrameBuffer();
     },
     "a plane pointer is outside the allocated buffers"},
    {"BufferSizeBelowPlane", ImageFormat::BGR, [](FrameApi& f) { f.buffers[0].byteSize /= 2; },
     "a plane pointer is outside the allocated buffers"},
    {"SizeGrownPastBuffers", ImageFormat::NV12,
     [](FrameApi& f) {
         f.rows *= 2;
         f.cols *= 2;
         f.strides = {f.cols, f.cols, 0};
     },
     "a plane pointer is outside the allocated buffers"},
    {"FormatWithMorePlanes", ImageFormat::BGR,
     [](FrameApi& f) {
         f.format = ImageFormat::YUV444;
         f.strides = {kCols, kCols, kCols};
     },
     "a plane pointer is outside the allocated buffers"},
    {"FormatWithWiderPixels", ImageFormat::GRAY, [](FrameApi& f) { f.format = ImageFormat::BGR; },
     "given stride is smaller than plane width"},
    {"UnknownDevice", ImageFormat::NV12, [](FrameApi& f) { f.device = static_cast<DeviceType>(7); },
     "unknown device type 7"},
    {"NegativeDevice", ImageFormat::BGR, [](FrameApi& f) { f.device = static_cast<DeviceType>(-1); },
     "unknown device type -1"},
    // Device memory is wrapped but this build cannot read it: the stages that
    // need pixels refuse it and it never reaches the callback.
    {"DeviceMemory", ImageFormat::NV12, [](FrameApi& f) { f.device = DeviceType::GPU; },
     "it has no image in main memory"},
};

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BadFrames, AreRefusedWithAMessageWhileGoodFramesGoOnInOrder) {
    const BadFrame& c = GetParam();
    RunningStream stream;
    constexpr uint64_t kBad = 500;

    stream.push(stream.good(0));
    std::shared_ptr<FrameApi> bad;
    std::shared_ptr<FrameApi> original;
    if (c.spoil) {
        original = stream.good(kBad, c.format);
        bad = std::make_shared<FrameApi>(*original);  // shares the pixels: they stay alive
        c.spoil(*bad);
    }
    stream.push(bad);
    stream.push(stream.good(1, c.format));
    stream.push(stream.good(2));

    ASSERT_TRUE(stream.delivered_.waitFor(2)) << stream.capture_.text();
    EXPECT_EQ(stream.delivered_.frames(), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_THAT(stream.complaints({c.message}), ::testing::Not(::testing::IsEmpty())) << stream.capture_.text();
    if (c.spoil) {
        EXPECT_THAT(stream.complaints({"frame " + std::to_string(kBad)}), ::testing::Not(::testing::IsEmpty()))
            << stream.capture_.text();
    }
}

INSTANTIATE_TEST_SUITE_P(HostMistakes, BadFrames, ::testing::ValuesIn(kBadFrames),
                         [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Odd but readable frames: delivered like any other

struct OddFrame {
    const char* name;
    std::function<std::shared_ptr<FrameApi>(const RunningStream&, uint64_t)> make;
    std::array<float, 9> calibration{};  // all 0: none
    bool tracked = false;                // the scene's car must be tracked
};

// The scene at the size the test detector finds the car in.
std::shared_ptr<FrameApi> cameraFrame(const RunningStream& s, uint64_t i) {
    return sceneFrame(s.id_, i, ImageFormat::NV12);
}

const std::vector<OddFrame> kOddFrames = {
    {"SizeChangesEveryFrame",
     [](const RunningStream& s, uint64_t i) {
         return sceneFrame(s.id_, i, ImageFormat::NV12, kCols + 32 * static_cast<int>(i % 3),
                           kRows + 16 * static_cast<int>(i % 2));
     }},
    {"FormatChangesEveryFrame",
     [](const RunningStream& s, uint64_t i) {
         const ImageFormat formats[] = {ImageFormat::BGR, ImageFormat::NV12, ImageFormat::YUV420,
                                        ImageFormat::YUVJ422, ImageFormat::YUV444};
         return s.good(i, formats[i % 5]);
     }},
    {"TimestampsRunBackwards",
     [](const RunningStream& s, uint64_t i) {
         auto frame = s.good(i);
         frame->timestampMs = 100000 - 40 * i;
         return frame;
     }},
    {"TimestampStandsStill",
     [](const RunningStream& s, uint64_t i) {
         auto frame = s.good(i);
         frame->timestampMs = 1000;
         return frame;
     }},
    {"TimestampJumpsToTheEndOfTime",
     [](const RunningStream& s, uint64_t i) {
         auto frame = s.good(i);
         if (i % 2 == 1) frame->timestampMs = std::numeric_limits<uint64_t>::max() - i;
         return frame;
     }},
    {"ForeignStreamIdAndOddMetadata",
     [](const RunningStream& s, uint64_t i) {
         auto frame = s.good(i);
         frame->streamId = "{} %s \n other";
         frame->extraId = std::string(4096, 'x');
         frame->extraValue = std::numeric_limits<int32_t>::min();
         frame->extraStrings = {"", "{}"};
         return frame;
     }},
    {"SmallestFrames",
     [](const RunningStream& s, uint64_t i) {
         const ImageFormat formats[] = {ImageFormat::BGR, ImageFormat::GRAY, ImageFormat::NV12};
         auto frame = std::make_shared<FrameApi>(i % 3 == 2 ? 2 : 1, i % 3 == 2 ? 2 : 1, formats[i % 3]);
         for (uint32_t p = 0; p < an::v1::getNumPlanes(frame->format); ++p) {
             std::memset(frame->buffers[p].data(), 128, frame->buffers[p].size());
         }
         frame->setMetadata(s.id_, i, 0, 1000 + 40 * i, "");
         return frame;
     }},
    {"WideAndFlat",
     [](const RunningStream& s, uint64_t i) {
         auto frame = std::make_shared<FrameApi>(2048, 2, ImageFormat::NV12);
         std::memset(frame->buffers[0].data(), 16, frame->buffers[0].size());
         std::memset(frame->buffers[1].data(), 128, frame->buffers[1].size());
         frame->setMetadata(s.id_, i, 0, 1000 + 40 * i, "");
         return frame;
     }},
    // The same scene with a plausible calibration: the car is tracked and
    // gets a speed, so the odd calibrations below take the same paths.
    {"PlausibleCalibration", cameraFrame, {0.15f, 0, 0, 0, 0.15f, 0, 0, 0, 1}, true},
    // The image-to-ground matrix sends the row y = 70 to infinity, across
    // the car; its ground size and speed are meaningless there.
    {"CalibrationWithTheHorizonInTheFrame", cameraFrame, {0.15f, 0, 0, 0, 0.15f, 0, 0, -1.0f / 70.0f, 1}},
    {"CalibrationOfKilometresPerPixel", cameraFrame, {1000, 0, 0, 0, 1000, 0, 0, 0, 1}},
    {"NormalisedCalibrationOfAFarCamera", cameraFrame, {1e5f, 0, 0, 0, 1e5f, 0, 0, 0.99f, 1}},
};

class OddFrames : public ::testing::TestWithParam<OddFrame> {};

TEST_P(OddFrames, AreDeliveredInOrder) {
    const OddFrame& c = GetParam();
    StreamSettings settings;
    if (c.calibration != std::array<float, 9>{}) {
        settings.calibration = std::make_shared<an::v1::GroundCalibration>();
        settings.calibration->homography = c.calibration;
        settings.calibration->normalized = c.name == std::string("NormalisedCalibrationOfAFarCamera");
    }
    RunningStream stream(settings);
    constexpr uint64_t kFrames = 16;
    for (uint64_t i = 0; i < kFrames; ++i) stream.push(c.make(stream, i));
    ASSERT_TRUE(stream.delivered_.waitFor(kFrames - 1)) << stream.capture_.text();
    EXPECT_EQ(stream.delivered_.frames(), numbers(kFrames));
    EXPECT_TRUE(stream.capture_.find(spdlog::level::err, {}).empty()) << stream.capture_.text();
    EXPECT_THAT(stream.delivered_.badSpeeds(), ::testing::IsEmpty());
    if (c.tracked) {
        EXPECT_GT(stream.delivered_.tracks(), 0u);
        EXPECT_FALSE(stream.delivered_.speeds().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(HostFrames, OddFrames, ::testing::ValuesIn(kOddFrames),
                         [](const ::testing::TestParamInfo<OddFrame>& info) { return info.param.name; });

// An empty frame (0 x 0) has no pixels to misread: it passes the stages,
// which say that they cannot use it, and reaches the callback in its place.
TEST(EmptyFrame, PassesWithWarningsInItsPlace) {
    RunningStream stream;
    stream.push(stream.good(0));
    auto empty = std::make_shared<FrameApi>();
    empty->setMetadata(stream.id_, 600, 0, 1040, "");
    stream.push(empty);
    stream.push(stream.good(1));
    ASSERT_TRUE(stream.delivered_.waitFor(1)) << stream.capture_.text();
    EXPECT_EQ(stream.delivered_.frames(), (std::vector<uint64_t>{0, 600, 1}));
    EXPECT_FALSE(stream.complaints({"frame 600", "it has no image in main memory"}).empty())
        << stream.capture_.text();
}

// ---------------------------------------------------------------------------
// Host memory with a deleter of the host's

// The deleter runs on whichever thread lets go of the frame last, mostly a
// stage thread: when it throws, the failure is logged and the stream goes on.
TEST(HostMemory, AThrowingDeleterIsLoggedAndTheStreamGoesOn) {
    Latch released(1);  // outlives the stream, which may hold the frame last
    RunningStream stream;
    {
        const auto size = static_cast<uint64_t>(kCols) * kRows * 3;
        std::unique_ptr<void, FrameBuffer::Deleter> memory(new uint8_t[size], [&released](void* p) {
            delete[] static_cast<uint8_t*>(p);
            released.countDown();
            throw std::runtime_error("host deleter failed");
        });
        std::memset(memory.get(), 50, size);
        auto frame = std::make_shared<FrameApi>(kCols, kRows, ImageFormat::BGR, FrameBuffer(std::move(memory), size));
        frame->setMetadata(stream.id_, 0, 0, 1000, "");
        stream.push(std::move(frame));
    }
    stream.push(stream.good(1));
    ASSERT_TRUE(released.waitFor(kWait));
    ASSERT_TRUE(stream.delivered_.waitFor(1)) << stream.capture_.text();
    EXPECT_EQ(stream.delivered_.frames(), (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(stream.capture_.waitFor(spdlog::level::err,
                                        "FrameBuffer: the deleter of host memory failed: host deleter failed"))
        << stream.capture_.text();
}

// No deleter: nothing could release the memory, and calling the empty one
// would end the process. Refused; the memory stays the host's.
TEST(HostMemory, AnEmptyDeleterIsRefused) {
    static uint8_t hostPixels[16];
    std::unique_ptr<void, FrameBuffer::Deleter> memory(hostPixels, FrameBuffer::Deleter());
    try {
        FrameBuffer buffer(std::move(memory), sizeof(hostPixels));
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create a buffer with an empty deleter");
    }
    // An empty deleter with no memory is an empty buffer, as before.
    FrameBuffer none(std::unique_ptr<void, FrameBuffer::Deleter>(nullptr, FrameBuffer::Deleter()), 0);
    EXPECT_EQ(none.data(), nullptr);
}

// ---------------------------------------------------------------------------
// Seeded random mutations of FrameApi fields

// A number moved by `delta` or scaled by `factor` in 64 bits and clamped to
// 32 bits, so that the test itself never overflows.
int32_t clamped(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// A pointer `delta` bytes away, computed as an address (it may point
// outside any object: the library only compares it).
uint8_t* shifted(uint8_t* pointer, int delta) {
    return reinterpret_cast<uint8_t*>(reinterpret_cast<std::uintptr_t>(pointer) + static_cast<std::uintptr_t>(delta));
}

// One random change to one field of a valid frame.
void mutate(FrameApi& f, std::mt19937& rng) {
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    const int32_t int32s[] = {0, -1, 1, 2, 3, 7, 63, 65, 1 << 16, std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::min()};
    const auto anyInt = [&] { return int32s[pick(static_cast<int>(std::size(int32s)))]; };
    const auto nudged = [&](int32_t value) { return pick(2) ? anyInt() : clamped(int64_t{value} + pick(5) - 2); };
    const auto plane = static_cast<std::size_t>(pick(3));
    switch (pick(12)) {
        case 0: f.format = static_cast<ImageFormat>(pick(16) - 3); break;
        case 1: f.cols = nudged(f.cols); break;
        case 2: f.rows = nudged(f.rows); break;
        case 3: f.strides[plane] = nudged(f.strides[plane]); break;
        case 4: f.planes[plane] = nullptr; break;
        case 5: f.planes[plane] = f.planes[pick(3)]; break;
        case 6: f.planes[plane] = f.planes[plane] ? shifted(f.planes[plane], pick(7) - 3) : elsewhere; break;
        case 7: f.buffers[plane] = FrameBuffer(); break;
        case 8: std::swap(f.buffers[plane], f.buffers[static_cast<std::size_t>(pick(3))]); break;
        case 9: f.buffers[plane].byteSize -= std::min<uint64_t>(f.buffers[plane].byteSize, 1 + pick(64)); break;
        case 10: f.device = static_cast<DeviceType>(pick(5) - 2); break;
        default: {
            // Grow or shrink the frame while the buffers stay as they are.
            const int64_t factor = 1 + pick(3);
            const bool grow = pick(2) != 0;
            f.cols = clamped(grow ? f.cols * factor : f.cols / factor);
            f.rows = clamped(grow ? f.rows * factor : f.rows / factor);
            break;
        }
    }
}

TEST(FrameMutations, SeededFieldMutationsNeverCrashAndNeverVanishSilently) {
    RunningStream stream;
    std::mt19937 rng(20240611u);
    constexpr int kCases = 300;
    constexpr uint64_t kFirstMutant = 100000;
    const ImageFormat formats[] = {ImageFormat::BGR,    ImageFormat::RGB,     ImageFormat::BGRp,
                                   ImageFormat::YUV420, ImageFormat::YUV422,  ImageFormat::YUV444,
                                   ImageFormat::YUVJ420, ImageFormat::YUVJ422, ImageFormat::YUVJ444,
                                   ImageFormat::NV12,   ImageFormat::GRAY};
    // The spoiled frames share memory with these, which keeps every plane
    // pointer the mutations leave behind pointing at live memory.
    std::vector<std::shared_ptr<FrameApi>> originals;
    uint64_t nextGood = 0;
    for (int k = 0; k < kCases; ++k) {
        const ImageFormat format = formats[rng() % std::size(formats)];
        const int cols = 2 * (1 + static_cast<int>(rng() % 40));
        const int rows = 2 * (1 + static_cast<int>(rng() % 24));
        auto original = std::make_shared<FrameApi>(cols, rows, format);
        for (uint32_t p = 0; p < an::v1::getNumPlanes(format); ++p) {
            std::memset(original->buffers[p].data(), static_cast<int>(rng() % 256), original->buffers[p].size());
        }
        originals.push_back(original);
        auto mutant = std::make_shared<FrameApi>(*original);
        for (int changes = 1 + static_cast<int>(rng() % 3); changes > 0; --changes) mutate(*mutant, rng);
        mutant->setMetadata(stream.id_, kFirstMutant + static_cast<uint64_t>(k), 0, 1000 + 40 * nextGood, "");
        stream.push(mutant);
        if (k % 3 == 0) stream.push(stream.good(nextGood++));
    }
    const uint64_t last = kFirstMutant + kCases;
    stream.push(stream.good(last));
    ASSERT_TRUE(stream.delivered_.waitFor(last)) << stream.capture_.text();

    // Good frames all arrived, in order; every mutant that arrived is readable.
    std::vector<uint64_t> goods;
    std::vector<uint64_t> mutants;
    for (uint64_t n : stream.delivered_.frames()) (n < kFirstMutant || n == last ? goods : mutants).push_back(n);
    std::vector<uint64_t> expected = numbers(nextGood);
    expected.push_back(last);
    EXPECT_EQ(goods, expected);
    EXPECT_TRUE(stream.delivered_.unreadable().empty()) << ::testing::PrintToString(stream.delivered_.unreadable());

    // A mutant that did not arrive was refused with a message naming it.
    const std::string log = stream.capture_.text();
    int refused = 0;
    for (int k = 0; k < kCases; ++k) {
        const uint64_t n = kFirstMutant + static_cast<uint64_t>(k);
        if (std::find(mutants.begin(), mutants.end(), n) != mutants.end()) continue;
        ++refused;
        EXPECT_FALSE(stream.complaints({"frame " + std::to_string(n)}).empty()) << "mutant " << k << " vanished";
    }
    // The loop exercises both ways: some mutants stay readable, most do not.
    EXPECT_GT(refused, kCases / 2);
    EXPECT_GT(static_cast<int>(mutants.size()), 0);
}

// ---------------------------------------------------------------------------
// Bad calls

std::shared_ptr<an::v1::GroundCalibration> calibration(std::array<float, 9> values, bool normalized = false) {
    auto result = std::make_shared<an::v1::GroundCalibration>();
    result->homography = values;
    result->normalized = normalized;
    return result;
}

StreamSettings withCalibration(std::array<float, 9> values, bool normalized = false) {
    StreamSettings settings;
    settings.calibration = calibration(values, normalized);
    return settings;
}

AnalyticParams overspeedWithLane(const std::string& id, std::vector<cv::Point2f> points,
                                 std::vector<cv::Point2f> normalizedPoints, bool normalized) {
    an::v1::RoadLane lane;
    lane.id = "lane";
    lane.points = std::move(points);
    lane.normalizedPoints = std::move(normalizedPoints);
    lane.normalized = normalized;
    AnalyticParams params;
    params.analyticId = id;
    params.overspeed = std::make_unique<an::v1::OverspeedSettings>(std::vector<an::v1::RoadLane>{lane}, 60, 10);
    return params;
}

struct BadCall {
    const char* name;
    // Makes the call on the running stream `id`; its result, where it has one.
    std::function<bool(AnalyticApi&, const std::string& id)> call;
    bool result;          // expected result (true for calls without one)
    const char* thrown;   // the std::runtime_error's text; empty: nothing thrown
    const char* logged;   // part of a warning or error line; empty: none expected
    bool adds = false;    // the call adds an analytic, which then runs on every frame
};

const std::vector<BadCall> kBadCalls = {
    {"EmptyStreamId", [](AnalyticApi& api, const std::string&) { api.addStream("", {}); return true; }, true,
     "streamId should be initialized", ""},
    {"NanCalibration",
     [](AnalyticApi& api, const std::string& id) {
         api.addStream(id + "-nan", withCalibration({kNan, 0, 0, 0, 1, 0, 0, 0, 1}));
         return api.getInputQueue(id + "-nan") == nullptr;
     },
     true, "Calibration coordinates should be finite numbers", ""},
    {"InfiniteNormalisedCalibration",
     [](AnalyticApi& api, const std::string& id) {
         api.setStreamSettings(id, withCalibration({1, 0, 0, 0, 1, 0, 0, 0, kInf}, true));
         return true;
     },
     true, "Calibration coordinates should be finite numbers", ""},
    {"DegenerateCalibration",
     [](AnalyticApi& api, const std::string& id) {
         api.setStreamSettings(id, withCalibration({1, 1, 1, 1, 1, 1, 1, 1, 1}, true));
         return true;
     },
     true, "Calibration matrix should be invertible", ""},
    // A homography's scale does not matter: a tiny one is as good as any.
    {"TinyButUsableCalibration",
     [](AnalyticApi& api, const std::string& id) {
         api.setStreamSettings(id, withCalibration({1e-30f, 0, 0, 0, 1e-30f, 0, 0, 0, 1e-30f}));
         return true;
     },
     true, "", ""},
    {"StartTwice", [](AnalyticApi& api, const std::string& id) { api.startStream(id); return true; }, true, "",
     ""},
    {"StartUnknownStream", [](AnalyticApi& api, const std::string&) { api.startStream("nope"); return true; },
     true, "", "AnalyticApi::startStream--"},
    {"RemoveUnknownStream", [](AnalyticApi& api, const std::string&) { api.removeStream("nope"); return true; },
     true, "", "Attempt to remove non-existent stream: \"nope\""},
    {"RemoveAnalyticOfUnknownStream",
     [](AnalyticApi& api, const std::string&) { api.removeAnalytic("nope", "a"); return true; }, true, "",
     "removeAnalytic failed. StreamId: \"nope\" analyticId \"a\". StreamId not found"},
    {"RemoveUnknownAnalytic",
     [](AnalyticApi& api, const std::string& id) { api.removeAnalytic(id, "never-added"); return true; }, true,
     "", ""},
    {"InputQueueOfUnknownStream",
     [](AnalyticApi& api, const std::string&) { return api.getInputQueue("nope") == nullptr; }, true, "", ""},
    {"AnalyticOnUnknownStream",
     [](AnalyticApi& api, const std::string&) {
         return api.addAnalytic("nope", overspeedWithLane("a", {{0, 0}, {1, 0}, {1, 1}}, {}, false));
     },
     false, "", ""},
    {"AnalyticWithoutAKind",
     [](AnalyticApi& api, const std::string& id) {
         AnalyticParams params;
         params.analyticId = "none";
         return api.addAnalytic(id, params);
     },
     false, "", "Unknown analytic type"},
    {"LaneOfTwoPoints",
     [](AnalyticApi& api, const std::string& id) {
         return api.addAnalytic(id, overspeedWithLane("a", {{0, 0}, {10, 10}}, {}, false));
     },
     true, "", "", true},
    {"LaneWithoutPoints",
     [](AnalyticApi& api, const std::string& id) { return api.addAnalytic(id, overspeedWithLane("a", {}, {}, false)); },
     true, "", "", true},
    {"LaneWithNanPoints",
     [](AnalyticApi& api, const std::string& id) {
         return api.addAnalytic(id, overspeedWithLane("a", {{kNan, 0}, {10, kInf}, {1, 1}}, {}, false));
     },
     true, "", "", true},
    {"NormalisedLaneOutsideTheFrame",
     [](AnalyticApi& api, const std::string& id) {
         return api.addAnalytic(id, overspeedWithLane("a", {}, {{-1, 0}, {2, 0}, {1, 5}}, true));
     },
     true, "", "", true},
    {"NormalisedFlagWithoutNormalisedPoints",
     [](AnalyticApi& api, const std::string& id) {
         return api.addAnalytic(id, overspeedWithLane("a", {{0, 0}, {10, 0}, {10, 10}}, {}, true));
     },
     true, "Polygon \"lane\" is marked as normalized but has no normalized points", ""},
    {"EmptyAnalyticId",
     [](AnalyticApi& api, const std::string& id) {
         return api.addAnalytic(id, overspeedWithLane("", {{0, 0}, {10, 0}, {10, 10}}, {}, false));
     },
     true, "", "", true},
};

class BadCalls : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadCalls, GetTheirErrorAndLeaveTheStreamWorking) {
    const BadCall& c = GetParam();
    RunningStream stream;
    stream.push(stream.good(0));
    ASSERT_TRUE(stream.delivered_.waitFor(0));

    std::string thrown;
    bool result = true;
    try {
        result = c.call(stream.api_, stream.id_);
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    if (thrown.empty()) {
        EXPECT_EQ(result, c.result);
    }
    if (*c.logged != '\0') {
        EXPECT_FALSE(stream.complaints({c.logged}).empty()) << stream.capture_.text();
    }

    // The stream is as it was (with the analytic, when the call added one):
    // one stream, frames still flow once.
    const auto state = stream.api_.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    EXPECT_EQ(state.streams[0].analytics.size(), c.adds ? 1u : 0u);
    stream.push(stream.good(1));
    stream.push(stream.good(2));
    ASSERT_TRUE(stream.delivered_.waitFor(2)) << stream.capture_.text();
    EXPECT_EQ(stream.delivered_.frames(), (std::vector<uint64_t>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(HostMistakes, BadCalls, ::testing::ValuesIn(kBadCalls),
                         [](const ::testing::TestParamInfo<BadCall>& info) { return info.param.name; });

// A queue the host kept after removing its stream takes frames without
// effect; the id can be added again and gets a queue of its own.
TEST(BadCallOrder, PushAfterRemoveStreamAndReAdd) {
    RunningStream stream;
    const auto old = stream.queue_;
    stream.api_.removeStream(stream.id_);
    EXPECT_EQ(stream.api_.getInputQueue(stream.id_), nullptr);
    EXPECT_TRUE(old->tryPush(stream.good(0)));
    stream.api_.removeStream(stream.id_);  // a second removal only warns
    EXPECT_FALSE(stream.complaints({"Attempt to remove non-existent stream: \"" + stream.id_ + "\""}).empty());

    Delivered again;
    stream.api_.addStream(stream.id_, StreamSettings{}, again.callback());
    const auto fresh = stream.api_.getInputQueue(stream.id_);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    fresh->pushBlocking(stream.good(7));  // waits until the stream starts
    stream.api_.startStream(stream.id_);
    const bool arrived = again.waitFor(7);
    stream.api_.removeStream(stream.id_);  // its callback writes into `again`
    ASSERT_TRUE(arrived);
    EXPECT_EQ(again.frames(), (std::vector<uint64_t>{7}));
    EXPECT_TRUE(stream.delivered_.frames().empty());
}

}  // namespace
}  // namespace an::test
