// The traffic-jam analytic: parameters, the jam episode of a lane, begin and
// end events on a scripted scene, the begin event's image, lanes that share
// an id, normalised lanes, and building it through the factory.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/frame/mat_core.h"
#include "src/core/modules/traffic_jam/traffic_jam_analytic.h"
#include "support/analytics_kit.h"

namespace {

using an::core::JamEpisode;
using an::core::RoadLane;
using an::core::TrafficJamAnalytic;
using an::core::TrafficJamParams;
using an::test::AnalyticRunner;
using an::test::EventPtr;
using an::test::FrameBuilder;
using an::test::FrameClock;
using an::test::ScriptedTrack;
using an::v1::AnalyticEventType;

const cv::Size kFrameSize(1280, 720);
const FrameClock kClock = FrameClock::zeroBased(25);

RoadLane rectLane(const std::string& id, const cv::Rect2f& r) {
    return an::test::rectLane(id, r, {0, -1});
}

TrafficJamParams jamParams(std::vector<RoadLane> lanes, int32_t minSlow, int32_t slowKmh, int32_t durationSec,
                           float share = 0.0f) {
    TrafficJamParams params;
    params.lanes = std::move(lanes);
    params.minSlowVehicles = minSlow;
    params.slowSpeedKmh = slowKmh;
    params.jamDurationSec = durationSec;
    params.minBoxShareInLane = share;
    return params;
}

TrafficJamAnalytic& adopt(AnalyticRunner& runner, const TrafficJamParams& params, bool attachImages) {
    return runner.adopt(std::make_shared<TrafficJamAnalytic>(runner.analyticId(), runner.eventQueue(), attachImages,
                                                             params, runner.logger()));
}

cv::Vec3b pixel(const an::v1::AnalyticEvent& event, int x, int y) {
    return an::core::MatCore(event.frame).mat.at<cv::Vec3b>(y, x);
}

// The share of the region's pixels that have the colour, or (white) that are
// nearly white, as anti-aliased text is.
double shareOfColour(const an::v1::AnalyticEvent& event, const cv::Rect& region, const cv::Vec3b& colour) {
    const cv::Mat image = an::core::MatCore(event.frame).mat;
    const bool white = colour == cv::Vec3b(255, 255, 255);
    int hits = 0;
    for (int y = region.y; y < region.y + region.height; ++y) {
        for (int x = region.x; x < region.x + region.width; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            hits += white ? (p[0] >= 200 && p[1] >= 200 && p[2] >= 200) : p == colour;
        }
    }
    return static_cast<double>(hits) / region.area();
}

// ---- parameters ----

TEST(TrafficJamParameters, NegativeValuesAreRefusedZeroIsAccepted) {
    struct Case {
        const char* name;
        TrafficJamParams params;
        bool refused;
    };
    const std::vector<RoadLane> lanes{rectLane("l", {0, 0, 100, 100})};
    const std::vector<Case> cases{
        {"all zero", jamParams(lanes, 0, 0, 0, 0.0f), false},
        {"no lanes", jamParams({}, 3, 10, 10, 0.5f), false},
        {"negative slow vehicles", jamParams(lanes, -1, 10, 10), true},
        {"negative slow speed", jamParams(lanes, 3, -1, 10), true},
        {"negative duration", jamParams(lanes, 3, 10, -1), true},
        {"negative share", jamParams(lanes, 3, 10, 10, -0.01f), true},
        {"share not a number", jamParams(lanes, 3, 10, 10, std::numeric_limits<float>::quiet_NaN()), true},
    };
    for (const Case& c : cases) {
        try {
            TrafficJamAnalytic analytic("jam", nullptr, false, c.params, nullptr);
            EXPECT_FALSE(c.refused) << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.refused) << c.name;
            EXPECT_STREQ(e.what(), "all parameters should be greater than 0") << c.name;
        }
    }
}

// ---- the episode of one lane ----

