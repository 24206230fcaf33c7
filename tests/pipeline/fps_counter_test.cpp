// Frame-rate figures of the last stage, on a clock the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "src/core/pipeline/fps_counter.h"

namespace {

using an::core::FpsCounter;
using an::core::FpsStats;
using an::test::makeFrame;

constexpr int64_t kTicksPerMs = 10000;  // the clock counts 100-ns ticks

class FpsCounterTest : public ::testing::Test {
protected:
    FpsCounterTest()
        : queue_(std::make_shared<an::core::FrameQueue>(4, "FpsCounter queue [s1]")),
          counter_(queue_, [this] { return now_.load(); }) {}

    // Counts a frame at the current clock time, on the test's thread.
    void count(uint64_t timestampMs, int32_t extraValue = 0, int cols = 32, int rows = 16) {
        auto frame = makeFrame(0, timestampMs, extraValue, an::v1::ImageFormat::GRAY, cols, rows);
        counter_.processConsumedValue(frame);
    }
    void advanceMs(int64_t ms) { now_ += ms * kTicksPerMs; }

    std::atomic<int64_t> now_{1'000'000 * kTicksPerMs};
    std::shared_ptr<an::core::FrameQueue> queue_;
    FpsCounter counter_;
};

void expectZeros(const FpsStats& stats) {
    EXPECT_EQ(stats.avgFps, 0.0f);
    EXPECT_EQ(stats.recentFps, 0.0f);
    EXPECT_EQ(stats.recentValueRate, 0.0f);
    EXPECT_EQ(stats.maxTimestampGapMs, 0u);
    EXPECT_EQ(stats.totalFrames, 0);
    EXPECT_EQ(stats.cols, 0);
    EXPECT_EQ(stats.rows, 0);
}

TEST_F(FpsCounterTest, ReportsZerosUntilTwoFramesAndStartsNoPeriodMeanwhile) {
    expectZeros(counter_.getStats());
    count(1000, 5);
    advanceMs(2000);
    expectZeros(counter_.getStats());

    count(1040, 5);
    const FpsStats stats = counter_.getStats();
    EXPECT_EQ(stats.totalFrames, 2);
    EXPECT_EQ(stats.avgFps, 0.0f);  // needs more than two frames
    EXPECT_FLOAT_EQ(stats.recentFps, 1.0f);        // 2 frames in 2 s: the first frame opened the period
    EXPECT_FLOAT_EQ(stats.recentValueRate, 5.0f);  // 10 in 2 s
    EXPECT_EQ(stats.maxTimestampGapMs, 40u);
    EXPECT_EQ(stats.cols, 32);
    EXPECT_EQ(stats.rows, 16);
}

TEST_F(FpsCounterTest, AveragesOverTheWholeLifeAndRatesOverThePeriod) {
    for (int i = 0; i < 30; ++i) {
        count(1000 + 40 * i, 2);
        advanceMs(40);
    }
    // 30 frames over 1.2 s.
    FpsStats stats = counter_.getStats();
    EXPECT_EQ(stats.totalFrames, 30);
    EXPECT_FLOAT_EQ(stats.avgFps, 25.0f);
    EXPECT_FLOAT_EQ(stats.recentFps, 25.0f);
    EXPECT_FLOAT_EQ(stats.recentValueRate, 50.0f);
    EXPECT_EQ(stats.maxTimestampGapMs, 40u);

    // Asked again within 0.5 s: no recent figures, and the frames in between
    // are not counted in the next period either.
    count(3000, 7);
    advanceMs(400);
    stats = counter_.getStats();
    EXPECT_EQ(stats.recentFps, 0.0f);
    EXPECT_EQ(stats.recentValueRate, 0.0f);
    EXPECT_EQ(stats.totalFrames, 31);
    advanceMs(1000);
    stats = counter_.getStats();
    EXPECT_EQ(stats.recentFps, 0.0f);
    EXPECT_EQ(stats.maxTimestampGapMs, FpsCounter::kNoGap);  // no frame since the previous request
    EXPECT_FLOAT_EQ(stats.avgFps, 31.0f / 2.6f);             // never reset
}

TEST(FpsCounter, LargestTimestampGapPerPeriod) {
    struct Case {
        std::vector<uint64_t> timestamps;
        uint64_t expectedGap;
    };
    const std::vector<Case> cases = {
        {{1000, 1040, 1200}, 160},
        {{5000, 5000}, 0},
        {{2000, 1990}, std::numeric_limits<uint64_t>::max() - 9},  // a step back wraps around
    };
    for (const auto& c : cases) {
        std::atomic<int64_t> now{0};
        FpsCounter counter(std::make_shared<an::core::FrameQueue>(1, "fps"), [&] { return now.load(); });
        for (uint64_t ts : c.timestamps) {
            auto frame = makeFrame(0, ts, 0, an::v1::ImageFormat::GRAY, 4, 2);
            counter.processConsumedValue(frame);
        }
        now += 600 * kTicksPerMs;
        EXPECT_EQ(counter.getStats().maxTimestampGapMs, c.expectedGap) << c.timestamps.front();

        // One frame with the same timestamp as its predecessor: gap 0.
        auto again = makeFrame(0, c.timestamps.back(), 0, an::v1::ImageFormat::GRAY, 4, 2);
        counter.processConsumedValue(again);
        now += 600 * kTicksPerMs;
        EXPECT_EQ(counter.getStats().maxTimestampGapMs, 0u);
    }
}

TEST_F(FpsCounterTest, ElapsedTimeCountsWholeMilliseconds) {
    count(0);
    count(0);
    count(0);
    now_ += 10009 * 1000;  // 1.0009 s: counts as 1.000 s, which is not more than 1 s
    EXPECT_EQ(counter_.getStats().avgFps, 0.0f);
    now_ += kTicksPerMs;
    EXPECT_GT(counter_.getStats().avgFps, 2.9f);
}

TEST_F(FpsCounterTest, ValueSumsDoNotOverflow32Bits) {
    const int32_t big = std::numeric_limits<int32_t>::max();
    for (int i = 0; i < 4; ++i) count(40 * i, big);
    advanceMs(1000);
    EXPECT_FLOAT_EQ(counter_.getStats().recentValueRate, 4.0f * static_cast<float>(big));

    for (int i = 0; i < 4; ++i) count(1000 + 40 * i, std::numeric_limits<int32_t>::min());
    advanceMs(1000);
    EXPECT_FLOAT_EQ(counter_.getStats().recentValueRate, -4.0f * 2147483648.0f);
}

}  // namespace

