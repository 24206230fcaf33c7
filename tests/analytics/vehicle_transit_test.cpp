// The vehicle-transit analytic: the passage rules (points, travel, direction
// of travel, nearness to the best line), the lane choice, the reported-track
// memory, the event with its object, zone and image, and the type texts.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/vehicle_transit/transit_record.h"
#include "src/core/modules/vehicle_transit/vehicle_transit_analytic.h"
#include "src/core/modules/vehicle_transit/vehicle_type_text.h"
#include "support/analytics_kit.h"

namespace {

using an::core::ObjectClass;
using an::core::RoadLane;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;
using an::core::TransitPoint;
using an::core::TransitRecord;
using an::core::VehicleTransitAnalytic;
using an::core::VehicleTransitParams;
using an::v1::AnalyticEvent;
using namespace an::test;

const cv::Size kSize(640, 480);  // best line at y = 432, diagonal 800 (travel above 56 px)
const FrameClock kClock = FrameClock::zeroBased(25);
const cv::Vec3b kLaneColor(255, 239, 0);
const cv::Vec3b kVehicleColor(252, 132, 3);

using an::test::rectLane;

VehicleTransitParams params(std::vector<RoadLane> lanes, int32_t plateRecognition = 0) {
    VehicleTransitParams block;
    block.lanes = std::move(lanes);
    block.plateRecognition = plateRecognition;
    return block;
}

// One analytic on the kit's runner.
struct Transit {
    explicit Transit(std::vector<RoadLane> lanes, int32_t plateRecognition = 0)
        : analytic(runner.adopt(std::make_shared<VehicleTransitAnalytic>(
              runner.analyticId(), runner.eventQueue(), "", "", params(std::move(lanes), plateRecognition),
              runner.logger()))) {}

    // Frame n on the clock with the records of the scripts. Its picture is
    // black, or with distinctPictures grey at level n % 200, so that event
    // images tell their frame apart.
    std::vector<EventPtr> frame(uint64_t n, const std::vector<ScriptedTrack>& tracks,
                                const FrameClock& clock = kClock, cv::Size size = kSize) {
        FrameBuilder builder = distinctPictures ? FrameBuilder(size, cv::Scalar::all(static_cast<double>(n % 200)))
                               : size == kSize  ? black
                                                : FrameBuilder(size);
        return runner.process(builder.at(n, clock).tracks(recordsAt(tracks, n)).build());
    }

    // Frames first..last; the frame number of every event raised.
    std::vector<uint64_t> run(uint64_t first, uint64_t last, const std::vector<ScriptedTrack>& tracks,
                              const FrameClock& clock = kClock) {
        std::vector<uint64_t> raisedOn;
        for (uint64_t n = first; n <= last; ++n) {
            for (std::size_t i = frame(n, tracks, clock).size(); i > 0; --i) raisedOn.push_back(n);
        }
        return raisedOn;
    }

