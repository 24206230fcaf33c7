#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/accident_scene.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/road_accident/road_accident_analytic.h"
#include "support/analytics_kit.h"
#include "support/log_capture.h"

namespace {

using an::core::RoadAccidentAnalytic;
using an::core::RoadAccidentParams;
using an::core::TrackMetainfo;
using an::v1::AnalyticEvent;
namespace scene = an::test::accident;

using Events = std::vector<std::shared_ptr<AnalyticEvent>>;

// One analytic with a queue of its own; events are taken out after each frame.
class Harness {
public:
    Harness(const RoadAccidentParams& params, bool attachImages)
        : queue_(std::make_shared<an::core::EventQueue>(16, "events")),
          analytic_("accident-1", queue_, attachImages ? 1 : 0, params, nullptr) {
        analytic_.setEventPushTimeout(std::chrono::milliseconds(100));
    }

    Events process(std::shared_ptr<an::core::FrameCore> frame) {
        analytic_.process(frame);
        Events events;
        while (auto event = queue_->popWithTimeout(0)) events.push_back(std::move(*event));
        return events;
    }

    RoadAccidentAnalytic& analytic() { return analytic_; }

private:
    std::shared_ptr<an::core::EventQueue> queue_;
    RoadAccidentAnalytic analytic_;
};

std::vector<std::string> zoneIds(const AnalyticEvent& event) {
    std::vector<std::string> ids;
    for (const auto& zone : event.zones) ids.push_back(zone.zoneId);
    return ids;
}

cv::Mat eventImage(const AnalyticEvent& event) { return an::core::MatCore(event.frame).mat; }

// The scene: a car standing (speed 0) in a static obstacle and a lane, a
// bicycle on it, 20 px per metre, one frame a second. Danger zone (16) and
// vehicles overlap (5) make 21 from the first frame. The tracks' newest
// history entry is one frame older than the frame.
RoadAccidentParams sceneParams(std::shared_ptr<an::core::GroundCalibration> calibration) {
    RoadAccidentParams params = scene::params(std::move(calibration));
    params.lanes = {scene::wholeFrameLane()};
    params.staticObstacles = {scene::obstacle("island", {{50, 50}, {250, 50}, {250, 200}, {50, 200}})};
    params.witnessDurationSec = 0;
    return params;
}

const cv::Rect2f kCarBox(100, 100, 40, 20);

std::vector<TrackMetainfo> sceneTracks(uint64_t n, double carSpeed = 0.0) {
    return {scene::track(1, scene::kCar, kCarBox, carSpeed, n - 1, (n - 1) * 1000),
            scene::track(2, scene::kBicycle, kCarBox, 0.0, n - 1, (n - 1) * 1000)};
}

TEST(RoadAccidentAnalytic, BeginOnTheFirstFrameAndEndAfter120Seconds) {
    an::test::LogCapture capture;
    Harness harness(sceneParams(scene::calibration(20.0)), true);

    std::vector<std::pair<uint64_t, std::shared_ptr<AnalyticEvent>>> events;
    for (uint64_t n = 10; n <= 139; ++n) {
        for (auto& event : harness.process(scene::frame(n, n * 1000, sceneTracks(n)))) events.emplace_back(n, event);
    }
    // Begin on frame 10, end on frame 131 (121 s later), and, the car still
    // standing there, a new accident on the next frame.
    ASSERT_EQ(events.size(), 3u);
    const auto& [beginFrame, begin] = events[0];
    const auto& [endFrame, end] = events[1];
    EXPECT_EQ(beginFrame, 10u);
    EXPECT_EQ(endFrame, 131u);
    EXPECT_EQ(events[2].first, 132u);

    EXPECT_EQ(begin->type, an::v1::AnalyticEventType::RoadAccidentEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin->analyticId, "accident-1");
    EXPECT_EQ(begin->streamId, "s1");
    EXPECT_EQ(begin->extraId, "tag");
    EXPECT_EQ(begin->eventKind, 0);
    // Frame number and time of the track's newest history entry.
    EXPECT_EQ(begin->frameNum, 9u);
    EXPECT_EQ(begin->timestampMs, 9000u);
    EXPECT_EQ(begin->box, kCarBox);
    EXPECT_EQ(zoneIds(*begin), (std::vector<std::string>{"road", "island"}));
    EXPECT_TRUE(begin->hasFrame);
    EXPECT_EQ(begin->objectCategory, 8);
    EXPECT_EQ(begin->objectVehicleClass, 100);

    EXPECT_EQ(end->type, an::v1::AnalyticEventType::RoadAccidentEvent);
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, begin->eventId);
    EXPECT_NE(end->eventId, begin->eventId);
    EXPECT_EQ(end->frameNum, 130u);
    EXPECT_EQ(end->timestampMs, 130000u);
    EXPECT_EQ(end->box, cv::Rect2f());
    EXPECT_FALSE(end->hasFrame);
    EXPECT_EQ(zoneIds(*end), (std::vector<std::string>{"road", "island"}));
    EXPECT_EQ(capture.find(spdlog::level::info, {"Event " + end->eventId}).size(), 1u);

