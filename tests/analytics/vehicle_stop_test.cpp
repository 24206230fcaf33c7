// The vehicle-stop analytic: the begin and end of a stop, the checks before a
// begin (calibration, ground size, classifier, speed), the hand-over to a new
// track id, stops that end when their vehicle is gone, the jammed-lane option
// and the debug overlay.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/frame/mat_core.h"
#include "src/core/modules/common/drawing.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"
#include "src/core/pipeline/analytic_factory.h"
#include "support/analytics_kit.h"
#include "support/test_models.h"

namespace {

using an::core::RoadLane;
using an::core::TrackMetainfo;
using an::core::VehicleStopAnalytic;
using an::core::VehicleStopParams;
using an::test::AnalyticRunner;
using an::test::EventPtr;
using an::test::FrameBuilder;
using an::test::FrameClock;
using an::test::FramePtr;
using an::test::ScriptedTrack;
using an::v1::AnalyticEventType;

const cv::Size kSize(640, 480);
const FrameClock kClock = FrameClock::zeroBased(25);
const cv::Rect2f kCarBox(100, 100, 80, 60);  // 4 m x 3 m on the kit's 20 px/m ground
const cv::Scalar kBright = cv::Scalar::all(255);
const cv::Scalar kDark = cv::Scalar::all(0);
constexpr int32_t kStopped = TrackMetainfo::FLAG_STOPPED;
constexpr int32_t kNotVehicle = TrackMetainfo::FLAG_NOT_VEHICLE;
// A track seen from frame 0 on is stationary from frame 105 (106 history
// entries): its record is made then, and its stationary count reaches 9 on
// frame 113.
constexpr uint64_t kFirstStationary = 105;
constexpr uint64_t kCountFull = 113;

RoadLane rectLane(const std::string& id, const cv::Rect2f& r) {
    return an::test::rectLane(id, r, {0, 0});
}

VehicleStopParams params(std::vector<RoadLane> lanes = {rectLane("bay", {0, 0, 640, 480})}, float maxWidthM = 0.0f,
                         float maxHeightM = 0.0f, float stopDurationSec = 0.0f, bool ignoreInJammedLane = false) {
    VehicleStopParams p;
    p.lanes = std::move(lanes);
    p.maxWidthM = maxWidthM;
    p.maxHeightM = maxHeightM;
    p.stopDurationSec = stopDurationSec;
    p.ignoreInJammedLane = ignoreInJammedLane;
    return p;
}

// A car standing still, its speed measured through the kit's calibration (0
// while it stands).
ScriptedTrack standingCar(uint64_t id = 1, cv::Rect2f box = kCarBox) {
    ScriptedTrack car(id, box, {0, 0});
    car.clock(kClock).measuredWith(an::test::pixelCalibration());
    return car;
}

class Scene {
public:
    // The classifier comes from `networksFolder` when given, else from the
    // run's generated models.
    explicit Scene(const VehicleStopParams& p, bool images = false, cv::Scalar colour = kBright,
                   bool calibrated = true, const std::string& networksFolder = {})
        : builder_(kSize, colour) {
        if (!networksFolder.empty()) runner_.setNetworksFolder(networksFolder);
        analytic_ = &runner_.adopt(std::make_shared<VehicleStopAnalytic>(
            runner_.analyticId(), runner_.eventQueue(), images, p, runner_.logger(),
            runner_.networksFolder(), an::test::kVehicleBackgroundClassifier.name));
        if (calibrated) builder_.calibration(an::test::pixelCalibration());
    }

    FramePtr frame(uint64_t n, std::vector<TrackMetainfo> tracks, std::optional<uint64_t> ms = std::nullopt) {
        builder_.at(n, kClock).tracks(std::move(tracks));
        if (ms) builder_.timeMs(*ms);
        return builder_.build();
    }

