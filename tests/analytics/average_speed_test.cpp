// The average-speed-decrease analytic: the decision on a lane's window, begin
// and end events as lane speeds fall and rise, the first window, picked
// frames, the begin event's image, lanes that share an id, and building it
// through the factory.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/frame/mat_core.h"
#include "src/core/modules/average_speed/average_speed_decrease_analytic.h"
#include "support/analytics_kit.h"

namespace {

using an::core::LaneSpeedSummary;
using an::core::RoadLane;
using an::core::SpeedDecreaseStep;
using an::core::TrafficAverageSpeedDecreaseAnalytic;
using an::core::TrafficAverageSpeedDecreaseParams;
using an::test::AnalyticRunner;
using an::test::EventPtr;
using an::test::FrameBuilder;
using an::test::FrameClock;
using an::test::ScriptedTrack;
using an::v1::AnalyticEventType;
using Values = std::array<int32_t, 6>;

const cv::Size kFrameSize(1280, 720);
const FrameClock kClock = FrameClock::epochBased(25);
// Speeds whose truncation is safe from rounding: reported as 60 and 20.
constexpr double kFastKmh = 60.5;
constexpr double kSlowKmh = 20.5;

RoadLane rectLane(const std::string& id, const cv::Rect2f& r) {
    return an::test::rectLane(id, r, {1, 0});
}

TrafficAverageSpeedDecreaseParams speedParams(std::vector<RoadLane> lanes, int32_t thresholdKmh, int32_t windowSec,
                                              int32_t minSamples, int32_t hysteresisKmh) {
    TrafficAverageSpeedDecreaseParams params;
    params.lanes = std::move(lanes);
    params.thresholdKmh = thresholdKmh;
    params.windowSec = windowSec;
    params.minSamples = minSamples;
    params.hysteresisKmh = hysteresisKmh;
    return params;
}

TrafficAverageSpeedDecreaseAnalytic& adopt(AnalyticRunner& runner, const TrafficAverageSpeedDecreaseParams& params,
                                           bool attachImages) {
    return runner.adopt(std::make_shared<TrafficAverageSpeedDecreaseAnalytic>(
        runner.analyticId(), runner.eventQueue(), attachImages ? 1 : 0, params, runner.logger()));
}

// A car driving to the right along a lane at the speed (20 px per metre),
// from its first frame until it has left the frame.
ScriptedTrack carThrough(uint64_t id, float y, double kmh, uint64_t firstFrame) {
    const float perFrame = static_cast<float>(an::test::pixelsPerFrameOfKmh(kmh, kClock.fps));
    const auto frames = static_cast<uint64_t>(std::ceil(1200.0f / perFrame));
    return ScriptedTrack(id, {120, y, 80, 60}, {perFrame, 0})
        .from(firstFrame)
        .clock(kClock)
        .frameSize(kFrameSize)
        .finishedAt(firstFrame + frames);
}

// Cars of one speed entering every second (25 frames) on frames [from, to].
void addCars(std::vector<ScriptedTrack>& cars, uint64_t firstId, float y, double kmh, uint64_t from, uint64_t to) {
    for (uint64_t f = from, id = firstId; f <= to; f += 25, ++id) cars.push_back(carThrough(id, y, kmh, f));
}

// The frames of a stream; the detector picks every third one unless told otherwise.
struct Stream {
    FrameBuilder builder{kFrameSize};
    std::vector<ScriptedTrack> cars;