    EXPECT_EQ(events[2].second->state, an::v1::kEventStateBegin);
    EXPECT_NE(events[2].second->eventId, begin->eventId);
}

TEST(RoadAccidentAnalytic, ACarMissingFromTheFrameWhenItsEndIsDueEndsItWhenItIsBack) {
    // The car is missing from the track list on frame 131, the first frame
    // more than 120 s after its begin: the accident waits for it and ends on
    // frame 132; the car still standing there, a new one begins on 133.
    Harness harness(sceneParams(scene::calibration(20.0)), false);
    std::vector<std::pair<uint64_t, std::shared_ptr<AnalyticEvent>>> events;
    for (uint64_t n = 10; n <= 140; ++n) {
        std::vector<TrackMetainfo> tracks = sceneTracks(n);
        if (n == 131) tracks.erase(tracks.begin());
        for (auto& event : harness.process(scene::frame(n, n * 1000, tracks))) events.emplace_back(n, event);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, 10u);
    EXPECT_EQ(events[1].first, 132u);
    EXPECT_EQ(events[1].second->state, an::v1::kEventStateEnd);
    EXPECT_EQ(events[1].second->beginEventId, events[0].second->eventId);
    EXPECT_EQ(events[1].second->frameNum, 131u);
    EXPECT_EQ(zoneIds(*events[1].second), (std::vector<std::string>{"road", "island"}));
    EXPECT_EQ(events[2].first, 133u);
    EXPECT_EQ(events[2].second->state, an::v1::kEventStateBegin);
    Events all;
    for (const auto& [n, event] : events) all.push_back(event);
    const auto pairs = an::test::pairEvents(all);
    EXPECT_TRUE(pairs.consistent()) << pairs.describe();
    EXPECT_EQ(pairs.closed.size(), 1u);
}

TEST(RoadAccidentAnalytic, AnAccidentWhoseCarIsNoLongerFollowedEndsOnceDueAndUnseenFor30Seconds) {
    // The begin is raised on frame 10 (10 s). The car is last followed on
    // frame `lastFollowed`; after it, its track ends (reported finished once)
    // or the car stands outside the lanes and obstacles. Its end is due after
    // 130 s and waits until the car has not been followed for more than 30 s.
    struct Case {
        std::string name;
        uint64_t lastFollowed;
        bool trackEnds;  // else it stays in the track list outside the zones
        uint64_t endFrame;
    };
    const std::vector<Case> cases = {
        {"track ended long before the end is due", 60, true, 131},
        {"track ended shortly before the end is due", 120, true, 151},
        {"car left the lanes and obstacles", 60, false, 131},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        an::test::LogCapture capture;
        RoadAccidentParams params = sceneParams(scene::calibration(20.0));
        params.lanes = {scene::lane("road", {{0, 0}, {260, 0}, {260, 240}, {0, 240}})};
        Harness harness(params, false);
        Events events;
        for (uint64_t n = 10; n <= 200; ++n) {
            std::vector<TrackMetainfo> tracks = sceneTracks(n);
            if (n > c.lastFollowed) {
                if (c.trackEnds) {
                    tracks[0].finished = true;
                    if (n > c.lastFollowed + 1) tracks.erase(tracks.begin());
                } else {
                    tracks[0] = scene::track(1, scene::kCar, {270, 100, 40, 20}, 0.0, n - 1, (n - 1) * 1000);
                }
            }
            for (auto& event : harness.process(scene::frame(n, n * 1000, tracks))) {
                EXPECT_EQ(event->frameNum, event->state == an::v1::kEventStateEnd ? c.endFrame : 9u);
                events.push_back(event);
            }
        }
        ASSERT_EQ(events.size(), 2u);
        const AnalyticEvent& end = *events[1];
        EXPECT_EQ(end.state, an::v1::kEventStateEnd);
        EXPECT_EQ(end.beginEventId, events[0]->eventId);
        EXPECT_EQ(end.frameNum, c.endFrame);
        EXPECT_EQ(end.timestampMs, c.endFrame * 1000);
        EXPECT_EQ(end.box, kCarBox);
        EXPECT_EQ(zoneIds(end), (std::vector<std::string>{"road", "island"}));
        EXPECT_FALSE(end.hasFrame);
        EXPECT_EQ(capture.find(spdlog::level::info, {"Event " + end.eventId}).size(), 1u);
        EXPECT_TRUE(harness.analytic().detector().accidents().empty());
    }
}