namespace {

// Frames picked for detection are counted by outcome from the first frame on
// and over the whole life; frames that were not picked count for neither.
// The detections of the detected frames and the tracks started on any frame
// are summed the same way; a frame that was not detected adds no detection,
// whatever its list holds.
TEST_F(FpsCounterTest, CountsPickedFramesByDetectionOutcome) {
    struct Frame {
        bool picked;
        bool detected;
        std::size_t detections;
        uint32_t startedTracks;
    };
    const std::vector<Frame> frames = {
        {true, false, 0, 0}, {false, false, 4, 1}, {true, true, 3, 2}, {true, false, 5, 0}, {false, false, 0, 0},
        {true, true, 0, 0},  {true, true, 2, 1}};
    uint64_t timestamp = 1000;
    for (const Frame& f : frames) {
        auto frame = makeFrame(0, timestamp += 40, 0, an::v1::ImageFormat::GRAY, 32, 16);
        frame->labeled_ = f.picked;
        frame->metainfo_.detected_ = f.detected;
        frame->metainfo_.detections_.resize(f.detections);
        frame->metainfo_.startedTracks_ = f.startedTracks;
        counter_.processConsumedValue(frame);
        if (timestamp == 1040) {
            // One frame: the rates are still zeros, the counts are not.
            const FpsStats first = counter_.getStats();
            EXPECT_EQ(first.totalFrames, 0);
            EXPECT_EQ(first.failedDetections, 1u);
            EXPECT_EQ(first.detectedFrames, 0u);
        }
        if (timestamp == 1080) {
            EXPECT_EQ(counter_.getStats().startedTracks, 1u) << "before two frames were counted";
        }
    }
    advanceMs(2000);
    const FpsStats stats = counter_.getStats();
    EXPECT_EQ(stats.detectedFrames, 3u);
    EXPECT_EQ(stats.failedDetections, 2u);
    EXPECT_EQ(stats.keptDetections, 5u);
    EXPECT_EQ(stats.startedTracks, 4u);
    const FpsStats again = counter_.getStats();
    EXPECT_EQ(again.failedDetections, 2u) << "not per period";
    EXPECT_EQ(again.keptDetections, 5u) << "not per period";
    EXPECT_EQ(again.startedTracks, 4u) << "not per period";
}

}  // namespace

// The classifications of every frame are summed per network from the first
// frame on, whatever the frame's detection did, and never reset by a request.
TEST_F(FpsCounterTest, SumsTheCropsOfEachClassifierNetwork) {
    using Counts = std::map<std::string, an::core::CropClassifications>;
    const std::vector<Counts> frames = {
        {{"person", {2, 2}}},
        {},
        {{"person", {1, 1}}, {"vehicle_type", {3, 0}}},
        {{"vehicle_type", {2, 1}}},
    };
    uint64_t timestamp = 1000;
    for (const Counts& counts : frames) {
        auto frame = makeFrame(0, timestamp += 40, 0, an::v1::ImageFormat::GRAY, 32, 16);
        frame->metainfo_.classifications_ = counts;
        counter_.processConsumedValue(frame);
        if (timestamp == 1040) {
            const FpsStats first = counter_.getStats();
            EXPECT_EQ(first.failedClassifications, 2u) << "counted from the first frame on";
        }
    }
    advanceMs(2000);
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        const FpsStats stats = counter_.getStats();
        EXPECT_EQ(stats.failedClassifications, 4u);
        ASSERT_EQ(stats.classifications.size(), 2u);
        EXPECT_EQ(stats.classifications.at("person").crops, 3u);
        EXPECT_EQ(stats.classifications.at("person").failed, 3u);
        EXPECT_EQ(stats.classifications.at("vehicle_type").crops, 5u);
        EXPECT_EQ(stats.classifications.at("vehicle_type").failed, 1u);
    }
}