    AnalyticRunner runner;
    VehicleTransitAnalytic& analytic;
    bool distinctPictures = false;
    FrameBuilder black{kSize};
};

ScriptedTrack car(uint64_t id, const cv::Rect2f& box, cv::Point2f velocity, double kmh = 30.0) {
    ScriptedTrack track(id, box, velocity);
    track.speedKmh(kmh).clock(kClock).frameSize(kSize);
    return track;
}

cv::Mat imageOf(const AnalyticEvent& event) { return an::core::MatCore(event.frame).mat; }

// ---------------------------------------------------------------------------
// The event

TEST(VehicleTransit, ACarLeavingItsLaneIsReportedWithItsBestFrame) {
    Transit transit({rectLane("road", {0, 0, 300, 480}, {1, 0})});
    transit.distinctPictures = true;
    // 20 px right and 10 px down per frame: anchors (190, 402) + n (20, 10),
    // in the lane on frames 0..5, outside from frame 6. Frame 3 stands on the
    // best line (y = 432).
    const std::vector<ScriptedTrack> cars = {car(7, {170, 382, 40, 20}, {20, 10}).confidence(0.8f)};

    EXPECT_EQ(transit.run(0, 5, cars), std::vector<uint64_t>{}) << "moving down the image, still in the lane";
    const auto events = transit.frame(6, cars);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(transit.analytic.openRecordCount(), 0u);

    const AnalyticEvent& event = *events[0];
    EXPECT_EQ(event.type, an::v1::AnalyticEventType::VehicleTransitEvent);
    EXPECT_EQ(event.state, an::v1::kEventStateBegin);
    EXPECT_EQ(event.eventKind, 1);
    EXPECT_EQ(event.analyticId, transit.runner.analyticId());
    EXPECT_EQ(event.streamId, "s1");
    EXPECT_EQ(event.extraId, "tag");
    EXPECT_EQ(event.frameNum, 3u) << "the frame of the best point, not the current one";
    EXPECT_EQ(event.timestampMs, kClock.ms(3));
    EXPECT_TRUE(event.beginEventId.empty());
    EXPECT_EQ(event.box, cv::Rect2f());
    EXPECT_EQ(event.objectCategory, 8);
    EXPECT_EQ(event.objectVehicleClass, 100);

    ASSERT_EQ(event.objects.size(), 1u);
    const an::v1::EventObject& object = event.objects[0];
    EXPECT_EQ(object.box, cv::Rect2f(230, 412, 40, 20));
    EXPECT_FLOAT_EQ(object.value, 0.8);
    EXPECT_EQ(object.typeText, "No category");
    EXPECT_EQ(object.speed, 30);
    EXPECT_EQ(object.infoText1, "unknown");
    EXPECT_EQ(object.infoText2, "unknown");
    EXPECT_EQ(object.infoText4, "unknown");
    ASSERT_EQ(event.zones.size(), 1u);
    EXPECT_EQ(event.zones[0].zoneId, "road");
    EXPECT_EQ(event.zones[0].values, (std::array<int32_t, 6>{}));

    // The image: a copy of frame 3 (grey level 3) with the lane, the box and
    // the label above it.
    ASSERT_TRUE(event.hasFrame);
    EXPECT_EQ(event.frame.format, an::v1::ImageFormat::BGR);
    const cv::Mat image = imageOf(event);
    ASSERT_EQ(image.size(), kSize);
    EXPECT_EQ(image.at<cv::Vec3b>(470, 600), cv::Vec3b(3, 3, 3));
    EXPECT_EQ(image.at<cv::Vec3b>(240, 300), kLaneColor);
    EXPECT_EQ(image.at<cv::Vec3b>(422, 230), kVehicleColor) << "left edge of the box";
    const cv::Mat band = image(cv::Rect(230, 372, 200, 20));
    cv::Mat labelBackground;
    cv::inRange(band, cv::Scalar(252, 132, 3), cv::Scalar(252, 132, 3), labelBackground);
    cv::Mat labelText;
    cv::inRange(band, cv::Scalar::all(200), cv::Scalar::all(255), labelText);
    EXPECT_GT(cv::countNonZero(labelBackground), 0);
    EXPECT_GT(cv::countNonZero(labelText), 0);
    // Exactly: the lane's outline, the box and "<type text> | <speed> km/h"
    // 20 px above the box, on frame 3's picture and nothing else.
    cv::Mat expected(kSize, CV_8UC3, cv::Scalar::all(3));
    an::core::drawClosedPolygon(expected, {{0, 0}, {300, 0}, {300, 480}, {0, 480}}, {255, 239, 0}, 1);
    an::core::drawRect(expected, cv::Rect(230, 412, 40, 20), {252, 132, 3});
    an::core::drawLabel(expected, "No category | 30 km/h", {252, 132, 3}, cv::Point(230, 392), 0.75,
                        {255, 255, 255});
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
}

TEST(VehicleTransit, MoreThanFivePointsAndEnoughTravelAreNeeded) {
    struct Case {
        const char* name;
        float startX;          // anchor x on frame 0; 20 px per frame to the right, the lane ends at x = 300
        cv::Point2f velocity;
        std::vector<uint64_t> raisedOn;
    };
    const std::vector<Case> cases = {
        {"six points, out on frame 6", 190, {20, 0}, {6}},
        {"five points, never", 210, {20, 0}, {}},
        // Six points spanning 55 px (0.069 of the diagonal) then out: not far
        // enough, and the idle close 5 s later asks the same.
        {"six points over 55 px", 245, {11, 0}, {}},
        {"seven points over 60 px", 240, {10, 0}, {7}},
    };
    for (const Case& c : cases) {
        Transit transit({rectLane("road", {0, 0, 300, 480}, {1, 0})});
        const std::vector<ScriptedTrack> cars = {car(1, {c.startX - 20, 200, 40, 20}, c.velocity).finishedAt(20)};
        EXPECT_EQ(transit.run(0, 200, cars), c.raisedOn) << c.name;
        EXPECT_EQ(transit.analytic.openRecordCount(), 0u) << c.name;
    }
}

TEST(VehicleTransit, ATrackIsReportedOncePerLaneWithinSixtySeconds) {
    // At 5 fps (200 ms a frame), lanes "a" (x 100..300) and "b" (301..600)
    // side by side. The car drives right through both (anchor x = 80 + 20 n:
    // "a" on frames 1..11, "b" on 12..26, out on 27), turns back through both
    // (frames 28..57) to x = 20, waits there, and from frame 330 (66 s)
    // crosses both again.
    const FrameClock clock = FrameClock::zeroBased(5);
    Transit transit({rectLane("a", {100, 0, 200, 480}, {1, 0}), rectLane("b", {301, 0, 299, 480}, {1, 0})});
    ScriptedTrack shuttle(5, {60, 200, 40, 20}, {20, 0});
    shuttle.speedKmh(30).clock(clock).frameSize(kSize).then(28, {-20, 0}).then(58, {0, 0}).then(330, {20, 0});
    // "a" when the car reaches "b" (frame 12), where its record opens on the
    // next frame; "b" when it leaves it (27). Nothing on the way back: both
    // lanes reported it. After more than 60 s "a" again when it reaches "b"
    // (344) and "b" when it leaves it (359).
    EXPECT_EQ(transit.run(0, 360, {shuttle}, clock), (std::vector<uint64_t>{12, 27, 344, 359}));
    std::vector<std::string> lanes;
    for (const EventPtr& event : transit.runner.events()) lanes.push_back(event->zones.at(0).zoneId);
    EXPECT_EQ(lanes, (std::vector<std::string>{"a", "b", "a", "b"}));
}

// ---------------------------------------------------------------------------
// Passages that end inside their lane

TEST(VehicleTransit, AVehicleDrivingDownToTheBottomEdgeIsReportedWhenItsRecordIdles) {
    // 25 fps, 8 px per frame down a lane to the bottom edge; the track ends
    // there (frame 43). Its record idles for more than 5 s and is reported on
    // frame 168 with frame 36 (anchor y 428, nearest y = 432; frame 37 at 436
    // ties and comes later), 132 frames back.
    Transit transit({rectLane("down", {200, 0, 240, 480}, {0, 1})});
    transit.distinctPictures = true;
    const std::vector<ScriptedTrack> cars = {car(3, {300, 100, 40, 40}, {0, 8}).finishedAt(43)};
    EXPECT_EQ(transit.run(0, 167, cars), std::vector<uint64_t>{});
    EXPECT_EQ(transit.analytic.openRecordCount(), 1u);
    const auto events = transit.frame(168, cars);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(transit.analytic.openRecordCount(), 0u);
    EXPECT_EQ(events[0]->frameNum, 36u);
    EXPECT_EQ(events[0]->timestampMs, kClock.ms(36));
    ASSERT_TRUE(events[0]->hasFrame);
    EXPECT_EQ(imageOf(*events[0]).at<cv::Vec3b>(10, 10), cv::Vec3b(36, 36, 36));
    EXPECT_EQ(events[0]->objects.at(0).box, cv::Rect2f(300, 388, 40, 40));
}

TEST(VehicleTransit, AVehicleMovingUpItsLaneIsReportedOnceItMostlyMovesAwayFromTheBestLine) {
    struct Case {
        const char* name;
        float startY;  // anchor y on frame 0; 12 px per frame up
        uint64_t raisedOn;
    };
    const std::vector<Case> cases = {
        // Scores only grow: the sixth point (60 px) raises.
        {"above the line", 400, 5},
        // Four points come nearer y = 432 before moving away: raised once
        // 4 / points < 0.2, with the 21st point.
        {"below the line", 476, 20},
    };
    for (const Case& c : cases) {
        Transit transit({rectLane("up", {200, 0, 240, 480}, {0, -1})});
        const std::vector<ScriptedTrack> cars = {car(2, {300, c.startY - 30, 40, 30}, {0, -12})};
        EXPECT_EQ(transit.run(0, 30, cars), std::vector<uint64_t>{c.raisedOn}) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Which tracks count, and in which lane

TEST(VehicleTransit, OnlyTracksUpdatedOnTheFrameAndFasterThanSevenKmhCount) {
    struct Case {
        const char* name;
        double kmh;
        bool staleHistory;  // the newest history entry is of the frame before
        std::size_t events;
    };
    const std::vector<Case> cases = {
        {"7.01 km/h", 7.01, false, 1},
        {"exactly 7 km/h", 7.0, false, 0},
        {"unmeasured", -1.0, false, 0},
        {"not updated on the frame", 30.0, true, 0},
    };
    for (const Case& c : cases) {
        Transit transit({rectLane("road", {0, 0, 300, 480}, {1, 0})});
        const ScriptedTrack script = car(1, {80, 200, 40, 20}, {20, 0}, c.kmh);
        for (uint64_t n = 0; n <= 12; ++n) {
            TrackMetainfo record = *script.recordAt(n);
            if (c.staleHistory) record.history.back().frameNum = n - 1;
            transit.runner.process(FrameBuilder(kSize).at(n, kClock).tracks({record}).build());
            if (n == 3) {
                EXPECT_EQ(transit.analytic.openRecordCount(), c.events) << c.name;
            }
        }
        EXPECT_EQ(transit.runner.events().size(), c.events) << c.name;
    }
}

TEST(VehicleTransit, OverlappingLanesGoToTheDirectionNearestTheMotion) {
    // Two lanes on one square (100..300); the car enters it from outside, so
    // its motion over the last five steps is known, and leaves it.
    struct Case {
        const char* name;
        cv::Point2f first, second;  // directions of lanes "first" and "second"
        cv::Point2f velocity;
        const char* chosen;
    };
    const cv::Point2f right(20, 0);
    const cv::Point2f down(0, 20);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"along the second", {0, 1}, {1, 0}, right, "second"},
        {"along the first", {0, 1}, {1, 0}, down, "first"},
        {"against the second counts as along it (175 -> 5 degrees)", {1, 1}, {-1, 0.0875f}, right, "second"},
        {"equal deviation keeps the earlier lane", {1, 1}, {1, -1}, right, "first"},
        {"a lane without direction deviates by 0", {1, 0.2f}, {0, 0}, right, "second"},
        {"... and ties with an aligned earlier lane", {1, 0}, {0, 0}, right, "first"},
        {"directions that are not numbers keep the earlier lane", {nan, 0}, {nan, 0}, right, "first"},
        {"... and lose to a lane with a direction", {nan, 0}, {1, 0.2f}, right, "second"},
    };
    for (const Case& c : cases) {
        Transit transit({rectLane("first", {100, 100, 200, 200}, c.first),
                         rectLane("second", {100, 100, 200, 200}, c.second)});
        const cv::Rect2f start = c.velocity.x > 0 ? cv::Rect2f(40, 150, 40, 20) : cv::Rect2f(180, 40, 40, 20);
        transit.run(0, 30, {car(1, start, c.velocity)});
        ASSERT_EQ(transit.runner.events().size(), 1u) << c.name;
        EXPECT_EQ(transit.runner.events()[0]->zones.at(0).zoneId, c.chosen) << c.name;
    }
}

TEST(VehicleTransit, ALaneWhoseDirectionIsNotANumberStillReports) {
    // Such a lane never compares equal to its own copy field by field; the
    // passage still recognises it as its lane.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Transit transit({rectLane("road", {0, 0, 300, 480}, {nan, 0})});
    EXPECT_EQ(transit.run(0, 12, {car(1, {80, 200, 40, 20}, {20, 0})}), std::vector<uint64_t>{11});
}

TEST(VehicleTransit, NormalisedLanesFollowTheFrameSizeAndASizeChangeEndsThePassage) {
    // The left half of the frame, given normalised: x < 320 at 640 x 480.
    Transit transit({RoadLane("half", {}, {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}}, true, {0, 1})});
    // Down the lane at x = 300 (inside only once scaled), 10 px per frame.
    const std::vector<ScriptedTrack> cars = {car(1, {280, 40, 40, 20}, {0, 10})};
    EXPECT_EQ(transit.run(0, 9, cars), std::vector<uint64_t>{});
    EXPECT_EQ(transit.analytic.openRecordCount(), 1u) << "moving down: kept while in the lane";