    // The scripted tracks on frames [from, to], each record passed through
    // `edit` first; the events with their frame numbers. `seen` gets each frame.
    using Edit = std::function<void(uint64_t, TrackMetainfo&)>;
    std::vector<std::pair<uint64_t, EventPtr>> run(const std::vector<ScriptedTrack>& tracks, uint64_t from,
                                                   uint64_t to, const Edit& edit = nullptr,
                                                   const std::function<void(uint64_t, const FramePtr&)>& seen = nullptr) {
        std::vector<std::pair<uint64_t, EventPtr>> raised;
        for (uint64_t n = from; n <= to; ++n) {
            std::vector<TrackMetainfo> records = an::test::recordsAt(tracks, n);
            if (edit) {
                for (TrackMetainfo& r : records) edit(n, r);
            }
            const FramePtr f = frame(n, std::move(records));
            for (EventPtr& e : runner_.process(f)) raised.emplace_back(n, e);
            if (seen) seen(n, f);
        }
        return raised;
    }
    std::vector<EventPtr> process(FramePtr f) { return runner_.process(std::move(f)); }

    AnalyticRunner& runner() { return runner_; }
    VehicleStopAnalytic& analytic() { return *analytic_; }

private:
    AnalyticRunner runner_;
    FrameBuilder builder_;
    VehicleStopAnalytic* analytic_ = nullptr;
};

const TrackMetainfo* vehicle(const FramePtr& frame, uint64_t id) {
    for (const TrackMetainfo& t : frame->metainfo_.vehicleTracks_) {
        if (t.id == id) return &t;
    }
    return nullptr;
}

std::vector<std::string> zoneIds(const an::v1::AnalyticEvent& event) {
    std::vector<std::string> ids;
    for (const auto& zone : event.zones) ids.push_back(zone.zoneId);
    return ids;
}

TEST(VehicleStopEvents, AStandingCarBeginsAfterItsDurationAndEndsWhenItDrivesOff) {
    const RoadLane lane = rectLane("bay", {0, 0, 640, 480});
    Scene scene(params({lane}, 0, 0, 1.0f), true);
    ScriptedTrack car = standingCar();
    car.then(160, {10, 0});  // 45 km/h
    FramePtr beginFrame;
    const auto raised =
        scene.run({car}, 0, 200, nullptr, [&](uint64_t n, const FramePtr& f) {
            if (n == 131) beginFrame = f;
            const TrackMetainfo* record = vehicle(f, 1);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->analyticFlags, n == 131 ? kStopped : 0) << n;
        });
    ASSERT_EQ(raised.size(), 2u);

    // The record is made on frame 105 (4200 ms); the count is full on frame
    // 113, and frame 130 (5200 ms) is exactly one second later: not yet.
    const auto& [beginAt, begin] = raised[0];
    EXPECT_EQ(beginAt, 131u);
    EXPECT_EQ(begin->type, AnalyticEventType::VehicleStopEvent);
    EXPECT_EQ(begin->state, an::v1::kEventStateBegin);
    EXPECT_TRUE(begin->beginEventId.empty());
    EXPECT_EQ(begin->eventKind, 0);
    EXPECT_EQ(begin->frameNum, 131u);
    EXPECT_EQ(begin->timestampMs, 5240u);
    EXPECT_EQ(begin->box, kCarBox);
    EXPECT_EQ(zoneIds(*begin), std::vector<std::string>{"bay"});
    EXPECT_EQ(begin->objectCode, 8);
    ASSERT_TRUE(begin->hasFrame);
    cv::Mat expected = beginFrame->getBgrMat().clone();
    an::core::drawClosedPolygon(expected, lane.points, {255, 239, 0}, 1);
    an::core::drawRect(expected, cv::Rect(100, 100, 80, 60), {252, 132, 3});
    EXPECT_EQ(cv::norm(an::core::MatCore(begin->frame).mat, expected, cv::NORM_INF), 0.0);

    // Off it goes: once the stationary count is back at 0, the end.
    const auto& [endAt, end] = raised[1];
    EXPECT_GT(endAt, 160u + 9u);
    EXPECT_LT(endAt, 190u);
    EXPECT_EQ(end->state, an::v1::kEventStateEnd);
    EXPECT_EQ(end->beginEventId, begin->eventId);
    EXPECT_NE(end->eventId, begin->eventId);
    EXPECT_EQ(end->box, car.boxAt(endAt));
    EXPECT_EQ(zoneIds(*end), std::vector<std::string>{"bay"});
    EXPECT_FALSE(end->hasFrame);
    EXPECT_TRUE(scene.analytic().stopRecords().empty());
}