    Stream() { builder.calibration(an::test::pixelCalibration()); }
    an::test::FramePtr frame(uint64_t n, bool picked) {
        return builder.at(n, kClock).picked(picked).tracks(an::test::recordsAt(cars, n)).build();
    }
    an::test::FramePtr frame(uint64_t n) { return frame(n, n % 3 == 0); }
};

// The lane the cars of these tests drive along: their anchors lie at y = 440.
const cv::Rect2f kRoad(100, 300, 1080, 160);
constexpr float kCarY = 380;

// ---- the decision ----

TEST(SpeedDecreaseDecision, ThresholdHysteresisAndSamples) {
    struct Case {
        const char* name;
        bool inDecrease;
        float mean;
        int32_t count;
        int32_t threshold;
        int32_t hysteresis;
        int32_t minSamples;
        SpeedDecreaseStep step;
    };
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const std::vector<Case> cases{
        {"below the threshold", false, 29.9f, 3, 30, 5, 3, SpeedDecreaseStep::Begin},
        {"at the threshold", false, 30.0f, 3, 30, 5, 3, SpeedDecreaseStep::None},
        {"too few samples to begin", false, 10.0f, 2, 30, 5, 3, SpeedDecreaseStep::None},
        {"above the threshold, below the end", true, 34.9f, 3, 30, 5, 3, SpeedDecreaseStep::None},
        {"at threshold + hysteresis", true, 35.0f, 3, 30, 5, 3, SpeedDecreaseStep::None},
        {"above threshold + hysteresis", true, 35.1f, 3, 30, 5, 3, SpeedDecreaseStep::End},
        {"too few samples to end", true, 50.0f, 2, 30, 5, 3, SpeedDecreaseStep::None},
        {"still slow", true, 10.0f, 3, 30, 5, 3, SpeedDecreaseStep::None},
        {"no hysteresis: just above the threshold ends", true, 30.01f, 3, 30, 0, 3, SpeedDecreaseStep::End},
        {"no samples asked: an empty window is a mean of 0", false, 0.0f, 0, 1, 0, 0, SpeedDecreaseStep::Begin},
        {"a negative threshold never begins", false, 0.0f, 5, -5, 0, 0, SpeedDecreaseStep::None},
        {"threshold + hysteresis beyond int32 is not wrapped", true, 100.0f, 3, kMax, 1, 3, SpeedDecreaseStep::None},
        {"a negative end limit ends at once", true, 0.0f, 3, -10, 5, 3, SpeedDecreaseStep::End},
    };
    for (const Case& c : cases) {
        LaneSpeedSummary window;
        window.meanSpeed = c.mean;
        window.count = c.count;
        const auto params = speedParams({}, c.threshold, 10, c.minSamples, c.hysteresis);
        EXPECT_EQ(an::core::judgeLaneSpeed(c.inDecrease, window, params), c.step) << c.name;
    }
}

// ---- a lane whose cars slow down and speed up again ----

TEST(SpeedDecreaseScene, BeginWhenTheLaneSlowsDownEndAboveThresholdPlusHysteresis) {
    // Fast cars for 12 s, a quiet spell longer than the 10 s window (fewer
    // than 3 samples: no decision), slow cars from frame 700, fast ones
    // again from frame 1200. Threshold 30, hysteresis 5, 3 samples needed.
    Stream stream;
    addCars(stream.cars, 1, kCarY, kFastKmh, 0, 300);
    addCars(stream.cars, 100, kCarY, kSlowKmh, 700, 1100);
    addCars(stream.cars, 200, kCarY, kFastKmh, 1200, 1500);
    AnalyticRunner runner;
    auto& analytic = adopt(runner, speedParams({rectLane("road", kRoad)}, 30, 10, 3, 5), false);

    std::vector<std::pair<uint64_t, EventPtr>> events;
    bool sawHysteresisBand = false;  // a picked frame in decrease with 30 < mean <= 35
    for (uint64_t n = 0; n <= 1600; ++n) {
        auto frame = stream.frame(n);
        for (EventPtr& event : runner.process(frame)) events.emplace_back(n, event);
        if (frame->labeled_ && events.size() == 1) {
            const double now = frame->getTimestampSec();
            const LaneSpeedSummary window =
                an::core::laneSpeedAverage(analytic.trackAnalyzer().getLanes()[0].speedStats, now - 10, now);
            sawHysteresisBand = sawHysteresisBand || (window.count >= 3 && window.meanSpeed > 30.0f);
        }
    }
    ASSERT_EQ(events.size(), 2u);
    const auto& [beginFrame, begin] = events[0];
    const auto& [endFrame, end] = events[1];

    // The third slow car gives its first sample (4 points in the lane) on
    // frame 753, a picked frame.
    EXPECT_EQ(beginFrame, 753u);
    EXPECT_EQ(begin->type, AnalyticEventType::SpeedDecreaseEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin->frameNum, 753u);
    EXPECT_EQ(begin->timestampMs, kClock.ms(753));
    EXPECT_EQ(begin->eventKind, 0);
    EXPECT_FALSE(begin->hasFrame);
    ASSERT_EQ(begin->zones.size(), 1u);
    EXPECT_EQ(begin->zones[0].zoneId, "road");
    EXPECT_EQ(begin->zones[0].values, (Values{20, 20, 3, 3, 0, 0}));

    EXPECT_GT(endFrame, 1200u) << "the slow cars alone never end it";
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, begin->eventId);
    EXPECT_NE(end->eventId, begin->eventId);
    EXPECT_FALSE(end->hasFrame);
    ASSERT_EQ(end->zones.size(), 1u);
    const Values& v = end->zones[0].values;
    EXPECT_GE(v[0], 35) << "the window mean is above 35";
    EXPECT_LE(v[0], 60);
    EXPECT_EQ(v[1], v[0]);
    EXPECT_GE(v[2], 3);
    EXPECT_EQ(v[3], v[2]);
    EXPECT_EQ(v[4], 0);
    EXPECT_EQ(v[5], 0);
    EXPECT_TRUE(sawHysteresisBand) << "the mean passed the threshold well before the end";
}