    // Same place, a frame of another size: the scaled lane (x < 400 at
    // 800 x 600) is not the record's lane any more, so the vehicle counts as
    // gone from it and is reported at once.
    const auto events = transit.frame(10, cars, kClock, cv::Size(800, 600));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->frameNum, 9u) << "nearest the best line of the frames it was in the lane";
    EXPECT_EQ(imageOf(*events[0]).size(), kSize) << "the image is the best frame's";
}

// ---------------------------------------------------------------------------
// Failures and construction

TEST(VehicleTransit, AnEventWhoseImageCannotBeMadeGoesWithoutItWithOneWarningAndTheTrackCountsAsReported) {
    // Device frames: this build cannot read their pixels. The lane id goes
    // into the warning verbatim.
    const std::string laneId = "lane {} %s";
    Transit transit({rectLane(laneId, {0, 0, 300, 480}, {1, 0})});
    ScriptedTrack script = car(1, {150, 200, 40, 20}, {20, 0});
    script.then(8, {-20, 0});
    for (uint64_t n = 0; n <= 20; ++n) {
        transit.runner.process(
            FrameBuilder::device(kSize).at(n, kClock).tracks(recordsAt({script}, n)).build());
    }
    ASSERT_EQ(transit.runner.events().size(), 1u);
    EXPECT_FALSE(transit.runner.events()[0]->hasFrame);
    EXPECT_EQ(transit.runner.events()[0]->zones.at(0).zoneId, laneId);
    const auto warnings = linesWith(*transit.runner.logSink(), spdlog::level::warn, "goes without an image");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("track 1 in lane \"" + laneId + "\""), std::string::npos) << warnings[0];
    EXPECT_EQ(transit.analytic.openRecordCount(), 0u) << "back in the lane it was reported for: no new record";
}

