// The overspeed analytic: runs of five speeds per track and their mean
// against the limit, the lane test on the box centre, one event per track,
// the event's fields and image, and the state it keeps per track.

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/overspeed/overspeed_analytic.h"
#include "src/core/pipeline/analytic_factory.h"
#include "support/analytics_kit.h"
#include "support/log_capture.h"

namespace {

using an::core::ObjectClass;
using an::core::OverspeedAnalytic;
using an::core::OverspeedParams;
using an::core::RoadLane;
using an::core::TrackMetainfo;
using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;
using namespace an::test;

const cv::Size kFrameSize(640, 480);
const FrameClock kClock = FrameClock::epochBased(25);

// Builds a lane from pixel points only: the normalised points are left empty, the normalised flag
// is false and the last argument is passed through as given.
RoadLane pixelLane(std::string id, std::vector<cv::Point2f> points) {
    return RoadLane(std::move(id), std::move(points), {}, false, {-1.0f, 0.0f});
}

// The left half of the frame.
RoadLane leftLane() { return pixelLane("lane-left", {{0, 0}, {320, 0}, {320, 480}, {0, 480}}); }

// The default lane list holds only the left half, so a test that passes no lanes only raises for
// boxes centred at x below 320. An interval of 0 is the default, and the minimum-interval test
// shows no interval holds a first event back.
OverspeedParams block(int32_t limit, std::vector<RoadLane> lanes = {leftLane()}, int32_t minIntervalSec = 0) {
    OverspeedParams params;
    params.lanes = std::move(lanes);
    params.speedLimitKmh = limit;
    params.minIntervalSec = minIntervalSec;
    return params;
}

// Builds the analytic with the runner's own id, event queue and logger, so its events come back
// from runner.process. It returns a reference so tests can read trackedCount afterwards. When
// images is false, the events carry no frame.
OverspeedAnalytic& adoptOverspeed(AnalyticRunner& runner, const OverspeedParams& params, bool images = false) {
    return runner.adopt(std::make_shared<OverspeedAnalytic>(runner.analyticId(), runner.eventQueue(), images, params,
                                                            runner.logger()));
}

// A parked car whose centre (130, 220) lies in the left lane.
ScriptedTrack carInLane(uint64_t id = 1) { return ScriptedTrack(id, cv::Rect2f(100, 200, 60, 40), {0, 0}).clock(kClock); }

// A grey frame of the size; frames of one size share one picture (making
// the picture is the slow part of building a frame).
FrameBuilder greyFrame(cv::Size size) {
    // Static, so the cache outlives each test. Builders are keyed by width and height, so 640x480,
    // 1280x720 and 64x48 are each built once. Because the picture is shared, anything drawn on a
    // frame's own pixels would show in every later frame of that size, which the image test checks
    // against.
    static std::map<std::pair<int, int>, FrameBuilder> builders;
    const std::pair<int, int> key(size.width, size.height);
    auto found = builders.find(key);
    // Emplaces only on a miss; a hit reuses the stored builder.
    if (found == builders.end()) found = builders.emplace(key, FrameBuilder(size, cv::Scalar(60, 60, 60))).first;
    return found->second;
}

// A frame carrying the script's records, each with the given speed
// (nullopt: the speed its script gives).
FramePtr frameWith(uint64_t n, const std::vector<ScriptedTrack>& tracks, std::optional<double> speed,
                   cv::Size size = kFrameSize) {
    // With a speed given, every record gets it, including -1, which the cases below use for a
    // frame without a measured speed.
    std::vector<TrackMetainfo> records = recordsAt(tracks, n);
    if (speed) {
        for (TrackMetainfo& record : records) record.speed = *speed;
    }
    return greyFrame(size).at(n, kClock).tracks(std::move(records)).build();
}

// One frame of a speed script: the frame number and the car's speed there.
struct Step {
    uint64_t frame;
    double speed;
};

// What a test saw of one event: its frame number and its integer speed. Comparing these, not whole
// events, keeps the expected lists short.
struct Raised {
    uint64_t frame;
    int32_t speed;
    bool operator==(const Raised& o) const { return frame == o.frame && speed == o.speed; }
};

// Lets gtest print Raised values when EXPECT_EQ on two vectors fails.
std::ostream& operator<<(std::ostream& os, const Raised& r) { return os << "{frame " << r.frame << ", " << r.speed << "}"; }

struct SpeedCase {
    const char* name;
    int32_t limit;
    std::vector<Step> steps;
    std::vector<Raised> expected;
};

// Both ends are inclusive: steady(0, 4, x) gives five steps, one full run.
std::vector<Step> steady(uint64_t first, uint64_t last, double speed) {
    std::vector<Step> steps;
    for (uint64_t n = first; n <= last; ++n) steps.push_back({n, speed});
    return steps;
}

// Takes a by value and appends b, so chained sums build one script in order.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------------------
// Runs, means and the limit

TEST(Overspeed, RunsOfFiveSpeedsAgainstTheLimit) {
    // Worked traces. In the window case, frame 7 holds 60, 60, 100, 100, 100, which sums to 420
    // and gives a mean of 84; frame 6 gives only 76. In the truncation case, frames 4 to 8 hold
    // 81, 81, 81, 81, 80, with a mean of 80.8; the mean is also compared as an integer, so 80 is
    // not over, and only frame 9 (all 81) raises. In the gap cases, 8 - 3 = 5 keeps the run, while
    // 9 - 3 = 6 restarts it at frame 9. In the limit-0 case, frame 5 has a mean of 5 / 5 = 1.
    const std::vector<SpeedCase> cases = {
        {"fifth fast frame raises once with the mean",
         80,
         {{0, 81}, {1, 82}, {2, 83}, {3, 84}, {4, 85}, {5, 90}, {6, 120}},
         {{4, 83}}},
        {"a mean equal to the limit is not over it", 80, steady(0, 9, 80.0), {}},
        {"speeds are truncated, not rounded: 80.99 counts as 80",
         80,
         steady(0, 3, 81.0) + steady(4, 4, 80.99) + steady(5, 9, 81.0),
         {{9, 81}}},
        {"the window holds the newest five", 80, steady(0, 4, 60.0) + steady(5, 9, 100.0), {{7, 84}}},
        {"a gap of exactly five frame numbers keeps the run",
         80,
         {{0, 90}, {1, 90}, {2, 90}, {3, 90}, {8, 90}},
         {{8, 90}}},
        {"a gap of six restarts the run, which needs four more updates",
         80,
         steady(0, 3, 90.0) + steady(9, 13, 90.0),
         {{13, 90}}},
        {"unmeasured speeds neither count nor advance the frame number",
         80,
         steady(0, 3, 90.0) + steady(4, 8, -1.0) + steady(9, 13, 90.0),
         {{13, 90}}},
        {"an unmeasured frame inside a run is skipped",
         80,
         {{0, 90}, {1, 90}, {2, 90}, {3, -1}, {4, 90}, {5, 90}},
         {{5, 90}}},
        {"a limit of -1 never raises", -1, steady(0, 9, 200.0), {}},
        {"a limit of 0 raises for any mean above 0", 0, steady(0, 4, 0.0) + steady(5, 9, 5.0), {{5, 1}}},
    };
    // A fresh runner per case, so no track state leaks from one case into the next.
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        adoptOverspeed(runner, block(c.limit));
        const std::vector<ScriptedTrack> cars = {carInLane()};
        std::vector<Raised> raised;
        for (const Step& step : c.steps) {
            // process returns only the events raised for this frame, so each event is paired with
            // the step that caused it.
            for (const EventPtr& event : runner.process(frameWith(step.frame, cars, step.speed))) {
                raised.push_back({event->frameNum, event->measuredSpeed});
            }
        }
        EXPECT_EQ(raised, c.expected);
    }
}

