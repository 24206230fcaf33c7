// The statistics analytic: when periods close, what each lane reports (mean
// speed, vehicles counted once per period, jam figure), the direction flags
// it leaves in the frame's records, and the jam series behind the figure.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/statistics/statistics_analytic.h"
#include "src/core/pipeline/analytic_factory.h"
#include "support/analytics_kit.h"

namespace {

using an::core::LaneJamSeries;
using an::core::RoadLane;
using an::core::StatisticsAnalytic;
using an::core::TrackMetainfo;
using an::v1::AnalyticEvent;
using an::v1::AnalyticEventType;
using an::v1::kZoneAverageSpeed;
using an::v1::kZoneJam;
using an::v1::kZoneVehicleCount;
using namespace an::test;

// Frames are 640 x 480; northLane and southLane split this height at row 240, so the lane a box
// falls in follows from its rows alone.
const cv::Size kFrameSize(640, 480);
// At 25 frames a second from time 0, frame n lies n / 25 s in, so a 2 s period closes on frame 50
// and a 1 s period on frames 25, 50 and 75.
const FrameClock kClock = FrameClock::zeroBased(25);

// The direction defaults to (0, 0); only the wrong-direction test gives a lane a real one.
RoadLane lane(std::string id, std::vector<cv::Point2f> points, cv::Point2f direction = {0, 0}) {
    return RoadLane(std::move(id), std::move(points), {}, false, direction);
}
// The upper and the lower half of the frame.
RoadLane northLane() { return lane("north", {{0, 0}, {640, 0}, {640, 240}, {0, 240}}); }
RoadLane southLane() { return lane("south", {{0, 240}, {640, 240}, {640, 480}, {0, 480}}); }

// Builds the analytic directly rather than through the factory, with the runner's id, queue and
// logger and the same pixelCalibration the frames carry, and returns what runner.adopt gives back.
StatisticsAnalytic& adoptStatistics(AnalyticRunner& runner, std::vector<RoadLane> lanes, double intervalSec) {
    return runner.adopt(std::make_shared<StatisticsAnalytic>(runner.analyticId(), runner.eventQueue(),
                                                             std::move(lanes), pixelCalibration(), intervalSec,
                                                             runner.logger()));
}

// A car whose speed is measured from its motion under the 20 px/m calibration.
ScriptedTrack car(uint64_t id, const cv::Rect2f& box, const cv::Point2f& velocity, const FrameClock& clock = kClock) {
    // With 20 px to the metre and 25 frames a second, 8 px per frame is 200 px/s, 10 m/s or 36
    // km/h, and 4 px per frame is 18 km/h: the speeds the tests below expect.
    return ScriptedTrack(id, box, velocity).clock(clock).measuredWith(pixelCalibration());
}

// With calibrated false the frame carries no calibration, even though the analytic itself was
// given one.
FramePtr frameAt(uint64_t n, const std::vector<ScriptedTrack>& tracks, const FrameClock& clock = kClock,
                 bool calibrated = true) {
    // One picture for every frame: making it is the slow part of building one.
    static const FrameBuilder blank(kFrameSize);
    // A copy of the static builder keeps the shared picture while this frame gets its own number,
    // time, records and calibration.
    FrameBuilder builder = blank;
    builder.at(n, clock).tracks(recordsAt(tracks, n));
    if (calibrated) builder.calibration(pixelCalibration());
    return builder.build();
}

// The reports of frames first..last, in order.
std::vector<EventPtr> runFrames(AnalyticRunner& runner, const std::vector<ScriptedTrack>& tracks, uint64_t first,
                                uint64_t last, const FrameClock& clock = kClock, bool calibrated = true) {
    std::vector<EventPtr> events;
    // Both ends are included: first 0 and last 50 run 51 frames.
    for (uint64_t n = first; n <= last; ++n) {
        // Events are kept in the order the runner returns them, frame by frame.
        for (EventPtr& event : runner.process(frameAt(n, tracks, clock, calibrated))) events.push_back(event);
    }
    return events;
}

// The zones of a report by lane id.
std::map<std::string, an::v1::EventZone> zonesOf(const AnalyticEvent& event) {
    std::map<std::string, an::v1::EventZone> zones;
    // A later zone with the same id replaces an earlier one, so tests that check lane order read
    // event.zones directly.
    for (const auto& zone : event.zones) zones[zone.zoneId] = zone;
    return zones;
}

std::vector<uint64_t> frameNums(const std::vector<EventPtr>& events) {
    std::vector<uint64_t> nums;
    for (const EventPtr& event : events) nums.push_back(event->frameNum);
    return nums;
}

// ---------------------------------------------------------------------------
// The jam series

TEST(StatisticsJamSeries, FigureIsTheMeanOfTheRunsLargestCounts) {
    // One entry per frame: 0 for a frame on which the lane is not jammed,
    // otherwise the slow count of its jam.
    const struct {
        // The per-frame entries fed to record, in order.
        std::vector<int32_t> frames;
        int32_t figure;
    } cases[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{0, 0, 3, 0, 5, 0, 0, 4}, 4},  // runs 3, 5, 4: 12 / 3
        {{0, 3, 0, 4}, 3},              // 7 / 2, truncated
        {{2, 5, 3}, 5},                 // one run: its largest count
        {{2, 5, 3, 0, 0, 0, 0, 1}, 3},  // (5 + 1) / 2
        {{6, 0}, 6},
    };
    for (const auto& c : cases) {
        LaneJamSeries series;
        // An entry counts as jammed when it is above zero, so every zero ends the current run.
        for (int32_t count : c.frames) series.record(count > 0, count);
        // PrintToString names the entries of a failing case.
        EXPECT_EQ(series.figure(), c.figure) << ::testing::PrintToString(c.frames);
    }
}