TEST(TrafficJamEpisode, StepsOfALane) {
    struct Step {
        double lastJamTime;
        double now;
        bool jam;
    };
    struct Case {
        const char* name;
        double duration;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {"begins after more than the duration, ends after a gap of more than it",
         10.0,
         {{-1.0, 0.5, false},
          {1.0, 1.0, false},    // a first finding starts the episode
          {11.0, 11.0, false},  // findings span exactly 10 s: not yet
          {11.5, 11.5, true},
          {11.5, 21.5, true},   // a gap of exactly 10 s: still jammed
          {11.5, 21.6, true},   // the gap exceeds 10 s: this frame still counts, the episode ends
          {11.5, 21.7, false},
          {11.5, 40.0, false},  // an old finding does not start an episode
          {40.0, 40.0, false},  // a new one does
          {50.5, 50.5, true}}},
        {"a duration of 0 never jams with rising frame times",
         0.0,
         {{1.0, 1.0, false}, {1.0, 1.04, false}, {1.12, 1.12, false}, {1.12, 1.16, false}, {1.24, 1.24, false}}},
        {"a finding at time 0 starts an episode",
         1.0,
         {{0.0, 0.0, false}, {0.9, 0.9, false}, {1.2, 1.2, true}}},
    };
    for (const Case& c : cases) {
        JamEpisode episode;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(episode.step(s.lastJamTime, s.now, c.duration), s.jam) << c.name << ", step " << i;
        }
    }
}

// ---- the scripted scene ----

// 1280 x 720 at 25 fps, 20 px per metre, one lane driven upwards. Three cars
// stand in it at 2 km/h from frame 0 until they finish on frame 400; a fourth
// drives down the lane at 18 km/h on frames 200 to 380, faster than the slow
// limit of 10 km/h but not twice as fast, so it neither counts nor vetoes.
const cv::Rect2f kLaneRect(200, 0, 800, 720);
constexpr uint64_t kCarsFinish = 400;

std::vector<ScriptedTrack> jamScene() {
    std::vector<ScriptedTrack> tracks;
    for (uint64_t id = 1; id <= 3; ++id) {
        tracks.push_back(ScriptedTrack(id, {200.0f + 150.0f * static_cast<float>(id), 400, 60, 100}, {0, 0})
                             .frameSize(kFrameSize)
                             .clock(kClock)
                             .speedKmh(2.0)
                             .finishedAt(kCarsFinish));
    }
    tracks.push_back(ScriptedTrack(4, {850, 20, 60, 100}, {0, 4})
                         .from(200)
                         .frameSize(kFrameSize)
                         .clock(kClock)
                         .speedKmh(18.0)
                         .finishedAt(380));
    return tracks;
}

struct SceneRun {
    std::vector<std::pair<uint64_t, EventPtr>> events;  // with the frame number that raised each
    std::string beginEventId;                           // the begin event's id as it was raised
};

SceneRun runJamScene(bool calibrated, bool attachImages, uint64_t lastFrame, bool hostEditsBegin = true) {
    AnalyticRunner runner;
    adopt(runner, jamParams({rectLane("lane", kLaneRect)}, 3, 10, 10), attachImages);
    const std::vector<ScriptedTrack> scene = jamScene();
    SceneRun run;
    FrameBuilder builder(kFrameSize);
    if (calibrated) builder.calibration(an::test::pixelCalibration());
    for (uint64_t n = 0; n <= lastFrame; ++n) {
        builder.at(n, kClock).tracks(an::test::recordsAt(scene, n));
        for (EventPtr& event : runner.process(builder.build())) {
            if (hostEditsBegin && event->state == an::v1::kEventStateBegin) {
                // The host owns what it received and may change it.
                run.beginEventId = event->eventId;
                event->eventId = "changed by the host";
                event->zones.clear();
            }
            run.events.emplace_back(n, event);
        }
    }
    return run;
}

TEST(TrafficJamScene, OneBeginOnThePredictedFrameAndItsEndAfterTheGap) {
    // The cars have the 15 history entries of the jam test from frame 14; the
    // first test frame after that is 16 (0.64 s). The findings (every third
    // frame) span more than 10 s first on frame 268 (10.72 s). The last
    // finding is on frame 397 (15.88 s); the gap exceeds 10 s first on frame
    // 648 (250 frames are exactly 10 s), so the end comes on frame 649.
    const SceneRun run = runJamScene(true, true, 700);
    ASSERT_EQ(run.events.size(), 2u);
    const auto& [beginFrame, begin] = run.events[0];
    const auto& [endFrame, end] = run.events[1];

    EXPECT_EQ(beginFrame, 268u);
    EXPECT_EQ(begin->type, AnalyticEventType::TrafficJamEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin->frameNum, 268u);
    EXPECT_EQ(begin->timestampMs, kClock.ms(268));
    EXPECT_EQ(begin->analyticId, "analytic-under-test");
    EXPECT_EQ(begin->eventKind, 0);
    EXPECT_TRUE(begin->beginEventId.empty());
    EXPECT_TRUE(begin->hasFrame);

    EXPECT_EQ(endFrame, 649u);
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->type, AnalyticEventType::TrafficJamEvent);
    EXPECT_EQ(end->frameNum, 649u);
    // The end event names the begin event and its zone as they were raised,
    // whatever the host did to the begin event since.
    EXPECT_EQ(end->beginEventId, run.beginEventId);
    EXPECT_NE(end->eventId, run.beginEventId);
    EXPECT_FALSE(end->hasFrame);
    ASSERT_EQ(end->zones.size(), 1u);
    EXPECT_EQ(end->zones[0].zoneId, "lane");
    EXPECT_EQ(end->zones[0].values, (std::array<int32_t, 6>{}));
}