// Five-frame runs at 100 km/h fill long before the lane is reached, yet nothing is raised outside
// it. The one event comes on the first frame whose centre is inside, and no later frame raises
// again.
TEST(Overspeed, AFastCarRaisesOnlyOnceItsBoxCentreIsInALane) {
    AnalyticRunner runner;
    adoptOverspeed(runner, block(80));
    // Centre at x = 435 on frame 0, 10 px further left on each frame: past
    // the lane's edge at x = 320 on frame 12 (315).
    const std::vector<ScriptedTrack> cars = {ScriptedTrack(3, cv::Rect2f(405, 200, 60, 40), {-10, 0}).clock(kClock)};
    std::vector<uint64_t> frames;
    for (uint64_t n = 0; n < 30; ++n) {
        for (const EventPtr& event : runner.process(frameWith(n, cars, 100.0))) frames.push_back(event->frameNum);
    }
    EXPECT_EQ(frames, (std::vector<uint64_t>{12}));
}

// Centres (60, 65), (220, 315) and (120, 115) all lie in the left lane. Events follow the order of
// the track list, not the ids: 7, then 4, then 5.
TEST(Overspeed, EachTrackRaisesItsOwnEventInListOrder) {
    AnalyticRunner runner;
    adoptOverspeed(runner, block(50));
    const std::vector<ScriptedTrack> tracks = {
        ScriptedTrack(7, cv::Rect2f(40, 50, 40, 30), {0, 0}).clock(kClock).speedKmh(70),
        ScriptedTrack(4, cv::Rect2f(200, 300, 40, 30), {0, 0}).clock(kClock).speedKmh(90).ofClass(
            ObjectClass::Motorcycle),
        ScriptedTrack(5, cv::Rect2f(100, 100, 40, 30), {0, 0}).clock(kClock).speedKmh(60).ofClass(
            ObjectClass::Bicycle),
        ScriptedTrack(6, cv::Rect2f(150, 150, 40, 30), {0, 0}).clock(kClock).speedKmh(40),   // below the limit
        ScriptedTrack(8, cv::Rect2f(200, 200, 20, 50), {0, 0}).clock(kClock).speedKmh(90).ofClass(
            ObjectClass::Person),  // not a vehicle
    };
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n < 10; ++n) {
        const auto raised = runner.process(frameWith(n, tracks, std::nullopt));
        // Each track's run fills on its fifth frame, frame 4, so every other frame must raise
        // nothing.
        if (n != 4) {
            EXPECT_TRUE(raised.empty()) << "frame " << n;
        }
        events.insert(events.end(), raised.begin(), raised.end());
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->measuredSpeed, 70);
    EXPECT_EQ(events[0]->box, cv::Rect2f(40, 50, 40, 30));
    EXPECT_EQ(events[1]->measuredSpeed, 90);
    EXPECT_EQ(events[2]->measuredSpeed, 60);
    EXPECT_NE(events[0]->eventId, events[1]->eventId);
}