// ---------------------------------------------------------------------------
// Periods

TEST(Statistics, ReportsCloseEachPeriodOfFrameTime) {
    const struct {
        const char* name;
        FrameClock clock;
        // Zero and negative periods make every frame a report.
        double intervalSec;
        uint64_t lastFrame;
        // The frame numbers whose processing is expected to give a report, in order.
        std::vector<uint64_t> reports;
    } cases[] = {
        {"zero-based times: the first period ends 2 s after time 0", FrameClock::zeroBased(25), 2.0, 120,
         {50, 100}},
        {"epoch-based times: the first frame closes the first period", FrameClock::epochBased(25), 2.0, 120,
         {0, 50, 100}},
        {"a period of 0 reports on every frame", FrameClock::zeroBased(25), 0.0, 4, {0, 1, 2, 3, 4}},
        {"a negative period too", FrameClock::epochBased(25), -3.0, 2, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticRunner runner;
        adoptStatistics(runner, {northLane()}, c.intervalSec);
        // No tracks at all, so every report is empty.
        const std::vector<EventPtr> events = runFrames(runner, {}, 0, c.lastFrame, c.clock);
        EXPECT_EQ(frameNums(events), c.reports);
        for (const EventPtr& event : events) {
            EXPECT_EQ(event->type, AnalyticEventType::StatisticsCollectionEvent);
            EXPECT_EQ(event->state, an::v1::kEventStateBegin);
            EXPECT_EQ(event->eventKind, 2);
            EXPECT_EQ(event->analyticId, runner.analyticId());
            // A report takes the time of the frame that closed the period.
            EXPECT_EQ(event->timestampMs, c.clock.ms(event->frameNum));
            EXPECT_FALSE(event->hasFrame);
            EXPECT_TRUE(event->zones.empty()) << "a period without data reports no lane";
        }
        // The whole list of events the runner collected must also pass pairEvents' complete check.
        EXPECT_TRUE(pairEvents(runner.events()).complete());
    }
}

// ---------------------------------------------------------------------------
// Speeds and counts

TEST(Statistics, LanesReportTheirMeanSpeedAndVehicleCountInLaneOrder) {
    AnalyticRunner runner;
    // Constructor order is south, north, then a small triangle in the top-left corner that none of
    // the cars reaches; the report must keep that order and skip the triangle.
    adoptStatistics(runner, {southLane(), northLane(), lane("empty", {{0, 0}, {10, 0}, {10, 10}})}, 2.0);
    const std::vector<ScriptedTrack> cars = {
        car(1, cv::Rect2f(0, 80, 60, 40), {8, 0}),     // north, 36 km/h
        car(2, cv::Rect2f(0, 300, 60, 40), {4, 0}),    // south, 18 km/h
        car(3, cv::Rect2f(300, 350, 60, 40), {0, 0}),  // south, parked
    };
    const std::vector<EventPtr> events = runFrames(runner, cars, 0, 50);
    // With the 2 s period from time 0 the only report in frames 0 to 50 is on frame 50.
    ASSERT_EQ(frameNums(events), (std::vector<uint64_t>{50}));
    const AnalyticEvent& report = *events[0];
    ASSERT_EQ(report.zones.size(), 2u) << "the lane without traffic is left out";
    EXPECT_EQ(report.zones[0].zoneId, "south");
    EXPECT_EQ(report.zones[1].zoneId, "north");
    auto zones = zonesOf(report);
    EXPECT_NEAR(zones["north"].values[kZoneAverageSpeed], 36, 1);
    EXPECT_EQ(zones["north"].values[kZoneVehicleCount], 1);
    // The parked car's samples (0 km/h) and the moving car's share the lane
    // mean; both cars are counted.
    EXPECT_NEAR(zones["south"].values[kZoneAverageSpeed], 9, 1);
    EXPECT_EQ(zones["south"].values[kZoneVehicleCount], 2);
    for (const auto& zone : report.zones) {
        // The fields at indices 1 to 3 and the jam figure stay 0 for this traffic.
        EXPECT_EQ(zone.values[1], 0);
        EXPECT_EQ(zone.values[2], 0);
        EXPECT_EQ(zone.values[3], 0);
        EXPECT_EQ(zone.values[kZoneJam], 0);
    }
}

TEST(Statistics, ALaneWhoseSamplesAreAllStillIsNeverReported) {
    AnalyticRunner runner;
    // A 1 s period reports on frames 25, 50 and 75; the south lane holds only the parked car
    // throughout.
    adoptStatistics(runner, {northLane(), southLane()}, 1.0);
    const std::vector<ScriptedTrack> cars = {car(1, cv::Rect2f(0, 80, 60, 40), {8, 0}),
                                             car(2, cv::Rect2f(300, 350, 60, 40), {0, 0})};
    const std::vector<EventPtr> events = runFrames(runner, cars, 0, 75);
    ASSERT_EQ(frameNums(events), (std::vector<uint64_t>{25, 50, 75}));
    for (const EventPtr& event : events) {
        EXPECT_EQ(zonesOf(*event).count("south"), 0u) << "frame " << event->frameNum;
    }
    // The north lane, with its moving car, is still reported in the last period.
    EXPECT_EQ(zonesOf(*events[2]).count("north"), 1u);
}

TEST(Statistics, SpeedsThatCouldNotBeMeasuredStayOutOfTheLaneMean) {
    // The lane reaches below the frame; the second car's anchors (the bottom
    // of its box) lie there, outside the picture, so its speed through the
    // lane cannot be measured (-1).
    AnalyticRunner runner;
    // The lane runs down to row 600, 120 rows below the 480-row frame; car 2's box reaches row
    // 500.
    adoptStatistics(runner, {lane("south", {{0, 240}, {640, 240}, {640, 600}, {0, 600}})}, 2.0);
    const std::vector<ScriptedTrack> cars = {car(1, cv::Rect2f(0, 300, 60, 40), {4, 0}),
                                             car(2, cv::Rect2f(300, 440, 60, 60), {8, 0})};
    const std::vector<EventPtr> events = runFrames(runner, cars, 0, 50);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->zones.size(), 1u);
    // Only car 1's 18 km/h enters the mean: with car 2's 36 km/h it would be about 27.
    EXPECT_NEAR(events[0]->zones[0].values[kZoneAverageSpeed], 18, 1);
}