TEST(VehicleTransit, TracksWithoutHistoryAndFramesWithoutPixelsAreSkipped) {
    Transit transit({rectLane("road", {0, 0, 640, 480}, {1, 0})});
    TrackMetainfo empty(9, an::core::toInt(ObjectClass::Car));
    empty.speed = 30;
    transit.runner.process(FrameBuilder(kSize).at(0, kClock).tracks({empty}).build());
    transit.runner.process(FrameBuilder::empty().at(1, kClock).build());
    std::shared_ptr<an::core::FrameCore> none;
    transit.analytic.process(none);
    EXPECT_EQ(transit.analytic.openRecordCount(), 0u);
    EXPECT_TRUE(transit.runner.events().empty());
}

TEST(VehicleTransit, ConstructionLogsWhetherPlateReadingWasAskedForAndEventsAlwaysCarryImages) {
    Transit normal({});
    EXPECT_FALSE(normal.analytic.attachImages());
    EXPECT_EQ(linesWith(*normal.runner.logSink(), spdlog::level::info, normal.runner.analyticId()).size(), 1u);
    EXPECT_TRUE(linesWith(*normal.runner.logSink(), spdlog::level::err, "").empty());

    Transit plates({}, 1);
    const auto errors = linesWith(*plates.runner.logSink(), spdlog::level::err, "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "License plate recognition is requested, however current version was built without USE_PLATE_NUMBERS "
              "flag and  doesn't support LPR");
    // Without lanes nothing is recorded.
    EXPECT_EQ(plates.run(0, 10, {car(1, {0, 0, 40, 20}, {20, 20})}), std::vector<uint64_t>{});
}