TEST(SpeedDecreaseScene, LanesAreJudgedOnceAWindowHasPassedSinceTheFirstPickedFrame) {
    // Slow cars from the start in one lane, nothing in the other; with no
    // samples asked for, the empty lane's mean of 0 is below the threshold
    // too. Both wait for the first 10 s after the first picked frame (frame
    // 0): frame 250 is not picked, 252 is.
    Stream stream;
    addCars(stream.cars, 1, kCarY, kSlowKmh, 0, 300);
    AnalyticRunner runner;
    adopt(runner, speedParams({rectLane("busy", kRoad), rectLane("empty", {100, 500, 1080, 160})}, 30, 10, 0, 5),
          false);
    std::vector<std::pair<uint64_t, EventPtr>> events;
    for (uint64_t n = 0; n <= 300; ++n) {
        for (EventPtr& event : runner.process(stream.frame(n))) events.emplace_back(n, event);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, 252u);
    EXPECT_EQ(events[0].second->zones[0].zoneId, "busy");
    EXPECT_EQ(events[0].second->zones[0].values[0], 20);
    EXPECT_GE(events[0].second->zones[0].values[2], 3);
    EXPECT_EQ(events[1].first, 252u);
    EXPECT_EQ(events[1].second->zones[0].zoneId, "empty");
    EXPECT_EQ(events[1].second->zones[0].values, (Values{}));
}

TEST(SpeedDecreaseScene, WithoutACalibrationNothingIsRaised) {
    // Slow cars on a stream without a ground calibration: their speeds are
    // not measured, so no window has a mean, however few samples it asks for.
    for (const int32_t minSamples : {3, 1, 0}) {
        SCOPED_TRACE(minSamples);
        Stream stream;
        stream.builder = FrameBuilder(kFrameSize);
        addCars(stream.cars, 1, kCarY, kSlowKmh, 0, 300);
        AnalyticRunner runner;
        auto& analytic = adopt(runner, speedParams({rectLane("road", kRoad)}, 30, 10, minSamples, 5), false);
        for (uint64_t n = 0; n <= 400; ++n) {
            EXPECT_TRUE(runner.process(stream.frame(n)).empty()) << n;
        }
        EXPECT_FALSE(analytic.trackAnalyzer().getLanes()[0].speedStats.samples.empty()) << "the cars were sampled";
    }
}