TEST(Statistics, WithoutACalibrationNoLaneIsReported) {
    AnalyticRunner runner;
    adoptStatistics(runner, {northLane()}, 1.0);
    const std::vector<ScriptedTrack> cars = {car(1, cv::Rect2f(0, 80, 60, 40), {8, 0})};
    // The analytic holds pixelCalibration but the frames carry none.
    const std::vector<EventPtr> events = runFrames(runner, cars, 0, 50, kClock, false);
    // Periods still close on frames 25 and 50; only the lanes are left out.
    ASSERT_EQ(events.size(), 2u);
    for (const EventPtr& event : events) EXPECT_TRUE(event->zones.empty());
}

// Two slow cars give each lane a mean speed for the whole test.
std::vector<ScriptedTrack> paceCars() {
    // Car 100 runs through the north half (centre row 75) and car 101 through the south half
    // (centre row 415), each at 4 px per frame, 18 km/h.
    return {car(100, cv::Rect2f(0, 60, 40, 30), {4, 0}), car(101, cv::Rect2f(0, 400, 40, 30), {4, 0})};
}

TEST(Statistics, AVehicleIsCountedOncePerPeriodInTheFirstLaneThatHoldsIt) {
    AnalyticRunner runner;
    adoptStatistics(runner, {northLane(), southLane()}, 1.6);  // reports on frames 40 and 80
    std::vector<ScriptedTrack> tracks = paceCars();
    // Counted on frame 9 (its tenth point) in the north lane; its centre
    // crosses into the south lane on frame 20.
    tracks.push_back(car(7, cv::Rect2f(300, 180, 60, 40), {0, 2}));
    const std::vector<EventPtr> events = runFrames(runner, tracks, 0, 80);
    ASSERT_EQ(frameNums(events), (std::vector<uint64_t>{40, 80}));
    auto first = zonesOf(*events[0]);
    // First period: the north pace car and car 7, counted there before it crossed; the south lane
    // has only its pace car.
    EXPECT_EQ(first["north"].values[kZoneVehicleCount], 2);
    EXPECT_EQ(first["south"].values[kZoneVehicleCount], 1);
    auto second = zonesOf(*events[1]);
    // Second period: counts start afresh, and car 7 now lies in the south lane, so it is counted
    // there.
    EXPECT_EQ(second["north"].values[kZoneVehicleCount], 1);
    EXPECT_EQ(second["south"].values[kZoneVehicleCount], 2) << "counted again in the next period";
}