TEST(VehicleStopEvents, TheChecksBeforeABegin) {
    struct Case {
        std::string name;
        cv::Scalar colour = kBright;
        bool calibrated = true;
        float maxWidthM = 0.0f;   // the car is 4 m wide
        float maxHeightM = 0.0f;  // and 3 m high on the ground
        std::optional<double> speed;
        cv::Rect2f box = kCarBox;
        std::optional<cv::Rect2f> begin;  // the begin's box on frame 113; none: no begin up to frame 130
        bool notVehicle = false;          // FLAG_NOT_VEHICLE on frame 113
    };
    const std::vector<Case> cases = {
        {"a bright car", kBright, true, 0, 0, std::nullopt, kCarBox, kCarBox},
        {"a dark box", kDark, true, 0, 0, std::nullopt, kCarBox, std::nullopt, true},
        {"no calibration", kBright, false, 0, 0, std::nullopt, kCarBox, std::nullopt},
        {"narrower than the car", kBright, true, 3.9f, 0, std::nullopt, kCarBox, std::nullopt},
        {"wider than the car", kBright, true, 4.1f, 0, std::nullopt, kCarBox, kCarBox},
        {"lower than the car", kBright, true, 0, 2.9f, std::nullopt, kCarBox, std::nullopt},
        {"higher than the car", kBright, true, 0, 3.1f, std::nullopt, kCarBox, kCarBox},
        {"speed 4.9 km/h", kBright, true, 0, 0, 4.9, kCarBox, kCarBox},
        {"speed exactly 5 km/h", kBright, true, 0, 0, 5.0, kCarBox, std::nullopt},
        {"speed unmeasured", kBright, true, 0, 0, -1.0, kCarBox, std::nullopt},
        // The anchor (640, 160) lies on the lane's edge (and the frame's, so
        // the speed is set); the box is clipped to the frame for the checks
        // and the event: 2 m wide.
        {"half outside the frame", kBright, true, 2.1f, 0, 0.0, {600, 100, 80, 60},
         cv::Rect2f(600, 100, 40, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(params({rectLane("bay", {0, 0, 640, 480})}, c.maxWidthM, c.maxHeightM), false, c.colour,
                    c.calibrated);
        ScriptedTrack car = standingCar(1, c.box);
        if (c.speed) car.speedKmh(*c.speed);
        int32_t flagsAt113 = -1;
        const auto raised = scene.run({car}, 0, 130, nullptr, [&](uint64_t n, const FramePtr& f) {
            if (n == kCountFull) flagsAt113 = vehicle(f, 1)->analyticFlags;
        });
        if (c.begin) {
            ASSERT_EQ(raised.size(), 1u);
            EXPECT_EQ(raised[0].first, kCountFull);
            EXPECT_EQ(raised[0].second->box, *c.begin);
            EXPECT_EQ(flagsAt113, kStopped);
        } else {
            EXPECT_TRUE(raised.empty());
            EXPECT_EQ(flagsAt113, c.notVehicle ? kNotVehicle : 0);
        }
    }
}

TEST(VehicleStopEvents, AFailedCheckStartsTheRecordAfresh) {
    Scene scene(params(), false, kDark);
    scene.run({standingCar()}, 0, kCountFull);
    EXPECT_TRUE(scene.analytic().stopRecords().empty());
    scene.run({standingCar()}, kCountFull + 1, kCountFull + 1);
    const auto& record = scene.analytic().stopRecords().at(1);
    EXPECT_EQ(record.stationaryCount, 1);
    EXPECT_EQ(record.startMs, kClock.ms(kCountFull + 1));
    EXPECT_FALSE(record.begin.isOpen());
}

// A vehicle-or-background network that fails on every crop (its outputs are
// NaN on any picture that is not black) confirms no stop: the begin check
// fails as for a car with nothing in the image, without marking the track
// as no vehicle and without an error, and the record starts afresh. Every
// crop it was given is counted as failed in its frame's results.
TEST(VehicleStopEvents, AClassifierThatFailsOnTheCropConfirmsNoStop) {
    an::test::TempDir dir;
    const std::string model = an::test::kVehicleBackgroundClassifier.name;
    an::test::TestModels::get().writeModel(dir.path(), model, "vehicle_background_overflow");
    Scene scene(params(), false, kBright, true, dir.path());
    an::core::CropClassifications counted;
    std::vector<int32_t> flags;
    std::vector<std::pair<uint64_t, EventPtr>> raised;
    ASSERT_NO_THROW(raised = scene.run({standingCar()}, 0, kCountFull + 1, nullptr,
                                       [&](uint64_t, const FramePtr& f) {
                                           flags.push_back(vehicle(f, 1)->analyticFlags);
                                           for (const auto& [network, counts] : f->metainfo_.classifications_) {
                                               EXPECT_EQ(network, model);
                                               counted.crops += counts.crops;
                                               counted.failed += counts.failed;
                                           }
                                       }));
    EXPECT_TRUE(raised.empty());
    for (const int32_t f : flags) EXPECT_EQ(f, 0);
    EXPECT_EQ(counted.crops, 1u) << "the check of frame 113";
    EXPECT_EQ(counted.failed, counted.crops);
    const auto& record = scene.analytic().stopRecords().at(1);
    EXPECT_EQ(record.stationaryCount, 1) << "started afresh after the failed check of frame 113";
    EXPECT_FALSE(record.begin.isOpen());
}

TEST(VehicleStopEvents, AnOpenStopEndsOnlyAbove5KmH) {
    struct Case {
        double speed;
        bool ends;
    };
    for (const Case& c : {Case{5.1, true}, Case{5.0, false}, Case{-1.0, false}}) {
        SCOPED_TRACE(c.speed);
        Scene scene(params());
        ScriptedTrack car = standingCar();
        car.then(120, {10, 0});
        const auto raised = scene.run({car}, 0, 170, [&](uint64_t n, TrackMetainfo& r) {
            if (n >= 120) r.speed = c.speed;
        });
        ASSERT_GE(raised.size(), 1u);
        EXPECT_EQ(raised[0].first, kCountFull);
        EXPECT_EQ(raised.size(), c.ends ? 2u : 1u);
    }
}

TEST(VehicleStopEvents, AStopEndsWhenItsVehicleDrivesOutOfTheLanes) {
    // The car stands near the right end of the lane (its anchor at x 140,
    // the lane ends at 200) and drives off at 45 km/h on frame 120: its
    // anchor leaves the lane on frame 126, before moving frames in the lane
    // could bring its stationary count back to 0. Readings outside every lane
    // above 5 km/h go on counting it down, and the stop ends when it is 0,
    // long before the record would be dropped as idle (30 s); a slower or
    // unmeasured speed outside leaves the record as it is.
    struct Case {
        std::optional<double> speedOutside;  // none: as measured (45 km/h)
        bool ends;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{5.1, true}, Case{5.0, false}, Case{-1.0, false}}) {
        SCOPED_TRACE(c.speedOutside.value_or(45.0));
        Scene scene(params({rectLane("bay", {0, 0, 200, 480})}));
        ScriptedTrack car = standingCar();
        car.then(120, {10, 0});
        uint64_t firstOutside = 0;
        int32_t countAtFirstOutside = -1;
        const auto raised = scene.run(
            {car}, 0, 160,
            [&](uint64_t n, TrackMetainfo& r) {
                const bool outside = r.history.back().anchor.x > 200.0f;
                if (outside && firstOutside == 0) {
                    firstOutside = n;
                    countAtFirstOutside = scene.analytic().stopRecords().at(1).stationaryCount;
                }
                if (outside && c.speedOutside) r.speed = *c.speedOutside;
            });
        ASSERT_GE(raised.size(), 1u);
        EXPECT_EQ(raised[0].first, kCountFull);
        EXPECT_EQ(firstOutside, 126u);
        ASSERT_GT(countAtFirstOutside, 0);  // the count had not run down in the lane
        if (!c.ends) {
            EXPECT_EQ(raised.size(), 1u);
            EXPECT_EQ(scene.analytic().stopRecords().count(1), 1u);
            continue;
        }
        ASSERT_EQ(raised.size(), 2u);
        const auto& [endAt, end] = raised[1];
        // One reading outside per count left.
        EXPECT_EQ(endAt, firstOutside + static_cast<uint64_t>(countAtFirstOutside) - 1);
        EXPECT_EQ(end->state, an::v1::kEventStateEnd);
        EXPECT_EQ(end->beginEventId, raised[0].second->eventId);
        EXPECT_EQ(end->box, car.boxAt(endAt));
        EXPECT_EQ(zoneIds(*end), std::vector<std::string>{"bay"});
        EXPECT_TRUE(scene.analytic().stopRecords().empty());
    }
}

TEST(VehicleStopEvents, ReadingsOutsideTheLanesEndAStopOnlyOnceTheyRunItsCountDown) {
    // The car stands with its anchor (x 140) 1 px inside the lane's right
    // edge (x 141) and begins on frame 113 with a full count of 9. On the
    // frames listed its anchor reads 2 px outside at 6 km/h; on the others it
    // stands in the lane. Only a drive-off ends the stop: stray readings
    // fewer than the count leave it open, and the standing frames after them
    // count it back up.
    struct Case {
        std::string name;
        uint64_t strayFrom;
        uint64_t strayCount;
        bool drivesOff;
        std::optional<uint64_t> endAt;
    };
    const std::vector<Case> cases = {
        {"drives off", 0, 0, true, 130u + 8u},
        {"one stray reading", 130, 1, false, std::nullopt},
        {"eight stray readings in a row", 130, 8, false, std::nullopt},
        {"a stray reading every other frame", 130, 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(params({rectLane("bay", {0, 0, 141, 480})}));
        ScriptedTrack car = standingCar();
        if (c.drivesOff) car.then(130, {10, 0});
        const auto stray = [&](uint64_t n) {
            if (c.strayCount == 0) return !c.drivesOff && n >= 130 && n < 170 && n % 2 == 0;
            return n >= c.strayFrom && n < c.strayFrom + c.strayCount;
        };
        const auto raised = scene.run({car}, 0, 200, [&](uint64_t n, TrackMetainfo& r) {
            if (stray(n)) {
                r.history.back().anchor.x += 2.0f;
                r.speed = 6.0;
            }
        });
        ASSERT_GE(raised.size(), 1u);
        EXPECT_EQ(raised[0].first, kCountFull);
        if (c.endAt) {
            ASSERT_EQ(raised.size(), 2u);
            EXPECT_EQ(raised[1].first, *c.endAt);
            EXPECT_EQ(raised[1].second->beginEventId, raised[0].second->eventId);
            EXPECT_TRUE(scene.analytic().stopRecords().empty());
        } else {
            EXPECT_EQ(raised.size(), 1u);
            const auto& record = scene.analytic().stopRecords().at(1);
            EXPECT_TRUE(record.begin.isOpen());
            EXPECT_EQ(record.stationaryCount, VehicleStopAnalytic::kStopCountLimit);
        }
    }
}

TEST(VehicleStopEvents, ANewTrackOverTheLostOneTakesItsOpenStop) {
    // Track 1 stands and begins on frame 113 and is lost after frame 119;
    // track 2 shows up on frame 120, shifted by dx, stands (stationary from
    // frame 225) and drives off on frame 240.
    struct Case {
        float dx;
        bool handedOver;
    };
    for (const Case& c : {Case{14.0f, true}, Case{15.0f, false}}) {  // IoU 0.702 and 0.684
        SCOPED_TRACE(c.dx);
        Scene scene(params());
        ScriptedTrack first = standingCar(1);
        first.lostFrom(120).finishedAt(121);
        ScriptedTrack second = standingCar(2, {kCarBox.x + c.dx, kCarBox.y, kCarBox.width, kCarBox.height});
        second.from(120).then(240, {10, 0});
        const auto raised = scene.run({first, second}, 0, 290);
        const an::test::EventPairs pairs = an::test::pairEvents(scene.runner().events());
        EXPECT_TRUE(pairs.consistent()) << pairs.describe();
        ASSERT_GE(raised.size(), 2u);
        EXPECT_EQ(raised[0].first, kCountFull);
        if (c.handedOver) {
            ASSERT_EQ(raised.size(), 2u);
            EXPECT_EQ(raised[1].second->state, an::v1::kEventStateEnd);
            EXPECT_EQ(raised[1].second->beginEventId, raised[0].second->eventId);
            EXPECT_GT(raised[1].first, 240u);
        } else {
            ASSERT_EQ(raised.size(), 3u);
            EXPECT_EQ(raised[1].first, 225u + 8u);
            EXPECT_EQ(raised[1].second->state, an::v1::kEventStateBegin);
            EXPECT_EQ(raised[2].second->beginEventId, raised[1].second->eventId);
            EXPECT_EQ(pairs.open.size(), 1u);  // track 1's stop, until 30 s after it was last seen
        }
    }
}

TEST(VehicleStopEvents, AStopIsNotTakenFromATrackStillInTheFrame) {
    // A second track over the same car (a duplicate) stands beside the first
    // one: each keeps a record of its own.
    Scene scene(params());
    ScriptedTrack duplicate = standingCar(2);
    duplicate.from(50);
    const auto raised = scene.run({standingCar(1), duplicate}, 0, 170);
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].first, kCountFull);
    EXPECT_EQ(raised[1].first, 50u + kCountFull);
    const auto& records = scene.analytic().stopRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.at(1).begin.beginEventId, raised[0].second->eventId);
    EXPECT_EQ(records.at(2).begin.beginEventId, raised[1].second->eventId);
}