TEST(TrafficJamScene, BeginEventHasTheLaneAsItsZoneAndTheImageShowsItsVehiclesBySpeed) {
    const SceneRun run = runJamScene(true, true, 268, false);
    ASSERT_EQ(run.events.size(), 1u);
    const an::v1::AnalyticEvent& begin = *run.events[0].second;
    ASSERT_EQ(begin.zones.size(), 1u);
    EXPECT_EQ(begin.zones[0].zoneId, "lane");
    EXPECT_EQ(begin.zones[0].values, (std::array<int32_t, 6>{}));
    ASSERT_TRUE(begin.hasFrame);
    EXPECT_EQ(begin.frame.format, an::v1::ImageFormat::BGR);
    EXPECT_EQ(begin.frame.cols, kFrameSize.width);
    EXPECT_EQ(begin.frame.rows, kFrameSize.height);

    EXPECT_EQ(pixel(begin, 200, 600), cv::Vec3b(255, 239, 0)) << "the lane's outline";
    EXPECT_EQ(pixel(begin, 1000, 600), cv::Vec3b(255, 239, 0));
    EXPECT_EQ(pixel(begin, 350, 450), cv::Vec3b(0, 0, 255)) << "a standing car: red";
    EXPECT_EQ(pixel(begin, 650, 450), cv::Vec3b(0, 0, 255));
    // The down-driving car is at y = 20 + 4 * 68 = 292 on frame 268.
    EXPECT_EQ(pixel(begin, 850, 340), cv::Vec3b(252, 132, 3)) << "above the slow limit: blue";
    EXPECT_EQ(pixel(begin, 640, 300), cv::Vec3b(0, 0, 0)) << "nothing else is drawn";
    // The speed labels sit above the boxes, white on the box colour.
    EXPECT_GT(shareOfColour(begin, {351, 391, 40, 8}, cv::Vec3b(0, 0, 255)), 0.4);
    EXPECT_GT(shareOfColour(begin, {351, 391, 40, 8}, cv::Vec3b(255, 255, 255)), 0.1);
    EXPECT_GT(shareOfColour(begin, {851, 283, 40, 8}, cv::Vec3b(252, 132, 3)), 0.4);
    EXPECT_GT(shareOfColour(begin, {851, 283, 40, 8}, cv::Vec3b(255, 255, 255)), 0.1);

    const SceneRun plain = runJamScene(true, false, 268);
    ASSERT_EQ(plain.events.size(), 1u);
    EXPECT_FALSE(plain.events[0].second->hasFrame) << "no image unless asked for";
}

TEST(TrafficJamScene, WithoutCalibrationNothingIsRaised) {
    EXPECT_TRUE(runJamScene(false, true, 700).events.empty());
}

// ---- lanes ----

// With at least 0 slow vehicles every lane without a fast vehicle in it is
// found jammed on every third frame (frame numbers 1 modulo 3).
std::vector<EventPtr> runEmptyLanes(AnalyticRunner& runner, uint64_t first, uint64_t last, cv::Size size) {
    std::vector<EventPtr> events;
    FrameBuilder builder(size);
    builder.calibration(an::test::pixelCalibration());
    for (uint64_t n = first; n <= last; ++n) {
        for (EventPtr& event : runner.process(builder.at(n, kClock).build())) events.push_back(event);
    }
    return events;
}

