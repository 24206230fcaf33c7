// The detector step: which frames are picked by frame time and for which
// instance, its log lines, its checks, and two chained stages as a stream runs
// them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector_test_util.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/pipeline/pipeline_member.h"

namespace {

using an::core::DetectorAnalytic;
using an::core::FramePtr;
using an::core::FrameQueue;
using an::core::ObjectClass;
using an::core::ProcessorPipelineMember;
using an::core::toInt;
using namespace an::test;

// The frame size and rectangle given to makeSceneCore for image frames; instance 0 must find
// exactly one Car in that scene.
constexpr int kCols = 96;
constexpr int kRows = 54;
const cv::Rect kRect(30, 14, 30, 20);
// Per-class thresholds passed to every step beside the general threshold of 0.36.
const std::map<int32_t, float> kClassThresholds{{0, 0.75f}, {2, 0.8f}};

// Every step uses the test model folder and network type 2, which decodes, unlike the type 3 used
// further down. The index says which of count instances this step is.
std::shared_ptr<DetectorAnalytic> makeStep(int32_t index, int32_t count, std::shared_ptr<spdlog::logger> logger) {
    return std::make_shared<DetectorAnalytic>(std::move(logger), TestModels::get().networksFolder(),
                                              TestModels::kDetector, 2, 0, 0.36f, kClassThresholds, index, count);
}

// Empty frames have no CPU image and Device frames hold GPU memory; neither kind is ever picked.
enum class Kind { Image, Empty, Device };

struct TimedFrame {
    uint64_t ms;
    Kind kind = Kind::Image;
};

// frameNum becomes the frame's number and spec.ms its timestamp; any other kind falls back to an
// image frame.
FramePtr makeTimedFrame(const TimedFrame& spec, uint64_t frameNum) {
    switch (spec.kind) {
        case Kind::Empty:
            return makeEmptyCore(frameNum, spec.ms);
        case Kind::Device:
            return makeDeviceCore(kCols, kRows, frameNum, spec.ms);
        case Kind::Image:
        default:
            return makeSceneCore(ImageFormat::NV12, kCols, kRows, kRect, kRed, frameNum, spec.ms);
    }
}

struct PickCase {
    const char* name;
    int32_t count;
    std::vector<TimedFrame> frames;
    // picked must have one entry per frame; the test asserts this before running.
    std::vector<int> picked;  // per frame: the instance it is dealt to, -1 when not picked
};

// A frame is picked when its time is more than 90 ms past the last pick, counted from 0 at the
// start, or at once when time goes backwards. Picks are dealt to instances 0, 1 and so on in turn.
// For Every40ms, 0, 40 and 80 are at most 90 past 0, 120 goes to instance 0, 160 and 200 are at
// most 80 past 120, and 240 goes to instance 1. In the last case the frames at 100 and 110 leave
// the reference at 0, so 120 is picked, 200 is 80 past it, and 230 is 110 past it.
const std::vector<PickCase>& pickCases() {
    static const std::vector<PickCase> cases = {
        {"Every40msTwoInstances", 2, {{0}, {40}, {80}, {120}, {160}, {200}, {240}}, {-1, -1, -1, 0, -1, -1, 1}},
        {"Exactly90msIsNotEnough", 2, {{0}, {90}, {91}}, {-1, -1, 0}},
        {"BackwardsJumpIsPickedAtOnceAndRestartsTheReference", 2, {{5000}, {4000}, {4050}, {4100}}, {0, 1, -1, 0}},
        {"EqualTimestamps", 2, {{5000}, {5000}}, {0, -1}},
        {"SingleInstanceGetsEveryPick", 1, {{0}, {100}, {200}, {300}}, {-1, 0, 0, 0}},
        {"ThreeInstancesInTurn", 3, {{100}, {200}, {300}, {400}}, {0, 1, 2, 0}},
        {"FramesWithoutImageAreNotPickedAndKeepTheReference", 2,
         {{0}, {100, Kind::Empty}, {110, Kind::Device}, {120}, {200}, {230}},
         {-1, -1, -1, 0, -1, 1}},
    };
    return cases;
}

class PickRule : public ::testing::TestWithParam<PickCase> {};

// Instance 0 alone: it labels every frame, and infers the ones dealt to it.
TEST_P(PickRule, DealsThePickedFramesInTurn) {
    const PickCase& c = GetParam();
    auto sink = std::make_shared<CaptureSink>();
    auto step = makeStep(0, c.count, captureLogger(sink, "Detector"));
    ASSERT_EQ(c.frames.size(), c.picked.size());

    uint64_t inferred = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE(i);
        FramePtr frame = makeTimedFrame(c.frames[i], i + 1);
        step->process(frame);
        const int picked = c.picked[i];
        // Every instance marks each picked frame as labeled, even one dealt to another instance;
        // frames that are not picked keep detectorIndex_ at 0.
        EXPECT_EQ(frame->labeled_, picked >= 0);
        EXPECT_EQ(frame->detectorIndex_, picked >= 0 ? picked : 0);
        // Only frames dealt to this instance, index 0, are inferred and marked detected.
        EXPECT_EQ(frame->metainfo_.detected_, picked == 0);
        if (picked == 0) {
            ++inferred;
            ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
            EXPECT_EQ(frame->metainfo_.detections_[0].classId, toInt(ObjectClass::Car));
        } else {
            EXPECT_TRUE(frame->metainfo_.detections_.empty());
        }
    }
    // inferredFrames counts only this instance's inferences, so it must equal the number of picks
    // dealt to 0.
    EXPECT_EQ(step->detector()->inferredFrames(), inferred);
    EXPECT_TRUE(linesWith(*sink, spdlog::level::err, "").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PickRule, ::testing::ValuesIn(pickCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DetectorAnalytic, LogsCreationBackwardsTimeAndFramesWithoutImage) {
    auto sink = std::make_shared<CaptureSink>();
    auto step = makeStep(0, 2, captureLogger(sink, "Detector"));
    EXPECT_EQ(linesWith(*sink, spdlog::level::info, "Detector Created").size(), 1u);

    // 5000 is picked, and 4000 goes backwards and is picked at once. The second 4000 equals the
    // new reference, so it is neither picked nor logged. The last two frames each raise their own
    // warning.
    const std::vector<TimedFrame> frames = {{5000}, {4000}, {4000}, {4200, Kind::Empty}, {4300, Kind::Device}};
    for (size_t i = 0; i < frames.size(); ++i) {
        FramePtr frame = makeTimedFrame(frames[i], i + 1);
        EXPECT_NO_THROW(step->process(frame));
    }
    // Only the jump back from 5 s to 4 s; equal times log nothing.
    const auto backwards = linesWith(*sink, spdlog::level::warn, "labelFrame");
    ASSERT_EQ(backwards.size(), 1u);
    // Times in this line are whole seconds, and the frame named is the second one, number 2.
    EXPECT_EQ(backwards[0],
              "DetectorAnalytic: labelFrame tLastInference: 5, tFrame: 4 \"remoteTaskId\": \"s1\", "
              "\"frameNum_\": \"2\"");
    EXPECT_EQ(linesWith(*sink, spdlog::level::warn, "DetectorAnalytic: frame->getFrameCpu().empty()").size(), 1u);
    EXPECT_EQ(linesWith(*sink, spdlog::level::warn, "Cannot clone() between GPU-allocated frames").size(), 1u);
}

TEST(DetectorAnalytic, RefusesAnInvalidInstanceBeforeReadingTheModel) {
    const struct {
        int32_t index;
        int32_t count;
    } cases[] = {{0, 0}, {1, 1}, {-1, 2}, {2, 2}, {0, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.count));
        try {
            DetectorAnalytic step(nullptr, "/nonexistent/networks", TestModels::kDetector, 2, 0, 0.36f, {}, c.index,
                                  c.count);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("instance index"), std::string::npos) << e.what();
        }
    }
    // With a valid instance but no logger and no detector, the constructor that takes a ready
    // detector also throws.
    EXPECT_THROW(DetectorAnalytic(nullptr, nullptr, 0, 1), std::runtime_error);
}