TEST(SpeedDecreaseScene, FramesNotPickedChangeNothing) {
    Stream stream;
    addCars(stream.cars, 1, kCarY, kSlowKmh, 0, 600);
    AnalyticRunner runner;
    auto& analytic = adopt(runner, speedParams({rectLane("road", kRoad)}, 30, 10, 3, 5), false);
    for (uint64_t n = 0; n < 300; ++n) {
        EXPECT_TRUE(runner.process(stream.frame(n, false)).empty());
    }
    const auto& lane = analytic.trackAnalyzer().getLanes()[0];
    EXPECT_TRUE(lane.speedStats.samples.empty());
    EXPECT_EQ(lane.speedStats.firstSampleTime, -1.0);

    // From frame 300 the detector picks every third frame: the first window
    // ends 10 s later, on frame 550; 552 is the first picked frame after it.
    std::vector<uint64_t> raisedOn;
    for (uint64_t n = 300; n <= 600; ++n) {
        if (!runner.process(stream.frame(n)).empty()) raisedOn.push_back(n);
    }
    EXPECT_EQ(raisedOn, std::vector<uint64_t>{552});
}

// ---- the begin event's image ----

TEST(SpeedDecreaseImage, LanesByStateVehiclesWithTheirSampleAndTheMeans) {
    // Slow cars in the upper lane, fast ones in the lower; 2 s window. The
    // upper lane begins on frame 51, the first picked frame 2 s after frame 0.
    Stream stream;
    stream.builder = FrameBuilder(kFrameSize, cv::Scalar(60, 60, 60));
    stream.builder.calibration(an::test::pixelCalibration());
    addCars(stream.cars, 1, 220, kSlowKmh, 0, 100);
    addCars(stream.cars, 100, 420, kFastKmh, 0, 100);
    AnalyticRunner runner;
    adopt(runner, speedParams({rectLane("upper", {100, 200, 1080, 100}), rectLane("lower", {100, 400, 1080, 100})},
                              30, 2, 1, 5),
          true);
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n <= 60; ++n) {
        for (EventPtr& event : runner.process(stream.frame(n))) events.push_back(event);
    }
    ASSERT_EQ(events.size(), 1u);
    const an::v1::AnalyticEvent& begin = *events[0];
    EXPECT_EQ(begin.frameNum, 51u);
    EXPECT_EQ(begin.zones[0].zoneId, "upper");
    ASSERT_TRUE(begin.hasFrame);
    ASSERT_EQ(begin.frame.format, an::v1::ImageFormat::BGR);
    const cv::Mat image = an::core::MatCore(begin.frame).mat;
    ASSERT_EQ(image.size(), kFrameSize);
    auto at = [&](int x, int y) { return image.at<cv::Vec3b>(y, x); };

    EXPECT_EQ(at(100, 250), cv::Vec3b(50, 50, 200)) << "the lane in decrease";
    EXPECT_EQ(at(100, 450), cv::Vec3b(255, 239, 0)) << "the other lane";
    EXPECT_EQ(at(5, 250), cv::Vec3b(60, 60, 60)) << "outside the lanes";
    // The slow cars that entered on frames 0, 25 and 50 are boxed in white.
    for (const uint64_t first : {0, 25, 50}) {
        const cv::Rect box(stream.cars[first / 25].boxAt(51));
        EXPECT_EQ(at(box.x, box.y + 30), cv::Vec3b(255, 255, 255)) << "car of frame " << first;
    }
    // The car of frame 0 carries the label of its sample, black on white,
    // above its box.
    const cv::Rect labelled(stream.cars[0].boxAt(51));
    int white = 0;
    int black = 0;
    for (int y = labelled.y - 8; y < labelled.y; ++y) {
        for (int x = labelled.x + 1; x < labelled.x + 60; ++x) {
            white += at(x, y) == cv::Vec3b(255, 255, 255);
            black += at(x, y)[0] < 100 && at(x, y)[1] < 100;
        }
    }
    EXPECT_GT(white, 150);
    EXPECT_GT(black, 20);
    // The lanes' 60 s means, one text line each, on black from (0, 100).
    int blackRows = 0;
    for (int y = 80; y < 160; ++y) blackRows += at(2, y) == cv::Vec3b(0, 0, 0);
    EXPECT_GT(blackRows, 20);
}