TEST(VehicleStopEvents, AStopWhoseVehicleIsGoneEndsThirtySecondsAfterItWasLastSeen) {
    // Track 1 begins on frame 113 and is not seen after it; track 2 stands
    // from frame 0 and is lost after frame 108, before any begin.
    Scene scene(params());
    ScriptedTrack early = standingCar(2, {300, 200, 80, 60});
    early.lostFrom(109);
    const auto raised = scene.run({standingCar(1), early}, 0, kCountFull);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(scene.analytic().stopRecords().size(), 2u);
    // Track 2's record (last seen at 4320 ms) goes without an event; track
    // 1's stop (last seen at 4520 ms) ends once more than 30 s have passed.
    const uint64_t lastSeen = kClock.ms(kCountFull);
    EXPECT_TRUE(scene.process(scene.frame(200, {}, lastSeen + 30000)).empty());
    EXPECT_EQ(scene.analytic().stopRecords().size(), 1u);
    EXPECT_EQ(scene.analytic().stopRecords().count(1), 1u);
    const auto ended = scene.process(scene.frame(201, {}, lastSeen + 30001));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]->state, an::v1::kEventStateEnd);
    EXPECT_EQ(ended[0]->beginEventId, raised[0].second->eventId);
    EXPECT_EQ(ended[0]->box, kCarBox);
    EXPECT_EQ(zoneIds(*ended[0]), std::vector<std::string>{"bay"});
    EXPECT_EQ(ended[0]->frameNum, 201u);
    EXPECT_TRUE(scene.analytic().stopRecords().empty());
    EXPECT_TRUE(an::test::pairEvents(scene.runner().events()).complete());
}