// ---------------------------------------------------------------------------
// The event

TEST(Overspeed, EventCarriesTheFrameTheBoxTheLanesAndTheMean) {
    // The box moves 1 px per frame, so on frame 14 its centre is (144.4, 220.6). That point is
    // inside lane-left and upper but not far, and the zones keep the order of the lane list.
    AnalyticRunner runner;
    // Two lanes overlap at the car's centre; a third one does not hold it.
    const std::vector<RoadLane> lanes = {leftLane(), pixelLane("far", {{400, 0}, {640, 0}, {640, 480}, {400, 480}}),
                                         pixelLane("upper", {{0, 0}, {640, 0}, {640, 240}, {0, 240}})};
    adoptOverspeed(runner, block(80, lanes));
    const std::vector<ScriptedTrack> cars = {ScriptedTrack(9, cv::Rect2f(100.4f, 200.6f, 60, 40), {1, 0}).clock(kClock)};
    std::vector<EventPtr> events;
    // Frames 10 to 14 are the five speeds, so the run completes on frame 14.
    for (uint64_t n = 10; n < 15; ++n) {
        const auto raised = runner.process(frameWith(n, cars, 95.5));
        events.insert(events.end(), raised.begin(), raised.end());
    }
    ASSERT_EQ(events.size(), 1u);
    const AnalyticEvent& event = *events[0];
    EXPECT_EQ(event.type, AnalyticEventType::OverspeedEvent);
    EXPECT_EQ(event.state, an::v1::kEventStateBegin);
    EXPECT_EQ(event.eventKind, 0);
    EXPECT_EQ(event.eventId.size(), 36u);
    EXPECT_TRUE(event.beginEventId.empty());
    EXPECT_EQ(event.streamId, "s1");
    EXPECT_EQ(event.analyticId, runner.analyticId());
    EXPECT_EQ(event.extraId, "tag");
    EXPECT_EQ(event.frameNum, 14u);
    EXPECT_EQ(event.timestampMs, kClock.ms(14));
    // 95.5 truncated to 95.
    EXPECT_EQ(event.measuredSpeed, 95);
    EXPECT_NEAR(event.box.x, 114.4f, 1e-3) << "the newest history box";
    EXPECT_EQ(event.box.y, 200.6f);
    EXPECT_EQ(event.box.size(), cv::Size2f(60, 40));
    ASSERT_EQ(event.zones.size(), 2u);
    EXPECT_EQ(event.zones[0].zoneId, "lane-left");
    EXPECT_EQ(event.zones[1].zoneId, "upper");
    for (const auto& zone : event.zones) EXPECT_EQ(zone.values, (std::array<int32_t, 6>{}));
    EXPECT_EQ(event.objectCategory, 8);
    EXPECT_EQ(event.objectVehicleClass, 100);
    EXPECT_EQ(event.objectCode, 8);
    EXPECT_EQ(event.objectId, 0u);
    EXPECT_FALSE(event.hasFrame) << "no image unless asked for";
    // The test expects the runner's collected events to pass pairEvents' completeness check even
    // though this event is a begin with no beginEventId.
    EXPECT_TRUE(pairEvents(runner.events()).complete());
}