// ---------------------------------------------------------------------------
// The passage rules on their own

TransitPoint pointAt(float y, bool plate = false) {
    TransitPoint point;
    point.hasPlateInfo = plate;
    point.entry.anchor = {100, y};
    return point;
}

TEST(TransitRecordRules, ScoresTravelDirectionAndReadiness) {
    EXPECT_FLOAT_EQ(an::core::pointScore(pointAt(432), kSize), 1.0f);
    EXPECT_FLOAT_EQ(an::core::pointScore(pointAt(432, true), kSize), 0.0f);
    EXPECT_FLOAT_EQ(an::core::pointScore(pointAt(480, true), kSize), 0.1f);
    EXPECT_FLOAT_EQ(an::core::pointScore(pointAt(0, true), kSize), 0.9f);

    const auto frame = FrameBuilder(kSize).build();
    const auto record = [&](std::vector<float> ys) {
        TransitRecord r;
        for (float y : ys) r.addPoint(pointAt(y), frame);
        return r;
    };
    struct Case {
        const char* name;
        std::vector<float> ys;
        bool travelled, down, monotone, readyInLane, readyOutside;
    };
    // The diagonal is 800: travel above 56 px counts.
    const std::vector<Case> cases = {
        {"one point", {300}, false, true, false, false, false},
        {"six points up, 60 px", {300, 288, 276, 264, 252, 240}, true, false, true, true, true},
        {"six points up, 55 px", {300, 289, 278, 267, 256, 245}, false, false, true, false, false},
        {"five points up, 80 px", {300, 280, 260, 240, 220}, true, false, true, false, false},
        {"six points down", {300, 320, 340, 360, 380, 400}, true, true, false, false, true},
        {"no net motion", {300, 340, 380, 340, 300, 300}, false, true, false, false, false},
        // Up, but 1 of 5 points came nearer y = 432: 1 / 5 is not below 0.2.
        {"five points, one improving", {440, 434, 380, 300, 200}, true, false, false, false, false},
        {"six points, one improving", {440, 434, 380, 300, 200, 100}, true, false, true, true, true},
    };
    for (const Case& c : cases) {
        const TransitRecord r = record(c.ys);
        EXPECT_EQ(an::core::hasTravelled(r, kSize), c.travelled) << c.name;
        EXPECT_EQ(an::core::isMovingDown(r), c.down) << c.name;
        EXPECT_EQ(an::core::isScoreMonotone(r), c.monotone) << c.name;
        EXPECT_EQ(an::core::isReadyToRaise(r, true, kSize), c.readyInLane) << c.name;
        EXPECT_EQ(an::core::isReadyToRaise(r, false, kSize), c.readyOutside) << c.name;
    }

    // The best point is the first with the lowest score; a plate record
    // outweighs any distance.
    TransitRecord r = record({300, 430, 434, 500});
    EXPECT_EQ(r.best.entry.anchor.y, 430.0f);
    r.addPoint(pointAt(100, true), frame);
    EXPECT_EQ(r.best.entry.anchor.y, 100.0f);
    EXPECT_EQ(r.bestFrame, frame);
}