TEST(VehicleStopEvents, StationaryVehiclesInARecentlyJammedLaneAreLeftAlone) {
    // Three cars standing in one lane make it jammed (3 slow vehicles under
    // 10 km/h) from frame 16 on.
    const std::vector<ScriptedTrack> cars = {standingCar(1, {40, 100, 80, 60}), standingCar(2, {240, 100, 80, 60}),
                                             standingCar(3, {440, 100, 80, 60})};
    Scene ignoring(params({rectLane("bay", {0, 0, 640, 480})}, 0, 0, 0, true));
    EXPECT_TRUE(ignoring.run(cars, 0, 130).empty());
    EXPECT_TRUE(ignoring.analytic().stopRecords().empty());
    EXPECT_GT(ignoring.analytic().trackAnalyzer().getLanes().at(0).lastJamTime, 0.0);

    Scene counting(params({rectLane("bay", {0, 0, 640, 480})}, 0, 0, 0, false));
    EXPECT_EQ(counting.run(cars, 0, 130).size(), 3u);
}

TEST(VehicleStopEvents, AVehicleOutsideTheImageFailsItsCheckWithoutAClassifierCall) {
    // The lane reaches beyond the left border; the car's box lies wholly
    // outside the image: nothing to classify.
    Scene scene(params({rectLane("verge", {-200, 0, 840, 480})}));
    std::vector<int32_t> flags;
    const auto raised = scene.run({standingCar(1, {-150, 100, 80, 60})}, 0, 130, nullptr,
                                  [&](uint64_t, const FramePtr& f) { flags.push_back(vehicle(f, 1)->analyticFlags); });
    EXPECT_TRUE(raised.empty());
    for (const int32_t f : flags) EXPECT_EQ(f, 0);
    EXPECT_EQ(scene.analytic().stopRecords().count(1), 1u);
}