TEST(Overspeed, ImageShowsTheBoxAndTheLabelOnACopyOfTheFrame) {
    AnalyticRunner runner;
    // Images requested: the event must carry a BGR copy of the frame.
    adoptOverspeed(runner, block(80), true);
    const std::vector<ScriptedTrack> cars = {ScriptedTrack(2, cv::Rect2f(100.4f, 200.6f, 60, 40), {0, 0}).clock(kClock)};
    std::vector<EventPtr> events;
    FramePtr last;
    for (uint64_t n = 0; n < 5; ++n) {
        last = frameWith(n, cars, 95.0);
        const auto raised = runner.process(last);
        events.insert(events.end(), raised.begin(), raised.end());
    }
    ASSERT_EQ(events.size(), 1u);
    const AnalyticEvent& event = *events[0];
    ASSERT_TRUE(event.hasFrame);
    EXPECT_EQ(event.frame.format, an::v1::ImageFormat::BGR);
    ASSERT_EQ(cv::Size(event.frame.cols, event.frame.rows), kFrameSize);
    // Wraps the event's pixel buffer without copying, using its own row stride.
    const cv::Mat image(event.frame.rows, event.frame.cols, CV_8UC3, event.frame.planes[0],
                        static_cast<size_t>(event.frame.strides[0]));
    // The box rounded to (100, 201, 60, 40): its bottom edge in the box colour.
    EXPECT_EQ(image.at<cv::Vec3b>(240, 130), cv::Vec3b(21, 212, 87));
    // The label "95km/h | max 80" stands on its background just above the
    // box's top-left corner, in white, and is wider than the box.
    int background = 0;
    int white = 0;
    int right = 0;
    // Scans the rows between 170 and the box top at 201, from x = 90 to the right edge, counting
    // the label's background pixels and near-white text pixels and tracking the rightmost of
    // either.
    for (int y = 170; y < 201; ++y) {
        for (int x = 90; x < 640; ++x) {
            const cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
            // Anti-aliased text: whitish where the strokes are.
            const bool whitish = pixel[0] > 200 && pixel[1] > 200 && pixel[2] > 200;
            const bool label = pixel == cv::Vec3b(252, 132, 3) || whitish;
            background += pixel == cv::Vec3b(252, 132, 3);
            white += whitish;
            if (label) right = std::max(right, x);
        }
    }
    EXPECT_GT(background, 1000);
    EXPECT_GT(white, 50);
    // A label 262 px wide starting near x = 100 ends near 362, inside these bounds.
    EXPECT_GT(right, 200);
    EXPECT_LT(right, 500);
    EXPECT_NE(image.at<cv::Vec3b>(200, 100), cv::Vec3b(60, 60, 60)) << "the label starts at the box corner";
    EXPECT_EQ(image.at<cv::Vec3b>(400, 600), cv::Vec3b(60, 60, 60));
    // The frame's own picture is shared by every grey frame of this size, so it must still be
    // plain grey where the box was drawn on the copy.
    EXPECT_EQ(last->getBgrMat().at<cv::Vec3b>(241, 130), cv::Vec3b(60, 60, 60)) << "the frame itself is untouched";
}