TEST(DetectorAnalytic, AFailedInferenceIsLoggedAndTheFrameGoesOnNotDetected) {
    auto sink = std::make_shared<CaptureSink>();
    auto detector = std::make_shared<TestableDetector>();
    auto backend = std::make_shared<FakeBackend>(an::core::OPENCV, true);
    // An exception during inference is caught by the step, logged with the frame number, and the
    // frame goes on labeled but not detected.
    backend->onForward = [] { throw std::runtime_error("inference failed"); };
    detector->useBackend(backend);
    DetectorAnalytic step(captureLogger(sink, "Detector"), detector, 0, 1);

    FramePtr frame = makeTimedFrame({100}, 4);
    EXPECT_NO_THROW(step.process(frame));
    EXPECT_TRUE(frame->labeled_);
    EXPECT_FALSE(frame->metainfo_.detected_);
    EXPECT_TRUE(frame->metainfo_.detections_.empty());
    const auto errors = linesWith(*sink, spdlog::level::err, "inference failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("frame 4"), std::string::npos) << errors[0];

    // The step keeps working: the next pick is inferred again.
    backend->onForward = nullptr;
    // The next frame at 200 ms is more than 90 past both 0 and 100, so it is picked whatever the
    // failed pick did to the reference. This row gives a Car at 0.9.
    backend->outputsToGive = {makeOutput({{384, 224, 100, 50, 0, 0.9f, 0, 0, 0}})};
    FramePtr next = makeTimedFrame({200}, 5);
    step.process(next);
    EXPECT_TRUE(next->metainfo_.detected_);
    EXPECT_EQ(next->metainfo_.detections_.size(), 1u);
}

// A detector of network type 3 has no decoding: every picked frame fails
// after inference, from the first one on; the stage logs each failure and
// hands every frame on, in order and not detected.
TEST(DetectorAnalytic, NetworkTypeWithoutDecodingIsLoggedOnEveryPickAndFramesGoOn) {
    auto sink = std::make_shared<CaptureSink>();
    auto step = std::make_shared<DetectorAnalytic>(captureLogger(sink, "Detector"), TestModels::get().networksFolder(),
                                                   TestModels::kDetector, 3, 0, 0.36f, kClassThresholds, 0, 1);
    auto input = std::make_shared<FrameQueue>(2, "Detector 0 queue [s1]");
    // The output queue is large enough that all four frames can wait there until they are popped
    // below.
    auto output = std::make_shared<FrameQueue>(16, "Tracker queue [s1]");
    ProcessorPipelineMember stage(input, output, step);
    stage.start();

    const std::vector<TimedFrame> frames = {{100}, {150}, {200}, {300}};  // 150 ms is not picked
    for (size_t i = 0; i < frames.size(); ++i) {
        stage.push(makeTimedFrame(frames[i], i + 1));
    }
    std::vector<FramePtr> arrived;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each frame is waited for at most 60000 ms, so a stage that loses a frame fails the test
        // instead of hanging it.
        auto frame = output->popWithTimeout(60000);
        ASSERT_TRUE(frame.has_value()) << "frame " << i << " did not arrive";
        arrived.push_back(*frame);
    }
    stage.stop();

    for (size_t i = 0; i < arrived.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arrived[i]->frameNum_, i + 1);
        // Only frame 2, at 150 ms and 50 past the pick at 100, stays unlabeled.
        EXPECT_EQ(arrived[i]->labeled_, i != 1);
        EXPECT_FALSE(arrived[i]->metainfo_.detected_);
        EXPECT_TRUE(arrived[i]->metainfo_.detections_.empty());
    }
    // All three picks count as inferred, even though each then failed in decoding.
    EXPECT_EQ(step->detector()->inferredFrames(), 3u);
    const auto errors = linesWith(*sink, spdlog::level::err, "");
    ASSERT_EQ(errors.size(), 3u);
    // The trailing space keeps a number from matching the start of a longer one.
    const char* frameNames[] = {"frame 1 ", "frame 3 ", "frame 4 "};
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find("No postproc defined for this network type"), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find(frameNames[i]), std::string::npos) << errors[i];
    }
}