TEST(VehicleStopEvents, AnErrorOfTheBeginCheckLeavesProcessAfterTheFramesEarlierEventsWereSent) {
    // Car 1 begins on frame 113 and drives off from frame 114. From frame 114
    // on the frames are device frames, whose pixels this build cannot read:
    // car 2 (standing from frame 10, ready from frame 123) fails every begin
    // check with an error. Car 1 comes first in each frame, so its end is
    // raised on a frame whose process then throws; the end still reaches the
    // queue.
    Scene scene(params());
    ScriptedTrack first = standingCar(1);
    first.then(114, {10, 0});
    ScriptedTrack second = standingCar(2, {300, 300, 80, 60});
    second.from(10);
    const std::vector<ScriptedTrack> cars = {first, second};
    ASSERT_EQ(scene.run(cars, 0, 113).size(), 1u);
    std::vector<uint64_t> failed;
    for (uint64_t n = 114; n <= 160; ++n) {
        const FramePtr frame = FrameBuilder::device(kSize)
                                   .calibration(an::test::pixelCalibration())
                                   .at(n, kClock)
                                   .tracks(an::test::recordsAt(cars, n))
                                   .build();
        try {
            scene.process(frame);
        } catch (const std::exception&) {
            failed.push_back(n);
        }
    }
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), 123u);
    scene.runner().drain();
    const auto& events = scene.runner().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->state, an::v1::kEventStateEnd);
    EXPECT_EQ(events[1]->beginEventId, events[0]->eventId);
    EXPECT_NE(std::find(failed.begin(), failed.end(), events[1]->frameNum), failed.end())
        << "the end was raised on frame " << events[1]->frameNum << ", a frame without an error";
    EXPECT_EQ(scene.analytic().stopRecords().count(1), 0u);
}