TEST(SpeedDecreaseImage, AFrameWithoutPixelsGivesTheBeginEventWithoutImage) {
    // No samples asked for and a window of 0: the empty lane's mean of 0 is
    // judged on the first picked frame. The lane id is the host's: it reaches
    // the log quoted, never as a format.
    AnalyticRunner runner;
    adopt(runner, speedParams({rectLane("{} %s {:x}", kRoad)}, 30, 0, 0, 5), true);
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n < 3; ++n) {
        auto frame = FrameBuilder::device(kFrameSize)
                         .at(n, kClock)
                         .picked()
                         .calibration(an::test::pixelCalibration())
                         .build();
        for (EventPtr& event : runner.process(frame)) events.push_back(event);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->state, an::v1::kEventStateBegin);
    EXPECT_EQ(events[0]->zones[0].zoneId, "{} %s {:x}");
    EXPECT_FALSE(events[0]->hasFrame);
    const auto warnings = an::test::linesWith(*runner.logSink(), spdlog::level::warn, "goes without an image");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("lane \"{} %s {:x}\":"), std::string::npos) << warnings[0];
}

// ---- lanes ----

TEST(SpeedDecreaseLanes, LanesThatShareAnIdArePooled) {
    // Two slow cars in one "x" lane, one at 40.5 km/h in the other: one lane
    // of mean (2 x 20.5 + 40.5) / 3 = 27.2 km/h from 3 samples. Judged lane
    // by lane, the first would begin and the second end it on every frame.
    Stream stream;
    stream.cars.push_back(carThrough(1, 220, kSlowKmh, 0));
    stream.cars.push_back(carThrough(2, 220, kSlowKmh, 1));
    stream.cars.push_back(carThrough(3, 420, 40.5, 0));
    AnalyticRunner runner;
    adopt(runner, speedParams({rectLane("x", {0, 200, 1280, 100}), rectLane("x", {0, 400, 1280, 100})}, 30, 2, 1, 5),
          false);
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n <= 60; ++n) {
        for (EventPtr& event : runner.process(stream.frame(n))) events.push_back(event);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->state, an::v1::kEventStateBegin);
    EXPECT_EQ(events[0]->zones[0].zoneId, "x");
    EXPECT_EQ(events[0]->zones[0].values, (Values{27, 27, 3, 3, 0, 0}));
}

// ---- the factory ----

TEST(SpeedDecreaseFactory, BuiltFromTheHostBlock) {
    an::v1::AnalyticParams host;
    host.analyticId = "speed";
    host.attachImages = true;
    an::v1::RoadLane lane;
    lane.id = "l";
    lane.points = {{0, 0}, {100, 0}, {100, 100}};
    host.averageSpeedDecrease =
        std::make_unique<an::v1::AverageSpeedDecreaseSettings>(std::vector<an::v1::RoadLane>{lane}, 30, 60, 5, 4);
    an::core::AnalyticSpecificParams specific(host);
    ASSERT_TRUE(specific.block<TrafficAverageSpeedDecreaseParams>());
    EXPECT_EQ(specific.block<TrafficAverageSpeedDecreaseParams>()->windowSec, 60);

    AnalyticRunner runner;
    an::core::Analytic& analytic = runner.build(specific, an::test::pixelCalibration());
    ASSERT_NE(dynamic_cast<TrafficAverageSpeedDecreaseAnalytic*>(&analytic), nullptr);
    EXPECT_EQ(analytic.getId(), "speed");
    EXPECT_TRUE(analytic.attachImages());

    const an::v1::AverageSpeedDecreaseSettings hostDefaults;
    const TrafficAverageSpeedDecreaseParams coreDefaults;
    EXPECT_EQ(coreDefaults.thresholdKmh, hostDefaults.thresholdKmh);
    EXPECT_EQ(coreDefaults.windowSec, hostDefaults.windowSec);
    EXPECT_EQ(coreDefaults.minSamples, hostDefaults.minSamples);
    EXPECT_EQ(coreDefaults.hysteresisKmh, hostDefaults.hysteresisKmh);
}

}  // namespace