// Two stages chained as a stream runs them: every frame passes instance 0,
// then instance 1, and leaves in order; each picked frame is inferred by the
// instance it was dealt to; a device frame passes through undetected.
TEST(DetectorAnalytic, TwoChainedStagesDetectAlternatePicksAndKeepTheOrder) {
    auto sink = std::make_shared<CaptureSink>();
    auto logger = captureLogger(sink, "Detector");
    auto first = makeStep(0, 2, logger);
    auto second = makeStep(1, 2, logger);

    auto input = std::make_shared<FrameQueue>(2, "Detector 0 queue [s1]");
    auto between = std::make_shared<FrameQueue>(2, "Detector 1 queue [s1]");
    auto output = std::make_shared<FrameQueue>(16, "Tracker queue [s1]");
    ProcessorPipelineMember stage0(input, between, first);
    // Instance 0 feeds instance 1 through the between queue, so every frame passes both steps in
    // the same order.
    ProcessorPipelineMember stage1(between, output, second);
    stage1.start();
    stage0.start();

    // The picks are 120, more than 90 past 0 and dealt to instance 0, and 240, 120 past that and
    // dealt to instance 1. The device frame at 100 is not picked and leaves the reference at 0.
    const std::vector<TimedFrame> frames = {{0},   {40},  {80},  {100, Kind::Device},
                                            {120}, {160}, {200}, {240}};
    for (size_t i = 0; i < frames.size(); ++i) {
        stage0.push(makeTimedFrame(frames[i], i + 1));
    }

    std::vector<FramePtr> arrived;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto frame = output->popWithTimeout(60000);
        ASSERT_TRUE(frame.has_value()) << "frame " << i << " did not arrive";
        arrived.push_back(*frame);
    }
    stage0.stop();
    stage1.stop();

    for (size_t i = 0; i < arrived.size(); ++i) {
        SCOPED_TRACE(i);
        const FrameCore& frame = *arrived[i];
        EXPECT_EQ(frame.frameNum_, i + 1);
        const bool expectDetected = frame.timestampMs_ == 120 || frame.timestampMs_ == 240;
        EXPECT_EQ(frame.metainfo_.detected_, expectDetected);
        EXPECT_EQ(frame.metainfo_.detections_.size(), expectDetected ? 1u : 0u);
    }
    // Indexes 4 and 7 hold the frames at 120 and 240 ms, the only two picks.
    EXPECT_EQ(arrived[4]->detectorIndex_, 0);
    EXPECT_EQ(arrived[7]->detectorIndex_, 1);
    EXPECT_EQ(first->detector()->inferredFrames(), 1u);
    EXPECT_EQ(second->detector()->inferredFrames(), 1u);
    EXPECT_TRUE(linesWith(*sink, spdlog::level::err, "").empty());
    // The device frame passes both stages, yet the clone warning appears only once in the shared
    // log.
    EXPECT_EQ(linesWith(*sink, spdlog::level::warn, "Cannot clone() between GPU-allocated frames").size(), 1u);
}

}  // namespace