TEST(VehicleStopEvents, TracksOutsideTheLanesOrWithoutHistoryTouchNothing) {
    Scene scene(params({rectLane("bay", {0, 0, 320, 480})}));
    TrackMetainfo bare(5, 0);
    const auto raised = scene.run({standingCar(1, {400, 100, 80, 60})}, 0, 130);
    EXPECT_TRUE(raised.empty());
    EXPECT_TRUE(scene.process(scene.frame(131, {bare})).empty());
    EXPECT_TRUE(scene.analytic().stopRecords().empty());
}

TEST(VehicleStopOverlay, DrawsOnTheCanvasOnly) {
    Scene scene(params());
    FramePtr last;
    scene.run({standingCar()}, 0, 110, nullptr, [&](uint64_t, const FramePtr& f) { last = f; });
    const cv::Mat before = last->getBgrMat().clone();
    scene.analytic().drawDebugOverlay(*last, scene.analytic().trackAnalyzer().getLanes());
    EXPECT_EQ(cv::norm(last->getBgrMat(), before, cv::NORM_INF), 0.0);
    const cv::Mat& canvas = last->getCanvas();
    // The watched car's box in the watched colour, the lane's outline.
    EXPECT_EQ(canvas.at<cv::Vec3b>(130, 100), cv::Vec3b(3, 223, 252));
    EXPECT_EQ(canvas.at<cv::Vec3b>(240, 0), cv::Vec3b(255, 239, 0));
}

TEST(VehicleStopFactory, BuiltWithTheVehicleClassifierOfTheNetworksFolder) {
    AnalyticRunner runner;
    an::core::AnalyticSpecificParams specific;
    specific.type = an::v1::VehicleStopDescription::typeCode;
    specific.attachImages = true;
    specific.block<VehicleStopParams>() = params();
    auto& analytic = runner.build(specific, an::test::pixelCalibration());
    ASSERT_NE(dynamic_cast<VehicleStopAnalytic*>(&analytic), nullptr);
    EXPECT_TRUE(analytic.attachImages());

    an::core::AnalyticBuildContext context;
    context.eventQueue = runner.eventQueue();
    context.networksFolderPath = "/nonexistent";
    an::core::AnalyticSpecificParams missing = specific;
    EXPECT_THROW(an::core::createAnalytic(missing, context), std::exception);
}

}  // namespace