TEST(Overspeed, TheImagesLabelStaysWholeWhenTheBoxTouchesAnEdge) {
    // The label "95km/h | max 80" (262 pixels wide) goes above the box's
    // top-left corner: for a box at the top edge, or one near the right edge,
    // it is moved inside, and its background with the text on it is whole.
    // (The drawing kit's tests check the glyphs that reach above it.)
    const auto labelOf = [](const cv::Rect2f& box) {
        // A lane over the whole frame, so any box centre is in a lane and only the box position
        // varies.
        AnalyticRunner runner;
        adoptOverspeed(runner, block(80, {pixelLane("all", {{0, 0}, {640, 0}, {640, 480}, {0, 480}})}), true);
        const std::vector<ScriptedTrack> cars = {ScriptedTrack(2, box, {0, 0}).clock(kClock)};
        std::vector<EventPtr> events;
        for (uint64_t n = 0; n < 5; ++n) {
            const auto raised = runner.process(frameWith(n, cars, 95.0));
            events.insert(events.end(), raised.begin(), raised.end());
        }
        // An empty Mat makes the size assertion below fail instead of crashing.
        if (events.size() != 1u || !events[0]->hasFrame) return cv::Mat();
        const an::v1::FrameApi& frame = events[0]->frame;
        const cv::Mat image(frame.rows, frame.cols, CV_8UC3, frame.planes[0], static_cast<size_t>(frame.strides[0]));
        cv::Mat background;
        // Marks the pixels exactly in the background colour; their bounding rectangle is the
        // label's background.
        cv::inRange(image, cv::Scalar(252, 132, 3), cv::Scalar(252, 132, 3), background);
        // Cloned so the returned pixels do not depend on the event buffer held by the lambda's
        // locals, which go away when it returns.
        return cv::Mat(image(cv::boundingRect(background))).clone();
    };
    const cv::Mat whole = labelOf({100, 200, 60, 40});
    ASSERT_GT(whole.cols, 250);
    ASSERT_GT(whole.rows, 25);
    // Each box would put the label out of the frame if it were drawn above the corner unchanged:
    // above row 0, or past x = 640 from x = 560 or 580.
    const std::vector<std::pair<const char*, cv::Rect2f>> boxes = {
        {"at the top edge", {100, 0, 60, 40}},
        {"near the right edge", {560, 200, 60, 40}},
        {"in the top-right corner", {580, 0, 60, 40}},
    };
    for (const auto& [name, box] : boxes) {
        SCOPED_TRACE(name);
        const cv::Mat label = labelOf(box);
        ASSERT_EQ(label.size(), whole.size());
        // A zero infinity norm means every pixel matches the label drawn with room to spare.
        EXPECT_EQ(cv::norm(label, whole, cv::NORM_INF), 0.0);
    }
}

TEST(Overspeed, AnEventWhoseImageCannotBeMadeGoesOutWithoutIt) {
    AnalyticRunner runner;
    adoptOverspeed(runner, block(80), true);
    const std::vector<ScriptedTrack> cars = {carInLane()};
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n < 5; ++n) {
        // Built with FrameBuilder::device rather than greyFrame. The speed is set on the records
        // by hand because this path skips frameWith.
        auto frame = FrameBuilder::device(kFrameSize).at(n, kClock).tracks(recordsAt(cars, n)).build();
        for (TrackMetainfo& record : frame->metainfo_.vehicleTracks_) record.speed = 99;
        const auto raised = runner.process(frame);
        events.insert(events.end(), raised.begin(), raised.end());
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0]->hasFrame);
    EXPECT_EQ(events[0]->measuredSpeed, 99);
    // Exactly one warning, so the lack of an image is logged once and not per frame.
    EXPECT_EQ(linesWith(*runner.logSink(), spdlog::level::warn, "goes without an image").size(), 1u);
}

// ---------------------------------------------------------------------------
// Parameters and lanes

TEST(Overspeed, TheMinimumIntervalHoldsNoEventBack) {
    // The interval spaces a track's events from its previous one; a track
    // raises once in its life, so no interval holds its event back, not even
    // one longer than the time since the clock's origin.
    for (const int32_t interval : {0, 10, 3600, std::numeric_limits<int32_t>::max(), -5}) {
        // Includes INT32_MAX and a negative value; each must still yield exactly one event from
        // one five-frame run.
        SCOPED_TRACE(interval);
        AnalyticRunner runner;
        adoptOverspeed(runner, block(80, {leftLane()}, interval));
        const std::vector<ScriptedTrack> cars = {carInLane()};
        std::size_t raised = 0;
        for (uint64_t n = 0; n < 5; ++n) raised += runner.process(frameWith(n, cars, 90.0)).size();
        EXPECT_EQ(raised, 1u);
    }
}