// ---------------------------------------------------------------------------
// Type texts

TEST(VehicleTypeText, ClassesCategoriesAndVehicleClasses) {
    struct Case {
        int32_t objectClass, category, vehicleClass;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, 8, 100, "No category"},
        {0, 8, 3, "No category"},
        {0, 0, 0, "Light : Car"},
        {4, 5, 15, "Moto : Motorbike moped"},
        {1, 6, 16, "Special transport : Bicycle"},
        {0, 7, 22, "Dump truck : Four axle dump truck"},
        {0, 2, 11, "Truck : Truck bus trailer"},
        {0, 3, 100, "Large vehicle : No category"},
        {0, 4, 23, "Mega large : Unknown"},
        {0, 9, 0, "Unknown : Car"},
        {0, -1, -1, "Unknown : Unknown"},
        {2, 0, 0, "Person"},
        {3, 0, 0, "Roadsign"},
        {5, 0, 0, "Animal"},
        {6, 0, 0, "Unknown"},
        {8, 0, 0, "Unknown"},
        {-1, 0, 0, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(an::core::objectTypeText(c.objectClass, c.category, c.vehicleClass), c.text)
            << c.objectClass << " " << c.category << " " << c.vehicleClass;
    }
    const std::vector<std::string> classes = {
        "Car", "Car with trailer", "Mini bus", "Truck up 5 tons", "Small biaxial bus", "Two axle truck",
        "Three axle truck", "Special technique", "Large biaxial bus", "Trolleybus", "Tram", "Truck bus trailer",
        "Large special technique", "Mega large bus", "Mega large truck", "Motorbike moped", "Bicycle", "Special car",
        "Special minibus", "Special truck", "Two axle dump truck", "Three axle dump truck", "Four axle dump truck"};
    for (std::size_t code = 0; code < classes.size(); ++code) {
        EXPECT_EQ(an::core::vehicleClassName(static_cast<int32_t>(code)), classes[code]);
    }
    const std::vector<std::string> categories = {"Light", "Average", "Truck", "Large vehicle", "Mega large",
                                                 "Moto", "Special transport", "Dump truck", "No category"};
    for (std::size_t code = 0; code < categories.size(); ++code) {
        EXPECT_EQ(an::core::vehicleCategoryName(static_cast<int32_t>(code)), categories[code]);
    }
}

}  // namespace