TEST(TrafficJamLanes, LanesThatShareAnIdShareOneEpisode) {
    // Lanes "x" and "y" are jammed all along; the second "x" lane never is (a
    // fast car stands in it). Pooled, "x" is jammed like "y".
    const ScriptedTrack fast = ScriptedTrack(1, {700, 300, 60, 100}, {0, 0}).speedKmh(40.0).clock(kClock);
    AnalyticRunner runner;
    adopt(runner,
          jamParams({rectLane("x", {0, 0, 300, 720}), rectLane("y", {300, 0, 300, 720}),
                     rectLane("x", {600, 0, 300, 720})},
                    0, 10, 1),
          true);
    std::vector<EventPtr> events;
    FrameBuilder builder(kFrameSize);
    builder.calibration(an::test::pixelCalibration());
    for (uint64_t n = 0; n < 120; ++n) {
        for (EventPtr& event : runner.process(builder.at(n, kClock).tracks(an::test::recordsAt({fast}, n)).build())) {
            events.push_back(event);
        }
    }
    ASSERT_EQ(events.size(), 2u);
    for (const EventPtr& event : events) {
        EXPECT_EQ(event->state, an::v1::kEventStateBegin);
        EXPECT_EQ(event->frameNum, 28u);  // findings from frame 1 (0.04 s) spanning more than 1 s
    }
    EXPECT_EQ(events[0]->zones[0].zoneId, "x");
    EXPECT_EQ(events[1]->zones[0].zoneId, "y");
    // The image of "x" outlines both of its lanes and boxes the fast car.
    EXPECT_EQ(pixel(*events[0], 0, 500), cv::Vec3b(255, 239, 0));
    EXPECT_EQ(pixel(*events[0], 600, 500), cv::Vec3b(255, 239, 0));
    EXPECT_EQ(pixel(*events[0], 700, 350), cv::Vec3b(252, 132, 3));
    EXPECT_EQ(pixel(*events[1], 0, 500), cv::Vec3b(0, 0, 0)) << "not a lane of y";
}

TEST(TrafficJamLanes, NormalisedLaneFollowsTheFrameSize) {
    AnalyticRunner runner;
    RoadLane normalised("n", {}, {{0.25f, 0}, {0.75f, 0}, {0.75f, 1}, {0.25f, 1}}, true, {0, -1});
    adopt(runner, jamParams({normalised}, 0, 10, 1), true);
    EXPECT_TRUE(runEmptyLanes(runner, 0, 19, kFrameSize).empty());
    // The stream goes on at another size: the begin image (frame 28) outlines
    // the lane scaled to it.
    const std::vector<EventPtr> events = runEmptyLanes(runner, 20, 59, {640, 360});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->frame.cols, 640);
    EXPECT_EQ(pixel(*events[0], 160, 200), cv::Vec3b(255, 239, 0));
    EXPECT_EQ(pixel(*events[0], 480, 200), cv::Vec3b(255, 239, 0));
}

TEST(TrafficJamLanes, AFrameWithoutPixelsGivesTheEventWithoutImage) {
    AnalyticRunner runner;
    // The lane id is the host's: it reaches the log quoted, never as a format.
    adopt(runner, jamParams({rectLane("{} %s {:x}", {0, 0, 100, 100})}, 0, 10, 0), true);
    std::vector<EventPtr> events;
    // A duration of 0 with frames at one time: the second finding is already
    // more than 0 s after the first.
    for (uint64_t n = 0; n < 8; ++n) {
        auto frame =
            FrameBuilder::empty().number(n).timeMs(n < 4 ? 0 : 1000).calibration(an::test::pixelCalibration()).build();
        for (EventPtr& event : runner.process(frame)) events.push_back(event);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]->state, an::v1::kEventStateBegin);
    EXPECT_FALSE(events[0]->hasFrame);
    const auto warnings = an::test::linesWith(*runner.logSink(), spdlog::level::warn, "goes without an image");
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("lane \"{} %s {:x}\":"), std::string::npos) << warnings[0];
}

// ---- the factory ----

TEST(TrafficJamFactory, BuiltFromTheHostBlockWithItsDefaults) {
    an::v1::AnalyticParams host;
    host.analyticId = "jam";
    host.attachImages = true;
    an::v1::RoadLane lane;
    lane.id = "l";
    lane.points = {{0, 0}, {100, 0}, {100, 100}};
    host.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(std::vector<an::v1::RoadLane>{lane}, 3, 15);
    an::core::AnalyticSpecificParams specific(host);
    ASSERT_TRUE(specific.block<TrafficJamParams>());
    EXPECT_EQ(specific.block<TrafficJamParams>()->jamDurationSec, 10);
    EXPECT_EQ(TrafficJamParams().jamDurationSec, 10) << "the internal block starts from the host block's defaults";
    EXPECT_EQ(TrafficJamParams().minBoxShareInLane, 0.0f);

    AnalyticRunner runner;
    an::core::Analytic& analytic = runner.build(specific, an::test::pixelCalibration());
    ASSERT_NE(dynamic_cast<TrafficJamAnalytic*>(&analytic), nullptr);
    EXPECT_EQ(analytic.getId(), "jam");
    EXPECT_TRUE(analytic.attachImages());

    host.trafficJam->minSlowVehicles = -3;
    EXPECT_THROW(runner.build(an::core::AnalyticSpecificParams(host)), std::runtime_error);
}

}  // namespace