TEST(Overspeed, NormalisedLanesFollowTheFrameSize) {
    // The left half of any frame; the car's centre (400, 220) lies in it only
    // on frames wider than 800 pixels.
    RoadLane lane("half", {}, {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}}, true, {});
    // The pixel points get the same count as the normalised points and stay at their default
    // values. The event on the wider frame shows the lane follows the frame size.
    lane.points.resize(lane.normalizedPoints.size());
    AnalyticRunner runner;
    adoptOverspeed(runner, block(80, {lane}));
    const std::vector<ScriptedTrack> cars = {ScriptedTrack(1, cv::Rect2f(370, 200, 60, 40), {0, 0}).clock(kClock)};
    // On 640 px frames half the width is 320, so the centre at x = 400 is outside. Speeds still
    // build up over these eight frames.
    for (uint64_t n = 0; n < 8; ++n) EXPECT_TRUE(runner.process(frameWith(n, cars, 90.0)).empty()) << n;
    // On 1280 px the half is 640, so the run, already full, raises on the first frame that places
    // the centre in the lane.
    const auto raised = runner.process(frameWith(8, cars, 90.0, cv::Size(1280, 720)));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0]->zones.at(0).zoneId, "half");
}

TEST(Overspeed, DegenerateLanesAndTracksRaiseNothingAndBreakNothing) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    AnalyticRunner runner;
    // An empty lane, a two-point line and a polygon with a NaN vertex. With a limit of 10 and
    // speed 90, the car would raise if any of them counted as holding its centre.
    adoptOverspeed(runner, block(10, {pixelLane("empty", {}), pixelLane("line", {{0, 0}, {640, 480}}),
                                      pixelLane("nan", {{kNan, 0}, {640, 0}, {640, 480}})}));
    const std::vector<ScriptedTrack> cars = {carInLane()};
    for (uint64_t n = 0; n < 10; ++n) {
        FramePtr frame = frameWith(n, cars, 90.0);
        // A car record with no history boxes, at a speed above the limit.
        TrackMetainfo bare(50, an::core::toInt(ObjectClass::Car));  // a vehicle record without history
        bare.speed = 90.0;
        frame->metainfo_.vehicleTracks_.push_back(bare);
        TrackMetainfo nan(51, an::core::toInt(ObjectClass::Car));
        nan.speed = std::numeric_limits<double>::quiet_NaN();
        frame->metainfo_.vehicleTracks_.push_back(nan);
        EXPECT_TRUE(runner.process(frame).empty());
    }
    FramePtr none;
    // A null frame goes straight to the analytic, bypassing the runner, and must return without
    // crashing.
    runner.analytic().process(none);
}

// ---------------------------------------------------------------------------
// Per-track state

TEST(Overspeed, StateLastsWhileTheTrackLivesAndGoesWhenItFinishes) {
    AnalyticRunner runner;
    OverspeedAnalytic& analytic = adoptOverspeed(runner, block(80));
    // Car 1 raises on frame 4, is lost on frames 6-9 and comes back (the
    // script sees it again as car 1 again from frame 10, a new script with
    // the same id): it raises nothing more. Car 2 finishes on frame 8.
    const ScriptedTrack first = carInLane(1).lostFrom(6);
    const ScriptedTrack back = carInLane(1).from(10);
    const ScriptedTrack other = carInLane(2).finishedAt(8);
    std::size_t raised = 0;
    for (uint64_t n = 0; n < 20; ++n) {
        std::vector<ScriptedTrack> tracks = {other};
        // Switching to back on frame 10 gives car 1 a fresh script under the same id, yet its kept
        // state stops a second event.
        tracks.push_back(n < 10 ? first : back);
        raised += runner.process(frameWith(n, tracks, 100.0)).size();
        if (n == 7) {
            EXPECT_EQ(analytic.trackedCount(), 2u) << "a lost track keeps its state";
        }
    }
    // Cars 1 and 2 each raise once, on frame 4.
    EXPECT_EQ(raised, 2u) << "one event per track in its life";
    EXPECT_EQ(analytic.trackedCount(), 1u) << "the finished track's state is gone";
}