TEST(Statistics, AVehicleNeedsTenHistoryPointsToBeCounted) {
    // A car starting on frame 31 has frames 31 to 40, ten points, by the report on frame 40 and is
    // counted; one starting on frame 32 has only nine and is not.
    for (const auto& c : {std::pair<uint64_t, int32_t>{31, 2}, {32, 1}}) {
        SCOPED_TRACE("late car from frame " + std::to_string(c.first));
        AnalyticRunner runner;
        adoptStatistics(runner, {northLane(), southLane()}, 1.6);
        std::vector<ScriptedTrack> tracks = paceCars();
        // Car 8 stays in the north half (centre row 120) at 1 px per frame.
        tracks.push_back(car(8, cv::Rect2f(300, 100, 60, 40), {1, 0}).from(c.first));
        const std::vector<EventPtr> events = runFrames(runner, tracks, 0, 40);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(zonesOf(*events[0])["north"].values[kZoneVehicleCount], c.second);
    }
}

TEST(Statistics, LanesSharingAnIdShareTheirFigures) {
    AnalyticRunner runner;
    // Two lanes with the same id become one zone: both pace cars are counted in it and their equal
    // speeds give the 18 km/h mean.
    adoptStatistics(runner,
                    {lane("road", {{0, 0}, {640, 0}, {640, 240}, {0, 240}}),
                     lane("road", {{0, 240}, {640, 240}, {640, 480}, {0, 480}})},
                    2.0);
    const std::vector<EventPtr> events = runFrames(runner, paceCars(), 0, 50);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->zones.size(), 1u);
    EXPECT_EQ(events[0]->zones[0].zoneId, "road");
    EXPECT_EQ(events[0]->zones[0].values[kZoneVehicleCount], 2);
    EXPECT_NEAR(events[0]->zones[0].values[kZoneAverageSpeed], 18, 1);
}

TEST(Statistics, EachReportedLaneIsLoggedWithItsIdAsItStands) {
    // The lane id is the host's: it reaches the log quoted, never as a format.
    AnalyticRunner runner;
    // The id holds braces and a percent sign; the single lane covers the whole frame, so both pace
    // cars fall in it.
    adoptStatistics(runner, {lane("{} %s {:x}", {{0, 0}, {640, 0}, {640, 480}, {0, 480}})}, 2.0);
    const std::vector<EventPtr> events = runFrames(runner, paceCars(), 0, 50);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->zones.size(), 1u);
    // linesWith picks the debug lines holding this exact text; the one report gives one such line.
    const auto lines = linesWith(*runner.logSink(), spdlog::level::debug, "on Lane \"{} %s {:x}\" Car Count 2,");
    EXPECT_EQ(lines.size(), 1u);
}

// ---------------------------------------------------------------------------
// Jams