TEST(RoadAccidentAnalytic, TheEndNamesTheZonesWhereTheCarWasLastFollowed) {
    // Begin on frame 10; from frame 50 the car stands at its second place,
    // and it may be gone from frame 100 on. Its end tells where it was at the
    // end, or, gone, where it was last followed.
    const cv::Rect2f moved(260, 210, 40, 20);  // in the road, off the island
    struct Case {
        std::string name;
        RoadAccidentParams params;
        cv::Rect2f first, then;  // the car's box before and from frame 50
        bool goneFrom100;
        cv::Size sizeFrom100;    // of the frames from 100 on
        uint64_t endFrameNum;
        cv::Rect2f endBox;
        std::vector<std::string> zones;
    };
    // Normalised zones, the island the lower right quarter of the frame; the
    // car stands in it, enough for an accident on its own.
    RoadAccidentParams normalised = scene::params(scene::calibration(20.0));
    normalised.lanes = {scene::normalisedLane("road", {{0, 0}, {1, 0}, {1, 1}, {0, 1}})};
    normalised.staticObstacles = {
        scene::normalisedObstacle("island", {{0.5f, 0.5f}, {1, 0.5f}, {1, 1}, {0.5f, 1}})};
    normalised.witnessDurationSec = 0;
    normalised.scoreThreshold = 16;
    const cv::Rect2f inIsland(200, 150, 40, 20);
    const cv::Size small(320, 240);
    const std::vector<Case> cases = {
        {"followed to the end", sceneParams(scene::calibration(20.0)), kCarBox, moved, false, small, 130, {},
         {"road"}},
        {"gone after it moved", sceneParams(scene::calibration(20.0)), kCarBox, moved, true, small, 131, moved,
         {"road"}},
        // The zones of the frame it was last followed on, not of the larger
        // frames after it.
        {"gone, then the frame size changed", normalised, inIsland, inIsland, true, {640, 480}, 131, inIsland,
         {"road", "island"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.params, false);
        Events events;
        for (uint64_t n = 10; n <= 140; ++n) {
            std::vector<TrackMetainfo> tracks = sceneTracks(n);
            tracks[0] = scene::track(1, scene::kCar, n < 50 ? c.first : c.then, 0.0, n - 1, (n - 1) * 1000);
            if (c.goneFrom100 && n >= 100) tracks.erase(tracks.begin());
            const cv::Size size = n >= 100 ? c.sizeFrom100 : small;
            for (auto& event : harness.process(scene::frame(n, n * 1000, tracks, size))) events.push_back(event);
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0]->state, an::v1::kEventStateBegin);
        const AnalyticEvent& end = *events[1];
        EXPECT_EQ(end.state, an::v1::kEventStateEnd);
        EXPECT_EQ(end.beginEventId, events[0]->eventId);
        EXPECT_EQ(end.frameNum, c.endFrameNum);
        EXPECT_EQ(end.box, c.endBox);
        EXPECT_EQ(zoneIds(end), c.zones);
    }
}