TEST(Overspeed, ManyShortTracksLeaveNoStateBehind) {
    AnalyticRunner runner;
    OverspeedAnalytic& analytic = adoptOverspeed(runner, block(80));
    std::vector<ScriptedTrack> tracks;
    for (uint64_t id = 1; id <= 500; ++id) {
        // Track id lives from 3 * id until it finishes at 3 * id + 6, so lifetimes overlap. The
        // last finishes on frame 1506, inside the loop's range up to 1510.
        const uint64_t from = id * 3;
        tracks.push_back(
            ScriptedTrack(id, cv::Rect2f(10, 10, 20, 20), {0, 0}).clock(kClock).from(from).finishedAt(from + 6));
    }
    // The centre (20, 20) lies in the pixel left lane even on these 64x48 frames, so every track
    // fills a run and raises.
    for (uint64_t n = 0; n <= 1510; ++n) runner.process(frameWith(n, tracks, 90.0, cv::Size(64, 48)));
    EXPECT_EQ(runner.events().size(), 500u);
    EXPECT_EQ(analytic.trackedCount(), 0u);
}

// ---------------------------------------------------------------------------
// Through the factory

TEST(Overspeed, FactoryBuildsItFromTheHostBlock) {
    // A normalised lane over the left half, built in the host's own lane type for the factory to
    // convert.
    an::v1::RoadLane lane;
    lane.id = "aisle";
    lane.normalized = true;
    lane.normalizedPoints = {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}};
    an::v1::AnalyticParams host;
    host.analyticId = "speed-1";
    host.attachImages = false;
    // 30 is the limit, as the 18 km/h case below shows.
    host.overspeed = std::make_unique<an::v1::OverspeedSettings>(std::vector<an::v1::RoadLane>{lane}, 30, 5);

    AnalyticRunner runner;
    // Built through the factory with the shared pixel calibration, so the speeds come from box
    // motion instead of being set.
    an::core::Analytic& analytic = runner.build(an::core::AnalyticSpecificParams(host), pixelCalibration());
    EXPECT_NE(dynamic_cast<OverspeedAnalytic*>(&analytic), nullptr);
    EXPECT_EQ(analytic.getId(), "speed-1");
    // 4 px per frame at 25 fps is 100 px/s; under 20 px/m that is 5 m/s, or 18 km/h.
    const std::vector<ScriptedTrack> cars = {
        ScriptedTrack(1, cv::Rect2f(100, 200, 60, 40), {4, 0}).clock(kClock).measuredWith(pixelCalibration())};
    std::vector<EventPtr> events;
    for (uint64_t n = 0; n < 10; ++n) {
        const auto raised = runner.process(frameWith(n, cars, std::nullopt));
        events.insert(events.end(), raised.begin(), raised.end());
    }
    // 4 px per frame at 25 fps under 20 px/m: 18 km/h, measured from frame 1.
    ASSERT_EQ(events.size(), 0u) << "18 km/h is below 30";

    // A fresh runner, so nothing carries over from the slow car; the events vector is reused and
    // still empty.
    AnalyticRunner fast;
    fast.build(an::core::AnalyticSpecificParams(host), pixelCalibration());
    // Twice the motion gives 36 km/h. The centre x of 130 + 8n is 170 on frame 5, still in the
    // left half of 640.
    const std::vector<ScriptedTrack> faster = {
        ScriptedTrack(1, cv::Rect2f(100, 200, 60, 40), {8, 0}).clock(kClock).measuredWith(pixelCalibration())};
    for (uint64_t n = 0; n < 10; ++n) {
        const auto raised = fast.process(frameWith(n, faster, std::nullopt));
        events.insert(events.end(), raised.begin(), raised.end());
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->frameNum, 5u) << "speeds from frame 1 on: the fifth on frame 5";
    EXPECT_EQ(events[0]->analyticId, "speed-1");
    EXPECT_EQ(events[0]->zones.at(0).zoneId, "aisle");
    // Checked within 1, since the mean comes from computed speeds and is truncated to an integer.
    EXPECT_NEAR(events[0]->measuredSpeed, 36, 1);
}

}  // namespace