TEST(Statistics, ThreeCrawlingCarsWhollyInsideTheLaneMakeAJam) {
    AnalyticRunner runner;
    adoptStatistics(runner, {northLane()}, 2.0);
    // Creeping at 0.2 px per frame (0.9 km/h measured) with the tracker's
    // speed of 2 km/h: slow under the 3 km/h limit.
    std::vector<ScriptedTrack> cars;
    for (uint64_t id = 1; id <= 3; ++id) {
        // Cars stand at x 100, 200 and 300 with boxes from row 100 to 140, wholly inside the north
        // half.
        cars.push_back(car(id, cv::Rect2f(100.0f * id, 100, 60, 40), {0.2f, 0}).speedKmh(2));
    }
    const std::vector<EventPtr> events = runFrames(runner, cars, 0, 100);
    // One jammed run of three slow cars gives the figure 3 in each period.
    ASSERT_EQ(frameNums(events), (std::vector<uint64_t>{50, 100}));
    for (const EventPtr& event : events) {
        const auto zones = zonesOf(*event);
        ASSERT_EQ(zones.count("north"), 1u);
        EXPECT_EQ(zones.at("north").values[kZoneJam], 3) << "frame " << event->frameNum;
    }
    // The three crawling cars are also counted as vehicles.
    EXPECT_EQ(zonesOf(*events[0]).at("north").values[kZoneVehicleCount], 3);

    // A car partly outside the lane does not take part: two are no jam.
    AnalyticRunner straddling;
    adoptStatistics(straddling, {northLane()}, 2.0);
    // Car 3's box now spans rows 220 to 260, past the north lane's lower edge at 240.
    cars[2] = car(3, cv::Rect2f(300, 220, 60, 40), {0.2f, 0}).speedKmh(2);
    const std::vector<EventPtr> none = runFrames(straddling, cars, 0, 50);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(zonesOf(*none[0]).at("north").values[kZoneJam], 0);
}

// ---------------------------------------------------------------------------
// Direction flags for the analytics after it

TEST(Statistics, MarksVehiclesDrivingAgainstTheLaneInTheFramesRecords) {
    AnalyticRunner runner;
    // Under kClock a 60 s period does not close within frames 0 to 60, so only the records' flags
    // are checked.
    adoptStatistics(runner, {lane("eastbound", {{0, 0}, {640, 0}, {640, 480}, {0, 480}}, {1, 0})}, 60.0);
    const std::vector<ScriptedTrack> cars = {car(1, cv::Rect2f(500, 100, 60, 40), {-4, 0}),   // against
                                             car(2, cv::Rect2f(60, 300, 60, 40), {4, 0})};    // with
    FramePtr frame;
    for (uint64_t n = 0; n <= 60; ++n) {
        // Only the last frame is kept; its records carry the flags set while processing it.
        frame = frameAt(n, cars);
        runner.process(frame);
    }
    ASSERT_EQ(frame->metainfo_.vehicleTracks_.size(), 2u);
    for (const TrackMetainfo& record : frame->metainfo_.vehicleTracks_) {
        const bool wrong = (record.analyticFlags & TrackMetainfo::FLAG_WRONG_DIRECTION) != 0;
        EXPECT_EQ(wrong, record.id == 1) << "track " << record.id;
    }
}

// ---------------------------------------------------------------------------
// Through the factory

TEST(Statistics, FactoryBuildsItFromItsLanesAndPeriod) {
    an::v1::RoadLane north;
    north.id = "north";
    north.normalized = true;
    // Fractions of the frame: at 640 x 480 this is the upper half, the same area as northLane.
    north.normalizedPoints = {{0, 0}, {1, 0}, {1, 0.5f}, {0, 0.5f}};
    an::v1::AnalyticParams host;
    host.analyticId = "stats";
    host.attachImages = true;  // statistics events never carry one
    // The settings' period of 1 s reports on frames 25 and 50.
    host.statistics = std::make_unique<an::v1::StatisticsSettings>(std::vector<an::v1::RoadLane>{north}, 1.0);

    AnalyticRunner runner;
    // The factory gets the host block and pixelCalibration.
    an::core::Analytic& analytic = runner.build(an::core::AnalyticSpecificParams(host), pixelCalibration());
    EXPECT_NE(dynamic_cast<StatisticsAnalytic*>(&analytic), nullptr);
    // attachImages is set in the block, yet the built analytic reports false.
    EXPECT_FALSE(analytic.attachImages());
    const std::vector<EventPtr> events = runFrames(runner, paceCars(), 0, 50);
    ASSERT_EQ(frameNums(events), (std::vector<uint64_t>{25, 50}));
    for (const EventPtr& event : events) {
        EXPECT_EQ(event->analyticId, "stats");
        EXPECT_FALSE(event->hasFrame);
    }
    ASSERT_EQ(events[1]->zones.size(), 1u);
    EXPECT_EQ(events[1]->zones[0].zoneId, "north");
    // Only pace car 100 runs in the upper half.
    EXPECT_EQ(events[1]->zones[0].values[kZoneVehicleCount], 1);
}

}  // namespace