TEST(RoadAccidentAnalytic, BeginImageIsAnAnnotatedCopyOfTheFrame) {
    struct Case {
        std::string name;
        cv::Size size;
        RoadAccidentParams params;
        cv::Rect2f box;
        std::vector<std::vector<cv::Point2f>> obstacles;  // where they are drawn
        std::vector<std::vector<cv::Point2f>> zones;
    };
    RoadAccidentParams normalised = scene::params(scene::calibration(20.0));
    normalised.lanes = {scene::normalisedLane("road", {{0, 0}, {1, 0}, {1, 1}, {0, 1}})};
    normalised.staticObstacles = {
        scene::normalisedObstacle("island", {{0.1f, 0.1f}, {0.6f, 0.1f}, {0.6f, 0.8f}, {0.1f, 0.8f}}),
        scene::normalisedObstacle("far", {{0.9f, 0.9f}, {1, 0.9f}, {1, 1}})};
    normalised.witnessDurationSec = 0;
    const std::vector<Case> cases = {
        {"pixel zones",
         {320, 240},
         sceneParams(scene::calibration(20.0)),
         kCarBox,
         {{{50, 50}, {250, 50}, {250, 200}, {50, 200}}},
         {{{0, 0}, {320, 0}, {320, 240}, {0, 240}}, {{50, 50}, {250, 50}, {250, 200}, {50, 200}}}},
        // Normalised zones are drawn where they lie on this frame.
        {"normalised zones",
         {640, 480},
         normalised,
         {200.4f, 199.6f, 80, 40},
         {{{64, 48}, {384, 48}, {384, 384}, {64, 384}}, {{576, 432}, {640, 432}, {640, 480}}},
         {{{0, 0}, {640, 0}, {640, 480}, {0, 480}}, {{64, 48}, {384, 48}, {384, 384}, {64, 384}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(c.params, true);
        const std::vector<TrackMetainfo> tracks = {scene::track(1, scene::kCar, c.box, 0.0, 5, 5000),
                                                   scene::track(2, scene::kBicycle, c.box, 0.0, 5, 5000)};
        auto frame = scene::frame(5, 5000, tracks, c.size);
        const cv::Mat original = frame->getBgrMat().clone();
        const Events events = harness.process(frame);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(events[0]->hasFrame);
        EXPECT_EQ(events[0]->frame.format, an::v1::ImageFormat::BGR);

        cv::Mat expected = original.clone();
        for (const auto& polygon : c.obstacles) an::core::drawClosedPolygon(expected, polygon, {255, 0, 162}, 1);
        for (const auto& polygon : c.zones) an::core::drawClosedPolygon(expected, polygon, {255, 239, 0}, 1);
        const cv::Rect rounded(cvRound(c.box.x), cvRound(c.box.y), cvRound(c.box.width), cvRound(c.box.height));
        an::core::drawRect(expected, rounded, {196, 0, 193});
        an::core::drawLabel(expected, "(21.000000)", {196, 0, 193}, rounded.tl(), 0.5, {255, 255, 255});
        const cv::Mat image = eventImage(*events[0]);
        ASSERT_EQ(image.size(), c.size);
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
        // The frame itself, canvas included, stays as it was.
        EXPECT_EQ(cv::norm(frame->getCanvas(), original, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(frame->getBgrMat(), original, cv::NORM_INF), 0.0);
        // The snapshot's copy is released once the event is out.
        EXPECT_TRUE(harness.analytic().detector().accidents().at(1).begin->image.empty());
    }
}

TEST(RoadAccidentAnalytic, WithoutImagesTheBeginHasNone) {
    Harness harness(sceneParams(scene::calibration(20.0)), false);
    const Events events = harness.process(scene::frame(10, 10000, sceneTracks(10)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->hasFrame);
    EXPECT_TRUE(events[0]->frame.empty());
}

TEST(RoadAccidentAnalytic, ZonesOfTheAnchor) {
    // Every watched car is an accident at once (threshold 0).
    struct Case {
        std::string name;
        std::vector<an::core::RoadLane> lanes;
        std::vector<an::core::StaticObstacle> obstacles;
        std::vector<std::string> zones;  // of the begin event; none: no event
    };
    // The car's box (100, 100, 40, 20) has its anchor at (120, 120).
    const std::vector<Case> cases = {
        {"anchor on a lane's border",
         {scene::lane("upper", {{0, 0}, {320, 0}, {320, 120}, {0, 120}})},
         {},
         {"upper"}},
        {"lanes first, then obstacles, each that contains the anchor",
         {scene::lane("left", {{0, 0}, {200, 0}, {200, 240}, {0, 240}}),
          scene::lane("right", {{200, 0}, {320, 0}, {320, 240}, {200, 240}}),
          scene::lane("all", {{0, 0}, {320, 0}, {320, 240}, {0, 240}})},
         {scene::obstacle("o1", {{110, 110}, {130, 110}, {130, 130}, {110, 130}}),
          scene::obstacle("o2", {{0, 0}, {10, 0}, {10, 10}})},
         {"left", "all", "o1"}},
        {"box in a lane, anchor in no zone",
         {scene::lane("upper", {{0, 0}, {320, 0}, {320, 119}, {0, 119}})},
         {},
         {}},
        {"no lanes and no obstacles", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoadAccidentParams params = scene::params(scene::calibration(20.0));
        params.lanes = c.lanes;
        params.staticObstacles = c.obstacles;
        params.scoreThreshold = 0;
        Harness harness(params, false);
        Events events;
        for (uint64_t n = 1; n <= 3; ++n) {
            for (auto& e : harness.process(scene::frame(n, n * 1000, {scene::track(1, scene::kCar, kCarBox, 30)}))) {
                events.push_back(e);
            }
        }
        if (c.zones.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(zoneIds(*events[0]), c.zones);
        }
    }
}

TEST(RoadAccidentAnalytic, TwoAccidentsOnOneFrame) {
    RoadAccidentParams params = sceneParams(scene::calibration(20.0));
    params.scoreThreshold = 0;
    Harness harness(params, true);
    const Events events = harness.process(scene::frame(
        1, 1000, {scene::track(1, scene::kCar, {20, 20, 40, 20}, 50), scene::track(2, scene::kCar, kCarBox, 50)}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0]->box, events[1]->box);
    // Each image shows its own accident only.
    for (const auto& event : events) {
        const cv::Mat image = eventImage(*event);
        const cv::Rect other = event->box == kCarBox ? cv::Rect(20, 20, 40, 20) : cv::Rect(100, 100, 40, 20);
        EXPECT_NE(image.at<cv::Vec3b>(other.br() - cv::Point(1, 1)), cv::Vec3b(196, 0, 193));
        const cv::Rect own(cvRound(event->box.x), cvRound(event->box.y), 40, 20);
        EXPECT_EQ(image.at<cv::Vec3b>(own.br() - cv::Point(1, 1)), cv::Vec3b(196, 0, 193));
    }
}

TEST(RoadAccidentAnalytic, RecordsThatCanNoLongerRaiseAnEventAreErased) {
    // Track 1: its box lies in the lane but its anchor does not, so its begin
    // is never raised; track 2 raises its begin and then leaves: its record
    // goes with its end event.
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::lane("upper", {{0, 0}, {320, 0}, {320, 119}, {0, 119}})};
    params.scoreThreshold = 0;
    Harness harness(params, false);
    const TrackMetainfo unplaced = scene::track(1, scene::kCar, kCarBox, 30);
    const TrackMetainfo placed = scene::track(2, scene::kCar, {20, 20, 40, 20}, 30);
    Events events = harness.process(scene::frame(1, 1000, {unplaced, placed}));
    ASSERT_EQ(events.size(), 1u);
    const auto& accidents = harness.analytic().detector().accidents();
    EXPECT_EQ(accidents.size(), 2u);

    for (uint64_t n = 2; n <= 121; ++n) {
        EXPECT_TRUE(harness.process(scene::frame(n, n * 1000, {unplaced})).empty()) << n;
    }
    EXPECT_EQ(accidents.size(), 2u);
    // 121 s after the begins: the end of track 1 is due, track 2 is gone.
    events = harness.process(scene::frame(122, 122000, {unplaced}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->state, an::v1::kEventStateEnd);
    EXPECT_EQ(events[0]->box, cv::Rect2f(20, 20, 40, 20));
    EXPECT_TRUE(accidents.empty());
    // Track 1 starts a new accident, which again cannot be placed.
    EXPECT_TRUE(harness.process(scene::frame(123, 123000, {unplaced})).empty());
    EXPECT_EQ(accidents.size(), 1u);
}

TEST(RoadAccidentAnalytic, MissingCalibrationAndRepeatedTimestamps) {
    // The car's speed jumps between 0 and 10 km/h while every second frame
    // repeats the timestamp of the one before. Danger zone and overlap make
    // 21; a speed spike (7) would reach the threshold of 22.
    struct Case {
        std::string name;
        std::shared_ptr<an::core::GroundCalibration> calibration;
    };
    for (const auto& c : std::vector<Case>{{"no calibration", nullptr}, {"1 px per metre", scene::calibration(1.0)}}) {
        SCOPED_TRACE(c.name);
        RoadAccidentParams params = sceneParams(c.calibration);
        params.scoreThreshold = 22;
        Harness harness(params, true);
        for (uint64_t n = 10; n <= 60; ++n) {
            const uint64_t ms = (n / 2) * 1000;
            const Events events = harness.process(scene::frame(n, ms, sceneTracks(n, n % 2 == 0 ? 0.0 : 10.0)));
            EXPECT_TRUE(events.empty()) << n;
        }
        const auto* car = harness.analytic().detector().findCandidate(1);
        ASSERT_NE(car, nullptr);
        EXPECT_EQ(car->score(), 21);
    }
}

}  // namespace
