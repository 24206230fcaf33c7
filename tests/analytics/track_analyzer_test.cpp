// The lane track analyzer: lanes and rescaling, flow history, the jam test,
// speed samples, direction votes and the passes the lane analytics call.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/track_analyzer/track_analyzer.h"
#include "support/analytics_kit.h"
#include "support/core_frames.h"
#include "support/scripted_tracks.h"

namespace {

using an::core::AnalyzedLane;
using an::core::FrameCore;
using an::core::GroundCalibration;
using an::core::LaneSpeedSample;
using an::core::ObjectClass;
using an::core::RoadLane;
using an::core::TrackAnalyzer;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;
using an::test::FrameBuilder;
using an::test::ScriptedTrack;

// Each frame lasts 40 ms, so frame n is at n x 40 ms: frameAt(9999) is at 399.96 s, and the
// scripted tracks have one entry per frame at these times.
constexpr uint64_t kFrameMs = 40;  // 25 fps
const cv::Size kFrameSize(1280, 720);
// These are the analytic flag bits the tests set before a pass and read after it. They are ORed
// together where a case needs two of them, as in kWrong | kStopped.
constexpr int32_t kWrong = TrackMetainfo::FLAG_WRONG_DIRECTION;
constexpr int32_t kStopped = TrackMetainfo::FLAG_STOPPED;
constexpr int32_t kNotVehicle = TrackMetainfo::FLAG_NOT_VEHICLE;
// Image y grows downwards, so (0, -1) points up the frame. It is the default lane direction, and a
// motion with positive y runs against it.
const cv::Point2f kUp(0, -1);

// ---- scenes, on the analytics test kit ----

std::shared_ptr<FrameCore> frameAt(uint64_t number, uint64_t timeMs, cv::Size size = kFrameSize) {
    // The frame carries only a number, a time and a size, with no calibration and no tracks. That
    // is all preprocess needs to rescale the lanes.
    return FrameBuilder(size).number(number).timeMs(timeMs).build();
}
// Here the time comes from the frame number at 25 fps, so frame 139 is at 5560 ms.
std::shared_ptr<FrameCore> frameAt(uint64_t number) { return frameAt(number, number * kFrameMs); }

// diag(1 / pixelsPerMetre, 1 / pixelsPerMetre, 1).
GroundCalibration calibration(float pixelsPerMetre) { return *an::test::pixelCalibration(1.0 / pixelsPerMetre); }

// This is the kit's rectangular lane, with the direction defaulting to kUp when a test gives none.
RoadLane rectLane(const std::string& id, const cv::Rect2f& r, cv::Point2f direction = kUp) {
    return an::test::rectLane(id, r, direction);
}

// The record of a scripted track that moves in a straight line, on its
// `entries`-th frame: entry i is on frame firstFrame + i, 40 ms apart, with the
// box moved by i x velocity and the anchor at the bottom centre of the box; no
// flow vectors and no speed unless a test sets them.
TrackMetainfo linearTrack(uint64_t id, const cv::Rect2f& box, cv::Point2f velocity, uint64_t firstFrame, int entries,
                          float score = 0.9f, ObjectClass cls = ObjectClass::Car) {
    // The record is taken on the track's last frame, firstFrame + entries - 1, so its history
    // holds exactly `entries` entries. For example, 100 and 40 give frames 100 to 139, ending at
    // 5.56 s.
    return *ScriptedTrack(id, box, velocity)
                .ofClass(cls)
                .from(firstFrame)
                .frameSize(kFrameSize)
                .confidence(score)
                .flowPoints(0)
                .recordAt(firstFrame + static_cast<uint64_t>(entries) - 1);
}

// The track stands still from frame 1. Only its reported speed and mean score are set afterwards,
// and the jam cases change just the speed to make a track slow, fast or unmeasured (-1).
TrackMetainfo standing(uint64_t id, const cv::Rect2f& box, double speed, int entries = 20, float meanScore = 0.8f) {
    TrackMetainfo track = linearTrack(id, box, {0, 0}, 1, entries);
    track.speed = speed;
    track.meanScore = meanScore;
    return track;
}

// A direction (unit vector) at the given angle from kUp.
cv::Point2f atAngleFromUp(double degrees, float length) {
    // The degrees are turned into radians. x = sin and y = -cos put 0 degrees on kUp, 90 on
    // (length, 0) and 180 on (0, length), which is straight down.
    const double r = degrees * CV_PI / 180.0;
    return {static_cast<float>(std::sin(r)) * length, static_cast<float>(-std::cos(r)) * length};
}

// This is the time of the newest history entry in seconds. The direction and speed calls take it
// as the current time, so for a track ending on frame 139 it is 5.56.
double now(const TrackMetainfo& track) { return an::core::msToSeconds(track.history.back().timestampMs); }

// ---- lanes ----

TEST(TrackAnalyzerLanes, SetLanesKeepsLearntStateAndRescalesOnNextFrame) {
    TrackAnalyzer analyzer;
    // The flag `true` marks the points as fractions of the frame. The pixel point list is empty
    // until a frame gives a size.
    RoadLane normalised("n", {}, {{0.25f, 0}, {0.75f, 0}, {0.75f, 1}, {0.25f, 1}}, true, kUp);
    analyzer.setLanes({rectLane("a", {0, 0, 100, 100}), normalised});
    ASSERT_EQ(analyzer.getLanes().size(), 2u);

    // The first frame sets the size and rescales the fractions. With 640 x 480, 0.25 and 0.75 of
    // the width give 160 and 480, and a height of 1 gives 480, which is `scaled`.
    analyzer.preprocess({}, {}, *frameAt(1, 40, {640, 480}));
    EXPECT_EQ(analyzer.frameSize(), cv::Size(640, 480));
    const std::vector<cv::Point2f> scaled{{160, 0}, {480, 0}, {480, 480}, {160, 480}};
    EXPECT_EQ(analyzer.getLanes()[1].lane.points, scaled);
    // A lane given in pixels keeps its points on rescaling.
    EXPECT_EQ(analyzer.getLanes()[0].lane.points, rectLane("a", {0, 0, 100, 100}).points) << "pixel lane untouched";

    // Learnt state survives new lanes; lastJamTime does not.
    AnalyzedLane& first = analyzer.getLanes()[0];
    // Learnt state is planted on lane 0 to see which parts survive the next setLanes.
    first.lastJamTime = 50.0;
    first.slowCount = 4;
    first.speedStats.samples[7] = LaneSpeedSample{};
    // Lane "b" replaces "a" at the same index and inherits its slow count and samples even though
    // the ids differ, so the state is carried over by position.
    analyzer.setLanes({rectLane("b", {0, 0, 50, 50}), normalised, rectLane("c", {0, 0, 10, 10})});
    ASSERT_EQ(analyzer.getLanes().size(), 3u);
    EXPECT_EQ(analyzer.getLanes()[0].lane.id, "b");
    // The jam time is reset to -1, so a new lane set starts with no recent jam.
    EXPECT_EQ(analyzer.getLanes()[0].lastJamTime, -1.0);
    EXPECT_EQ(analyzer.getLanes()[0].slowCount, 4);
    EXPECT_EQ(analyzer.getLanes()[0].speedStats.samples.size(), 1u);
    // The frame size is cleared as well, which forces the next preprocess to rescale even at the
    // same size.
    EXPECT_EQ(analyzer.frameSize(), cv::Size(0, 0));
    // The normalised lane keeps only its fractions until a frame arrives.
    EXPECT_TRUE(analyzer.getLanes()[1].lane.points.empty()) << "the given lane, not yet scaled";

    // The first frame after setLanes rescales even at the size seen before.
    analyzer.preprocess({}, {}, *frameAt(2, 80, {640, 480}));
    // The same 640 x 480 size as before still rescales, because setLanes cleared the size.
    EXPECT_EQ(analyzer.getLanes()[1].lane.points, scaled);

    // The lane set the analytics test points against follows the records,
    // and both follow a change of frame size.
    analyzer.preprocess({}, {}, *frameAt(3, 120, {800, 480}));
    const std::vector<cv::Point2f> wider{{200, 0}, {600, 0}, {600, 480}, {200, 480}};
    // The prepared lane set has one entry per lane, with the same points, and it is rebuilt
    // together with the records on a size change.
    ASSERT_EQ(analyzer.laneSet().size(), 3u);
    EXPECT_EQ(analyzer.getLanes()[1].lane.points, wider);
    for (std::size_t i = 0; i < 3; ++i) {
        // Each prepared lane is compared with its record, index by index, for all three lanes.
        EXPECT_EQ(analyzer.laneSet().prepared()[i].points(), analyzer.getLanes()[i].lane.points) << i;
    }
    // The point x = 550 lies between the edges at 200 and 600, and x = 170 lies left of the 200
    // edge.
    EXPECT_TRUE(analyzer.laneSet().prepared()[1].containsStrictly({550, 240}));
    EXPECT_FALSE(analyzer.laneSet().prepared()[1].containsStrictly({170, 240}));

    // The copies are plain RoadLane values that keep each lane's id and direction.
    const std::vector<RoadLane> copies = analyzer.copyLanes();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[2].id, "c");
    EXPECT_EQ(copies[1].direction, kUp);

    // Shrinking to one lane still carries over lane 0's state: the one sample came from "a"
    // through "b".
    analyzer.setLanes({rectLane("d", {0, 0, 10, 10})});
    ASSERT_EQ(analyzer.getLanes().size(), 1u);
    EXPECT_EQ(analyzer.getLanes()[0].speedStats.samples.size(), 1u);
}

TEST(TrackAnalyzerFlow, MedianPerFrameLastTenEntriesAndOnlyListedTracks) {
    TrackAnalyzer analyzer;
    TrackMetainfo a(1, 0);
    // The stored value is the median of the x values and of the y values. For a, x 1, 5, 3 gives 3
    // and y 2, 9, 4 gives 4, so the result is (3, 4).
    a.flowVectors = {{1, 2}, {5, 9}, {3, 4}};
    TrackMetainfo b(2, 0);  // no flow vectors: (0, 0)
    TrackMetainfo c(3, 0);
    // For c, x 1 and 3 average to 2 and y -4 and -2 average to -3, so the result is (2, -3).
    c.flowVectors = {{1, -4}, {3, -2}};  // even count: mean of the middle two

    // Each call appends one median per listed track.
    analyzer.updateFlowHistory({a, b, c});
    ASSERT_NE(analyzer.flowHistory(1), nullptr);
    EXPECT_EQ(analyzer.flowHistory(1)->back(), cv::Point2f(3, 4));
    EXPECT_EQ(analyzer.flowHistory(2)->back(), cv::Point2f(0, 0));
    EXPECT_EQ(analyzer.flowHistory(3)->back(), cv::Point2f(2, -3));

    // Track 1 now has 1 + 14 = 15 values. Only the newest kFlowHistoryLength are kept, so after
    // dropping the oldest the history runs from i = 4 to i = 13.
    for (int i = 0; i < 14; ++i) {
        a.flowVectors = {{static_cast<float>(i), 0}};
        analyzer.updateFlowHistory({a, c});
    }
    ASSERT_NE(analyzer.flowHistory(1), nullptr);
    ASSERT_EQ(analyzer.flowHistory(1)->size(), TrackAnalyzer::kFlowHistoryLength);
    EXPECT_EQ(analyzer.flowHistory(1)->front(), cv::Point2f(4, 0));
    EXPECT_EQ(analyzer.flowHistory(1)->back(), cv::Point2f(13, 0));
    // Track 2 is left out of every later call, so its history is removed rather than kept stale.
    EXPECT_EQ(analyzer.flowHistory(2), nullptr) << "a track missing from the list is forgotten";
    EXPECT_EQ(analyzer.flowHistoryCount(), 2u);

    // An empty list removes every history.
    analyzer.updateFlowHistory({});
    EXPECT_EQ(analyzer.flowHistoryCount(), 0u);
}

// ---- jam test ----

const cv::Rect2f kJamLaneRect(200, 0, 800, 720);

TEST(TrackAnalyzerJam, CheckLaneJamTable) {
    // 20 px per metre. Without a ground calibration no jam is found at all, as the next test
    // shows.
    const GroundCalibration calib = calibration(20);
    const cv::Rect2f box(300, 300, 60, 100);
    // The default speed of 2 km/h is below the limit of 3 that most cases use.
    auto slow = [&](uint64_t id, double speed = 2.0) { return standing(id, box, speed); };
    auto flagged = [&](TrackMetainfo t, int32_t flags) {
        t.analyticFlags = flags;
        return t;
    };
    // 15 entries, only `confident` of the last 15 with confidence above 0.4.
    auto fewConfident = [&](uint64_t id, int confident) {
        TrackMetainfo t = standing(id, box, 2.0, 15);
        // Scores of 0.4 count as not confident, so only the newest `confident` of the 15 entries
        // count.
        for (int i = 0; i < 15 - confident; ++i) t.history[static_cast<std::size_t>(i)].score = 0.4f;
        return t;
    };
    // 20 entries: 4 confident among the last 15, more before them.
    TrackMetainfo confidentLongAgo = standing(8, box, 2.0, 20);
    // The last 15 entries are indices 5 to 19. Indices 5 to 15 are set to 0.4, which leaves 16 to
    // 19, four confident ones. The confident entries 0 to 4 lie before the window.
    for (std::size_t i = 5; i < 16; ++i) confidentLongAgo.history[i].score = 0.4f;
    // Box wholly outside the lane, anchors inside it.
    TrackMetainfo boxOutside = standing(9, {1100, 300, 60, 100}, 2.0);
    // The box spans x 1100 to 1160, beyond the lane's right edge at 1000, while every anchor sits
    // at (600, 400) inside it. A share of 0 accepts the track on its anchors, and a share of 0.5
    // rejects it.
    for (auto& e : boxOutside.history) e.anchor = {600, 400};

    // minSlow is the number of slow vehicles needed, slowKmh the speed limit and share the box
    // overlap asked for. jammed and slowCount are the expected results.
    struct Case {
        const char* name;
        std::vector<TrackMetainfo> tracks;
        int32_t minSlow;
        int32_t slowKmh;
        float share;
        bool jammed;
        int32_t slowCount;
    };
    // The rows show the rules. A track is slow strictly below the limit and fast strictly above
    // twice the limit, so 6.5 vetoes while 5 and 6 do not. Unmeasured tracks and non-vehicles
    // count for neither side. Stopped cars count as slow. With a limit of 0, 2 km/h is fast and 0
    // km/h is neither.
    const std::vector<Case> cases{
        {"three slow", {slow(1), slow(2), slow(3)}, 3, 3, 1.0f, true, 3},
        {"two slow, three needed", {slow(1), slow(2)}, 3, 3, 1.0f, false, 0},
        {"a fast one vetoes", {slow(1), slow(2), slow(3), slow(4, 6.5)}, 3, 3, 1.0f, false, 0},
        {"between the limit and twice it: neither", {slow(1), slow(2), slow(3), slow(4, 5.0)}, 3, 3, 1.0f, true, 3},
        {"exactly twice the limit: not fast", {slow(1), slow(2), slow(3), slow(4, 6.0)}, 3, 3, 1.0f, true, 3},
        {"unmeasured speed: neither", {slow(1), slow(2), slow(4, -1.0)}, 3, 3, 1.0f, false, 0},
        {"unmeasured does not veto", {slow(1), slow(2), slow(3), slow(4, -1.0)}, 3, 3, 1.0f, true, 3},
        {"speed at the limit is not slow", {slow(1), slow(2), slow(3, 3.0)}, 3, 3, 1.0f, false, 0},
        {"14 entries are too few", {slow(1), slow(2), standing(3, box, 2.0, 14)}, 3, 3, 1.0f, false, 0},
        {"15 entries suffice", {slow(1), slow(2), standing(3, box, 2.0, 15)}, 3, 3, 1.0f, true, 3},
        {"5 confident in-lane points of 15 count", {slow(1), slow(2), fewConfident(3, 5)}, 3, 3, 1.0f, true, 3},
        {"4 do not", {slow(1), slow(2), fewConfident(3, 4)}, 3, 3, 1.0f, false, 0},
        {"only the last 15 entries are read", {slow(1), slow(2), confidentLongAgo}, 3, 3, 1.0f, false, 0},
        {"a wrong-direction car is ignored", {slow(1), slow(2), slow(3), flagged(slow(4, 50), kWrong)}, 3, 3, 1.0f,
         true, 3},
        {"a non-vehicle is ignored", {slow(1), slow(2), flagged(slow(3), kNotVehicle)}, 3, 3, 1.0f, false, 0},
        {"a stopped car counts", {slow(1), slow(2), flagged(slow(3), kStopped)}, 3, 3, 1.0f, true, 3},
        {"no vehicle with a minimum of 0", {}, 0, 3, 1.0f, true, 0},
        {"limit 0: nobody slow, movers fast", {slow(1), slow(2)}, 0, 0, 1.0f, false, 0},
        {"limit 0: standing still is neither", {slow(1, 0.0)}, 0, 0, 1.0f, true, 0},
        {"box outside, anchors inside, share 0", {slow(1), slow(2), boxOutside}, 3, 3, 0.0f, true, 3},
        {"box outside, anchors inside, share 0.5", {slow(1), slow(2), boxOutside}, 3, 3, 0.5f, false, 0},
    };
    // Each case starts from a jam at 50 s and a count of 9. A case with no jam must leave both
    // untouched, and a jam must write the time 100 and the new count.
    for (const Case& c : cases) {
        AnalyzedLane lane;
        lane.lane = rectLane("l", kJamLaneRect);
        lane.lastJamTime = 50.0;
        lane.slowCount = 9;
        // The current time of 100 s is the value written into lastJamTime on a jam.
        an::core::checkLaneJam(lane, calib, c.tracks, c.minSlow, c.slowKmh, 100.0, c.share);
        EXPECT_EQ(lane.lastJamTime, c.jammed ? 100.0 : 50.0) << c.name;
        EXPECT_EQ(lane.slowCount, c.jammed ? c.slowCount : 9) << c.name;
    }
}

TEST(TrackAnalyzerJam, MeanConfidenceOfSlowVehiclesAndNoCalibration) {
    const cv::Rect2f box(300, 300, 60, 100);
    // With a limit of 5, the speeds 1, 2 and 0 are slow, and 8 is under twice the limit, so it
    // does not veto. The mean confidence of the slow tracks is (0.6 + 0.7 + 0.8) / 3 = 0.7, and
    // the 0.1 of the faster track is left out.
    const std::vector<TrackMetainfo> tracks{standing(1, box, 1.0, 20, 0.6f), standing(2, box, 8.0, 20, 0.1f),
                                            standing(3, box, 2.0, 20, 0.7f), standing(4, box, 0.0, 20, 0.8f)};
    AnalyzedLane lane;
    lane.lane = rectLane("l", kJamLaneRect);
    an::core::checkLaneJam(lane, calibration(20), tracks, 3, 5, 12.5, 1.0f);
    EXPECT_EQ(lane.lastJamTime, 12.5);
    EXPECT_EQ(lane.slowCount, 3);
    EXPECT_NEAR(lane.meanSlowConfidence, 0.7f, 1e-6);

    AnalyzedLane uncalibrated;
    uncalibrated.lane = rectLane("l", kJamLaneRect);
    // A default GroundCalibration gives no jam even with a minimum of 0 and a share of 0.
    an::core::checkLaneJam(uncalibrated, GroundCalibration(), tracks, 0, 5, 12.5, 0.0f);
    EXPECT_EQ(uncalibrated.lastJamTime, -1.0) << "no ground calibration, no jam";
}

TEST(TrackAnalyzerJam, PassTestsEveryThirdFrameAndReadsFlagsOfEarlierAnalytics) {
    TrackAnalyzer analyzer;
    analyzer.setLanes({rectLane("l", kJamLaneRect)});
    const cv::Rect2f box(300, 300, 60, 100);
    std::vector<uint64_t> jammedOn;
    // The frames are 0 to 8 at 1000 + n x 40 ms, with three slow cars and one at 40 km/h, far
    // above twice the limit.
    for (uint64_t n = 0; n <= 8; ++n) {
        auto frame = FrameBuilder(kFrameSize)
                         .number(n)
                         .timeMs(1000 + n * kFrameMs)
                         .calibration(calibration(20))
                         .tracks({standing(1, box, 2.0), standing(2, box, 2.0), standing(3, box, 2.0),
                                  standing(4, box, 40.0)})
                         .build();
        // An analytic before this one marked the fast car as driving the
        // wrong way on frame 7 only.
        if (n == 7) frame->metainfo_.vehicleTracks_[3].analyticFlags = kWrong;
        // A jam shows as a change of lastJamTime, so this value is compared after the pass.
        const double before = analyzer.getLanes()[0].lastJamTime;
        // The jam test runs on frames 1, 4 and 7 here. On 1 and 4 the fast car vetoes. On 7 it is
        // flagged as wrong-way and ignored, so the jam time is 1000 + 7 x 40 ms = 1.28 s.
        analyzer.processTracksForJam(frame, 3, 3, 1.0f);
        if (analyzer.getLanes()[0].lastJamTime != before) jammedOn.push_back(n);
        // The pass reads the flags set by earlier analytics and writes none of its own.
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[3].analyticFlags, n == 7 ? kWrong : 0) << "nothing written";
    }
    EXPECT_EQ(jammedOn, std::vector<uint64_t>{7});
    EXPECT_DOUBLE_EQ(analyzer.getLanes()[0].lastJamTime, 1.28);

    // With a minimum of 0 an empty lane is jammed on frames 1, 4 and 7 only.
    TrackAnalyzer empty;
    // With no tracks and a minimum of 0, every test frame is jammed, which exposes on which frames
    // the test runs.
    empty.setLanes({rectLane("l", kJamLaneRect)});
    jammedOn.clear();
    for (uint64_t n = 0; n <= 8; ++n) {
        auto frame = FrameBuilder(kFrameSize).number(n).timeMs(1000 + n * kFrameMs).calibration(calibration(20)).build();
        const double before = empty.getLanes()[0].lastJamTime;
        empty.processTracksForJam(frame, 0, 3, 0.0f);
        if (empty.getLanes()[0].lastJamTime != before) jammedOn.push_back(n);
    }
    EXPECT_EQ(jammedOn, (std::vector<uint64_t>{1, 4, 7}));
}

// ---- speed samples ----

const cv::Rect2f kSpeedLaneRect(200, 200, 800, 520);

TEST(TrackAnalyzerSpeed, SampleBetweenFirstAndLastInLanePoints) {
    TrackAnalyzer analyzer;
    AnalyzedLane lane;
    lane.lane = rectLane("l", kSpeedLaneRect);
    // Driving down at 4 px per frame (5 m/s at 20 px/m); the anchor is at
    // y = 100 + 4 i and lies strictly inside the lane (y > 200) from entry 26.
    const TrackMetainfo car = linearTrack(5, {400, 0, 60, 100}, {0, 4}, 100, 40);
    // The pass time is 9.0 s, and at least 4 in-lane points are needed for a sample.
    analyzer.collectLaneSpeedSamples(lane, calibration(20), {car}, kFrameSize, 9.0, 4);
    // The first pass that samples sets firstSampleTime to its own time.
    EXPECT_EQ(lane.speedStats.firstSampleTime, 9.0);
    ASSERT_EQ(lane.speedStats.samples.count(5), 1u);
    const LaneSpeedSample& s = lane.speedStats.samples.at(5);
    EXPECT_EQ(s.firstIndex, 26);  // anchor y = 100 + 4 * 26 = 204 is the first above 200
    EXPECT_EQ(s.lastIndex, 39);
    EXPECT_NEAR(s.speed, 18.0f, 1e-3);
    // The sample is stamped with the track's newest entry time, not with the pass time of 9.0.
    EXPECT_DOUBLE_EQ(s.time, now(car));
    EXPECT_EQ(s.trackId, 5u);
    EXPECT_TRUE(s.valid);

    // A later pass keeps the first pass time and replaces the track's sample.
    const TrackMetainfo later = linearTrack(5, {400, 0, 60, 100}, {0, 2}, 100, 60);
    // The same track id replaces its sample, and the pass time of 11 does not move
    // firstSampleTime.
    analyzer.collectLaneSpeedSamples(lane, calibration(20), {later}, kFrameSize, 11.0, 4);
    EXPECT_EQ(lane.speedStats.firstSampleTime, 9.0);
    ASSERT_EQ(lane.speedStats.samples.size(), 1u);
    EXPECT_NEAR(lane.speedStats.samples.at(5).speed, 9.0f, 1e-3);
    EXPECT_DOUBLE_EQ(lane.speedStats.samples.at(5).time, now(later));
}

TEST(TrackAnalyzerSpeed, WhoGivesWhichSample) {
    const GroundCalibration calib = calibration(20);
    // The anchors run from y 400 to 476, all 20 of them inside the lane's y range of 200 to 720.
    const TrackMetainfo base = linearTrack(1, {400, 300, 60, 100}, {0, 4}, 100, 20);
    auto with = [&](auto change) {
        TrackMetainfo t = base;
        change(t);
        return t;
    };
    struct Case {
        const char* name;
        TrackMetainfo track;
        const GroundCalibration* calibration;
        int32_t points;
        bool sampled;
        float speed;
        bool valid;
    };
    const GroundCalibration none;
    // At 16 px/m the 96 px box is exactly 6 m wide, and 4 px per frame is 100 / 16 = 6.25 m/s, or
    // 22.5 km/h.
    const GroundCalibration sixteen = calibration(16);  // 96 px are exactly 6 m
    // The rows show the rules. A sample needs the asked number of in-lane points and more than 3
    // entries. Widths from 6 m up, wrong-way tracks and non-vehicles give invalid samples. A
    // missing calibration or a zero time span gives a speed of -1, and a track with no point in
    // the lane gives no sample even when 0 points are asked.
    const std::vector<Case> cases{
        {"measured", base, &calib, 4, true, 18.0f, true},
        {"exactly 6 m wide: invalid", linearTrack(1, {400, 300, 96, 100}, {0, 4}, 100, 20), &sixteen, 4, true,
         22.5f, false},
        {"all 20 points needed and there", base, &calib, 20, true, 18.0f, true},
        {"21 points needed", base, &calib, 21, false, 0, false},
        {"3 entries are too few", linearTrack(1, {400, 300, 60, 100}, {0, 4}, 100, 3), &calib, 1, false, 0, false},
        {"no calibration: not measured", base, &none, 4, true, -1.0f, true},
        {"wrong direction: invalid", with([](TrackMetainfo& t) { t.analyticFlags = kWrong; }), &calib, 4, true, 18.0f,
         false},
        {"not a vehicle: invalid", with([](TrackMetainfo& t) { t.analyticFlags = kNotVehicle; }), &none, 4, true,
         -1.0f, false},
        {"stopped: valid", with([](TrackMetainfo& t) { t.analyticFlags = kStopped; }), &calib, 4, true, 18.0f, true},
        {"wider than 6 m: invalid", linearTrack(1, {400, 300, 121, 100}, {0, 4}, 100, 20), &calib, 4, true, 18.0f,
         false},
        {"just under 6 m: valid", linearTrack(1, {400, 300, 119, 100}, {0, 4}, 100, 20), &calib, 4, true, 18.0f,
         true},
        {"same time at both ends: not measured", with([](TrackMetainfo& t) {
             // With every entry at the same time, no time passes between the first and last
             // in-lane points, so the speed is reported as -1 instead.
             for (auto& e : t.history) e.timestampMs = 5000;
         }),
         &calib, 4, true, -1.0f, true},
        {"no point in the lane, no points asked", linearTrack(1, {10, 10, 20, 20}, {0, 0}, 100, 20), &calib, 0, false,
         0, false},
        {"empty history", TrackMetainfo(1, 0), &calib, 0, false, 0, false},
    };
    // A fresh analyzer and lane per case keep samples from leaking between rows.
    for (const Case& c : cases) {
        TrackAnalyzer analyzer;
        AnalyzedLane lane;
        lane.lane = rectLane("l", kSpeedLaneRect);
        analyzer.collectLaneSpeedSamples(lane, *c.calibration, {c.track}, kFrameSize, 9.0, c.points);
        // ASSERT stops the case before at() reads a sample that is not there.
        ASSERT_EQ(lane.speedStats.samples.count(1), c.sampled ? 1u : 0u) << c.name;
        if (!c.sampled) continue;
        EXPECT_NEAR(lane.speedStats.samples.at(1).speed, c.speed, 1e-3) << c.name;
        EXPECT_EQ(lane.speedStats.samples.at(1).valid, c.valid) << c.name;
    }
}

TEST(TrackAnalyzerSpeed, ExcludedTracksGiveNoSamples) {
    TrackAnalyzer analyzer;
    analyzer.setLanes({rectLane("a", kSpeedLaneRect), rectLane("b", kSpeedLaneRect)});
    const TrackMetainfo car = linearTrack(3, {400, 300, 60, 100}, {0, 4}, 100, 20);
    for (AnalyzedLane& lane : analyzer.getLanes()) {
        analyzer.collectLaneSpeedSamples(lane, calibration(20), {car}, kFrameSize, 9.0, 4);
    }
    // Excluding a track removes its samples from every lane, and later passes no longer sample it.
    analyzer.excludeTracks({3});
    for (AnalyzedLane& lane : analyzer.getLanes()) {
        EXPECT_TRUE(lane.speedStats.samples.empty());
        analyzer.collectLaneSpeedSamples(lane, calibration(20), {car}, kFrameSize, 10.0, 4);
        EXPECT_TRUE(lane.speedStats.samples.empty());
    }
}

// The speed pass samples the frame's Car tracks (lost ones too) on every frame.
std::shared_ptr<FrameCore> speedFrame(uint64_t number, uint64_t timeMs, const std::vector<TrackMetainfo>& cars) {
    // Frames for the speed pass carry the 20 px/m calibration.
    return FrameBuilder(kFrameSize).number(number).timeMs(timeMs).calibration(calibration(20)).tracks(cars).build();
}

TEST(TrackAnalyzerSpeed, OwnSamplesAreDroppedAfterTheLongestWindow) {
    // The last entry is on frame 119 + 231 = 250, at 250 x 40 ms = 10 s.
    const TrackMetainfo car = linearTrack(1, {400, 300, 60, 100}, {0, 4}, 231, 20);  // last entry at 10 s
    TrackMetainfo bike = car;
    bike.id = 2;
    // The copy differs only in id and class, so the one sample that remains shows that only Car
    // tracks are sampled.
    bike.classId = an::core::toInt(ObjectClass::Bicycle);
    // The kept age is the larger of 3600 s and the configured window, so a window of 0 still keeps
    // an hour.
    for (const double window : {0.0, 7200.0}) {
        TrackAnalyzer analyzer;
        analyzer.setSpeedSampleWindow(window);
        analyzer.setLanes({rectLane("l", kSpeedLaneRect)});
        analyzer.processTracksForSpeed(speedFrame(251, 10040, {car, bike}));
        auto& samples = analyzer.getLanes()[0].speedStats.samples;
        ASSERT_EQ(samples.size(), 1u) << "Car tracks only";
        const double kept = std::max(3600.0, window);
        // At 10 + kept seconds, the sample taken at 10 s is exactly as old as the window allows.
        analyzer.processTracksForSpeed(speedFrame(252, static_cast<uint64_t>((10.0 + kept) * 1000), {}));
        EXPECT_EQ(samples.size(), 1u) << "exactly the longest window old: kept";
        // Another 1.5 s makes the sample older than the window.
        analyzer.processTracksForSpeed(speedFrame(253, static_cast<uint64_t>((10.0 + kept + 1.5) * 1000), {}));
        EXPECT_TRUE(samples.empty()) << "older than the longest window: dropped";
    }
}

// ---- direction votes ----

const cv::Rect2f kWideLane(60, 0, 1160, 720);

// These are the vote counters checkTrackDirectionInLane adds to, passed by reference.
struct Votes {
    int32_t wrong = 0;
    int32_t right = 0;
};

// The defaults give a minimum angle of 120 and the wide lane. The frame number 77 ends up in the
// track's direction record.
Votes positionVotes(TrackAnalyzer& analyzer, const TrackMetainfo& track, const GroundCalibration& calib,
                    double minAngle = 120.0, const RoadLane& lane = rectLane("l", kWideLane)) {
    Votes votes;
    // The track's newest entry time is passed as the current time.
    analyzer.checkTrackDirectionInLane(lane, calib, now(track), track, votes.wrong, votes.right, minAngle, 77);
    return votes;
}

TEST(TrackAnalyzerDirection, PositionVotesByAngle) {
    const GroundCalibration calib = calibration(20);
    struct Case {
        double degrees;
        Votes votes;
    };
    // Near the 120 minimum, a step at 113 degrees still votes wrong and one at 111 votes right. A
    // 40-entry track gives 10 votes either way.
    for (const Case& c : {Case{180, {10, 0}}, Case{150, {10, 0}}, Case{113, {10, 0}}, Case{111, {0, 10}},
                          Case{0, {0, 10}}, Case{90, {0, 10}}}) {
        TrackAnalyzer analyzer;
        // No lanes are set. The lane is passed to each call, and this gives the analyzer the 1280
        // x 720 frame size.
        analyzer.rescaleLanes(kFrameSize);
        const TrackMetainfo track = linearTrack(1, {600, 300, 60, 100}, atAngleFromUp(c.degrees, 4.0f), 100, 40);
        const Votes votes = positionVotes(analyzer, track, calib);
        EXPECT_EQ(votes.wrong, c.votes.wrong) << c.degrees;
        EXPECT_EQ(votes.right, c.votes.right) << c.degrees;
        const auto& records = analyzer.directionRecords();
        ASSERT_EQ(records.count(1), 1u);
        EXPECT_EQ(records.at(1).wrongCount, c.votes.wrong);
        // The record sums the angles of the wrong votes, here 10 x the angle. The tolerance covers
        // the float sin and cos in atAngleFromUp.
        EXPECT_NEAR(records.at(1).wrongAngleSum, c.votes.wrong * c.degrees, 1e-2);
        EXPECT_EQ(records.at(1).frameNumber, 77u);
        EXPECT_EQ(records.at(1).minAngle, 120.0f);
    }
}

TEST(TrackAnalyzerDirection, PositionStepFilters) {
    const GroundCalibration fine = calibration(100);  // 100 px per metre
    // At 100 px/m, 4 km/h is 4 / 3.6 x 100 / 25, about 4.44 px per frame, and 6 km/h is about 6.67
    // px per frame.
    const cv::Point2f down4kmh(0, 100.0f * 4.0f / 3.6f / 25.0f);  // 4 km/h
    const cv::Point2f down6kmh(0, 100.0f * 6.0f / 3.6f / 25.0f);
    struct Case {
        const char* name;
        TrackMetainfo track;
        const GroundCalibration* calibration;
        RoadLane lane;
        int32_t votes;
    };
    const GroundCalibration none;
    const RoadLane wide = rectLane("l", kWideLane);
    // A calibrated car at 4 km/h gives no votes, while a motorcycle at the same speed or an
    // uncalibrated car does. Steps under 3 px, anchors outside the lane, boxes in the left or
    // bottom margin and histories under 0.2 s give none.
    const std::vector<Case> cases{
        {"a car at 4 km/h", linearTrack(1, {600, 300, 60, 100}, down4kmh, 100, 40), &fine, wide, 0},
        {"a car at 6 km/h", linearTrack(1, {600, 300, 60, 100}, down6kmh, 100, 40), &fine, wide, 10},
        {"a motorcycle at 4 km/h",
         linearTrack(1, {600, 300, 60, 100}, down4kmh, 100, 40, 0.9f, ObjectClass::Motorcycle), &fine, wide, 10},
        {"a car at 4 km/h without calibration", linearTrack(1, {600, 300, 60, 100}, down4kmh, 100, 40), &none, wide,
         10},
        {"under 3 px per step", linearTrack(1, {600, 300, 60, 100}, {0, 0.5f}, 100, 40), &none, wide, 0},
        // 1 px per frame: the steps span 2 and 3 frames in turn; 3 px count.
        {"exactly 3 px per step", linearTrack(1, {600, 300, 60, 100}, {0, 1}, 100, 40), &none, wide, 5},
        {"anchors outside the lane", linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 40), &none,
         rectLane("l", {0, 0, 500, 720}), 0},
        {"boxes in the left margin", linearTrack(1, {20, 300, 60, 100}, {0, 4}, 100, 40), &none,
         rectLane("l", {0, 0, 1280, 720}), 0},
        {"boxes in the bottom margin", linearTrack(1, {600, 600, 60, 100}, {4, 0}, 100, 40), &none,
         rectLane("l", {0, 0, 1280, 720}), 0},
        {"boxes just above it", linearTrack(1, {600, 582, 60, 100}, {4, 0}, 100, 40), &none,
         rectLane("l", {0, 0, 1280, 720}), 10},
        {"history shorter than 0.2 s", linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 5), &none, wide, 0},
        {"history of 0.44 s: three steps", linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 12), &none, wide, 3},
    };
    for (const Case& c : cases) {
        TrackAnalyzer analyzer;
        analyzer.rescaleLanes(kFrameSize);
        // The minimum angle of 120 is the same in every row, so only the lane and the track
        // change.
        const Votes votes = positionVotes(analyzer, c.track, *c.calibration, 120.0, c.lane);
        // Only the total counts here, since the rows test which steps vote at all, not which way.
        EXPECT_EQ(votes.wrong + votes.right, c.votes) << c.name;
    }
}

TEST(TrackAnalyzerDirection, FlowVotesNewestTenInLane) {
    const RoadLane lane = rectLane("l", {0, 0, 1280, 500});
    TrackMetainfo track = linearTrack(1, {600, 300, 60, 100}, {0, 0}, 100, 30);
    // The two newest anchors lie outside the lane.
    track.history[29].anchor = {600, 600};
    track.history[28].anchor = {600, 600};
    TrackAnalyzer analyzer;
    int32_t flowWrong = 99;
    // Without any flow history the count is not touched, not even reset, so 99 remains.
    analyzer.checkTrackDirectionInLaneFlow(lane, track, 120.0, flowWrong);
    EXPECT_EQ(flowWrong, 99) << "no flow history: left alone";

    // 14 frames: 4 too old to be read, then 9 against the lane and one too short.
    for (int i = 0; i < 14; ++i) {
        // Only the 10 newest values are read, i = 4 to 13. At i = 10 the vector is 0.05 px long,
        // too short to vote.
        track.flowVectors = {i == 10 ? cv::Point2f(0, 0.05f) : cv::Point2f(0, 2)};
        analyzer.updateFlowHistory({track});
    }
    analyzer.checkTrackDirectionInLaneFlow(lane, track, 120.0, flowWrong);
    EXPECT_EQ(flowWrong, 7);  // 10 newest, less 2 outside the lane, less 1 too short
    // The track's record holds the same count of 7.
    EXPECT_EQ(analyzer.directionRecords().at(1).wrongCount, 7);

    // Flow along the lane never votes right: the count is reset to 0.
    for (int i = 0; i < 10; ++i) {
        // Ten samples up the lane replace the whole history.
        track.flowVectors = {{0, -2}};
        analyzer.updateFlowHistory({track});
    }
    analyzer.checkTrackDirectionInLaneFlow(lane, track, 120.0, flowWrong);
    EXPECT_EQ(flowWrong, 0);
    // The pass resets its out-count to 0, but the record's count of 7 is not lowered.
    EXPECT_EQ(analyzer.directionRecords().at(1).wrongCount, 7);
}

TEST(TrackAnalyzerDirection, FlagNeedsPositionAndFlowVotes) {
    const RoadLane lane = rectLane("l", kWideLane);
    // 12 entries (0.44 s): three position steps.
    const TrackMetainfo against = linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 12);
    const TrackMetainfo along = linearTrack(1, {600, 300, 60, 100}, {0, -4}, 100, 40);
    const TrackMetainfo threeRight = linearTrack(1, {600, 300, 60, 100}, {0, -4}, 100, 12);
    // 10 entries (0.36 s): two position steps.
    const TrackMetainfo twoWrong = linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 10);
    // Up for 10 frames, then down for 12: the newest steps vote wrong, the
    // older ones right (three of them).
    TrackMetainfo turning = linearTrack(1, {600, 300, 60, 100}, {0, 0}, 100, 23);
    for (std::size_t i = 0; i < turning.history.size(); ++i) {
        const float y = i <= 10 ? 300.0f - 4.0f * static_cast<float>(i) : 260.0f + 4.0f * static_cast<float>(i - 10);
        turning.history[i].box.y = y;
        turning.history[i].anchor.y = y + 100.0f;
    }
    // All entries have a score of 0.45 except two at 0.5. So 0.45 counts as not confident, and
    // fewer than 3 confident entries leave the flag as it was.
    TrackMetainfo weak = linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 40, 0.45f);
    weak.history[0].score = weak.history[5].score = 0.5f;  // two confident entries only
    TrackMetainfo justEnough = weak;
    // A third entry at 0.5 makes three confident entries, enough for the track to be judged.
    justEnough.history[9].score = 0.5f;

    struct Case {
        const char* name;
        TrackMetainfo track;
        int flowAgainst;  // wrong flow samples
        int32_t flagsBefore;
        int32_t flagsAfter;
    };
    // A flag is set only with at least 3 wrong position votes, no right ones and at least 3 wrong
    // flow votes. Once set, it is cleared only by 10 right votes or a stopped flag, and a stopped
    // track is never flagged.
    const std::vector<Case> cases{
        {"3 wrong, 2 flow: stays clear", against, 2, 0, 0},
        {"3 wrong, 2 flow: stays set", against, 2, kWrong, kWrong},
        {"3 wrong, 3 flow: set", against, 3, 0, kWrong},
        {"2 wrong, 3 flow: not set", twoWrong, 3, 0, 0},
        {"wrong and some right votes: not set", turning, 3, 0, 0},
        {"wrong and some right votes: not cleared", turning, 3, kWrong, kWrong},
        {"stopped: cleared whatever the votes", against, 10, kWrong | kStopped, kStopped},
        {"stopped: never set", against, 10, kStopped, kStopped},
        {"10 right: cleared", along, 0, kWrong, 0},
        {"3 right: left as it was", threeRight, 0, kWrong, kWrong},
        {"fewer than 3 confident entries: not judged", weak, 10, kWrong, kWrong},
        {"not judged either way", weak, 10, 0, 0},
        {"3 entries of confidence 0.5 are enough", justEnough, 10, 0, kWrong},
    };
    for (const Case& c : cases) {
        TrackAnalyzer analyzer;
        analyzer.rescaleLanes(kFrameSize);
        TrackMetainfo track = c.track;
        // Each (0, 2) sample moves straight down, against kUp, and adds one wrong flow vote.
        for (int i = 0; i < c.flowAgainst; ++i) {
            track.flowVectors = {{0, 2}};
            analyzer.updateFlowHistory({track});
        }
        track.analyticFlags = c.flagsBefore;
        std::vector<TrackMetainfo> tracks{track};
        // The result is written into the vector element, which is why it is read back from
        // `tracks`.
        analyzer.processDirectionTracksInLane(lane, calibration(20), tracks, now(track), 120.0, 5);
        EXPECT_EQ(tracks[0].analyticFlags, c.flagsAfter) << c.name;
    }
}

TEST(TrackAnalyzerDirection, WrongDirectionAngle) {
    TrackAnalyzer analyzer;
    analyzer.rescaleLanes(kFrameSize);
    const RoadLane lane = rectLane("l", kWideLane);
    // A track with no record gives 0.
    EXPECT_EQ(analyzer.getWrongDirectionAngle(1), 0.0f);

    // Flow votes of 150 and 170 degrees: their mean.
    TrackMetainfo track = linearTrack(1, {600, 300, 60, 100}, {0, 0}, 100, 30);
    // The two flow votes at 150 and 170 degrees are wrong votes, and their mean is 160.
    for (const double degrees : {150.0, 170.0}) {
        track.flowVectors = {atAngleFromUp(degrees, 2.0f)};
        analyzer.updateFlowHistory({track});
    }
    int32_t flowWrong = 0;
    analyzer.checkTrackDirectionInLaneFlow(lane, track, 120.0, flowWrong);
    EXPECT_NEAR(analyzer.getWrongDirectionAngle(1), 160.0f, 1e-3);

    // Votes of 113 and 115 with a minimum angle of 120 (recorded by a
    // position step, here one that votes right): the minimum angle.
    TrackMetainfo other = linearTrack(2, {600, 300, 60, 100}, {0, -4}, 100, 40);
    for (const double degrees : {113.0, 115.0}) {
        other.flowVectors = {atAngleFromUp(degrees, 2.0f)};
        analyzer.updateFlowHistory({other});
    }
    positionVotes(analyzer, other, calibration(20));
    analyzer.checkTrackDirectionInLaneFlow(lane, other, 120.0, flowWrong);
    EXPECT_EQ(flowWrong, 2);
    EXPECT_EQ(analyzer.getWrongDirectionAngle(2), 120.0f);
    // Asking for an angle adds no record, even for an unknown id like 3.
    EXPECT_EQ(analyzer.directionRecords().size(), 2u) << "asking creates no record";
    EXPECT_EQ(analyzer.getWrongDirectionAngle(3), 0.0f);
    EXPECT_EQ(analyzer.directionRecords().size(), 2u);
}

TEST(TrackAnalyzerDirection, RecordsCleanedAfterTenThousandFrames) {
    struct Case {
        uint64_t recorded;
        uint64_t cleanedAt;
        bool kept;
    };
    // A record is kept when at most 10000 frames old: 0 at 10000 stays, 0 at 10001 goes, 9999 at
    // 20000 goes and 10000 at 20000 stays. A record from frame 5 survives a clean at the earlier
    // frame 3.
    for (const Case c : {Case{0, 10000, true}, Case{0, 10001, false}, Case{9999, 20000, false},
                         Case{10000, 20000, true}, Case{5, 3, true}}) {
        TrackAnalyzer analyzer;
        analyzer.rescaleLanes(kFrameSize);
        const TrackMetainfo track = linearTrack(1, {600, 300, 60, 100}, {0, 4}, 100, 40);
        Votes votes;
        // With no calibration the check still records the track, because that is all this test
        // needs.
        analyzer.checkTrackDirectionInLane(rectLane("l", kWideLane), GroundCalibration(), now(track), track,
                                           votes.wrong, votes.right, 120.0, c.recorded);
        analyzer.cleanOldWrongDirHistory(c.cleanedAt);
        EXPECT_EQ(analyzer.directionRecords().count(1), c.kept ? 1u : 0u) << c.recorded << " at " << c.cleanedAt;
    }
}

// The wrong-direction pass: tracks seen on frame 9999; later frames without them.
TEST(TrackAnalyzerDirection, PassCleansOnMultiplesAndAfterSkippedOnes) {
    struct Case {
        std::vector<uint64_t> laterFrames;
        bool kept;
    };
    // The records date from frame 9999. An age of 10000 is kept at frame 19999. Frame 20000
    // removes the record, 20001 and 20003 do so after the earlier cleaning frames were skipped,
    // and frame 15000 followed by 19999 keeps it.
    for (const Case& c : {Case{{19999}, true}, Case{{19999, 20000}, false}, Case{{19998, 20001}, false},
                          Case{{20003}, false}, Case{{15000, 19999}, true}}) {
        TrackAnalyzer analyzer;
        analyzer.setLanes({rectLane("l", kWideLane)});
        std::vector<TrackMetainfo> tracks{linearTrack(1, {600, 300, 60, 100}, {0, 4}, 9960, 40)};
        // The same vector is passed as both track lists, and the frame number 9999 is the record's
        // frame.
        analyzer.processTracksForWrongDirection(tracks, tracks, GroundCalibration(), frameAt(9999), 120.0);
        ASSERT_EQ(analyzer.directionRecords().count(1), 1u);
        for (const uint64_t n : c.laterFrames) {
            std::vector<TrackMetainfo> none;
            analyzer.processTracksForWrongDirection(none, none, GroundCalibration(), frameAt(n), 120.0);
        }
        EXPECT_EQ(analyzer.directionRecords().count(1), c.kept ? 1u : 0u) << c.laterFrames.back();
    }
}

// The statistics pass keeps its direction records bounded the same way.
TEST(TrackAnalyzerDirection, StatisticsPassCleansItsRecordsToo) {
    TrackAnalyzer analyzer;
    analyzer.setLanes({rectLane("l", kWideLane)});
    std::vector<TrackMetainfo> tracks{linearTrack(1, {600, 300, 60, 100}, {0, 4}, 9960, 40)};
    // Frame 9999 creates the record through the statistics pass.
    analyzer.processTracksForStatistics(tracks, GroundCalibration(), 3, 3, 14, 120.0, frameAt(9999), 1.0f);
    ASSERT_EQ(analyzer.directionRecords().count(1), 1u);
    std::vector<TrackMetainfo> none;
    analyzer.processTracksForStatistics(none, GroundCalibration(), 3, 3, 14, 120.0, frameAt(19999), 1.0f);
    // At 19999 the record is 10000 frames old and is kept. At 20000 it is removed.
    EXPECT_EQ(analyzer.directionRecords().count(1), 1u);
    analyzer.processTracksForStatistics(none, GroundCalibration(), 3, 3, 14, 120.0, frameAt(20000), 1.0f);
    EXPECT_EQ(analyzer.directionRecords().count(1), 0u);
}

TEST(TrackAnalyzerDirection, WrongDirectionPassFlagsOnlyTheGivenList) {
    TrackAnalyzer analyzer;
    // The second lane has no direction, (0, 0), and covers the same area as the first.
    analyzer.setLanes({rectLane("up", kWideLane), rectLane("none", kWideLane, {0, 0})});
    TrackMetainfo track = linearTrack(1, {600, 100, 60, 100}, {0, 4}, 100, 40);
    // The per-axis median of these three vectors is (0, 2), straight down.
    track.flowVectors = {{0, 2}, {0.1f, 2}, {-0.1f, 2}};
    for (uint64_t n = 137; n < 142; ++n) {
        auto frame = FrameBuilder(kFrameSize).number(n).timeMs(n * kFrameMs).tracks({track}).build();
        std::vector<TrackMetainfo> copies = {track};
        // The same history is given again on frames 137 to 141, adding one flow sample per call.
        analyzer.processTracksForWrongDirection(copies, copies, GroundCalibration(), frame, 120.0);
        // The third call, on frame 139, brings three flow samples, enough with the position votes
        // to flag the copy.
        EXPECT_EQ(copies[0].analyticFlags, n >= 139 ? kWrong : 0) << "three flow samples from frame 139";
        // The frame's own track is never flagged. Only the list passed in is written to.
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].analyticFlags, 0);
    }
    // The median flow points straight down, 180 degrees from kUp.
    EXPECT_NEAR(analyzer.getWrongDirectionAngle(1), 180.0f, 1e-3);
}

// ---- the statistics pass on a scripted scene ----

// 1280 x 720 at 25 fps, 20 px per metre, one lane driven upwards. Three cars
// stand in it at 2 km/h; one drives down the lane at 4 px per frame
// (18 km/h, fast enough to veto a jam unless it is known to drive the wrong
// way). Every track began 40 frames before the analyzer's first frame.
TEST(TrackAnalyzerStatistics, WrongWayCarIsFlaggedBeforeTheJamTestOfItsFrame) {
    constexpr uint64_t kFirst = 100;
    TrackAnalyzer analyzer;
    analyzer.setLanes({rectLane("lane", {200, 0, 800, 720})});

    auto vehiclesOn = [&](uint64_t n) {
        // Every track starts at frame 60, so on frame n it has n - 59 entries, which makes 41 on
        // the first frame, 100.
        const int entries = static_cast<int>(n - 60 + 1);
        std::vector<TrackMetainfo> tracks;
        for (uint64_t id = 1; id <= 3; ++id) {
            // The three standing cars are at x 350, 500 and 650, all inside the lane's x range of
            // 200 to 1000.
            TrackMetainfo car = linearTrack(id, {200.0f + 150.0f * static_cast<float>(id), 400, 60, 100}, {0, 0}, 60,
                                            entries);
            car.speed = 2.0;
            car.meanScore = 0.9f;
            tracks.push_back(car);
        }
        // The down-driving car starts at y 20 and moves 4 px per frame: 100 px/s at 20 px/m is 5
        // m/s, or 18 km/h.
        TrackMetainfo down = linearTrack(4, {850, 20, 60, 100}, {0, 4}, 60, entries);
        down.speed = 18.0;
        down.meanScore = 0.9f;
        down.flowVectors = {{0, 2}, {0.2f, 2}, {-0.2f, 2}};  // the working scale is 1/2
        tracks.push_back(down);
        return tracks;
    };

    for (uint64_t n = kFirst; n <= kFirst + 7; ++n) {
        auto frame =
            FrameBuilder(kFrameSize).number(n).timeMs(n * kFrameMs).calibration(calibration(20)).tracks(vehiclesOn(n)).build();
        auto& vehicles = frame->metainfo_.vehicleTracks_;
        // The vehicle list is flagged in place. The Car tracks the frame gives go in as the second
        // list.
        analyzer.processTracksForStatistics(vehicles, frame->getTracks(an::core::TrackFilterBits::Car),
                                            frame->metainfo_.calibration_, 3, 3, 14, 120.0, frame, 1.0f);

        // Three flow samples are there from the analyzer's third frame on.
        const bool flagged = n >= kFirst + 2;
        for (const TrackMetainfo& t : vehicles) {
            EXPECT_EQ(t.analyticFlags, t.id == 4 && flagged ? kWrong : 0) << "track " << t.id << " frame " << n;
        }
        // Frame 100 (jam test) is vetoed by the down-driving car; frames 103
        // and 106 are jammed.
        const AnalyzedLane& lane = analyzer.getLanes()[0];
        // The jam test runs on frames 100, 103 and 106. Frame 100 is vetoed by the unflagged car
        // at 18 km/h, which is above 6. On 103 the car is flagged and ignored, so the jam time is
        // 103 x 0.04 = 4.12 s, and later 106 x 0.04.
        const double expectedJam = n >= 106 ? 106 * 0.04 : (n >= 103 ? 103 * 0.04 : -1.0);
        EXPECT_DOUBLE_EQ(lane.lastJamTime, expectedJam) << "frame " << n;
        if (n >= 103) {
            EXPECT_EQ(lane.slowCount, 3);
        }
    }
    EXPECT_NEAR(analyzer.getWrongDirectionAngle(4), 180.0f, 1e-3);
    EXPECT_EQ(analyzer.getWrongDirectionAngle(1), 0.0f);

    // Speed samples of the jam frames: 0 km/h for the standing cars.
    const auto& samples = analyzer.getLanes()[0].speedStats.samples;
    // Each of the four tracks has one sample, including the wrong-way car.
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_NEAR(samples.at(1).speed, 0.0f, 1e-4);
    EXPECT_TRUE(samples.at(1).valid);
    // The wrong-way car's sample holds its 18 km/h from 4 px per frame.
    EXPECT_NEAR(samples.at(4).speed, 18.0f, 1e-3);
}

// ---- bad input ----

TEST(TrackAnalyzerInput, NullFrameIsRefused) {
    TrackAnalyzer analyzer;
    std::vector<TrackMetainfo> tracks;
    // Each of the four passes refuses a null frame with std::invalid_argument.
    EXPECT_THROW(analyzer.processTracksForJam(nullptr, 3, 3, 0.0f), std::invalid_argument);
    EXPECT_THROW(analyzer.processTracksForSpeed(nullptr), std::invalid_argument);
    EXPECT_THROW(analyzer.processTracksForStatistics(tracks, tracks, GroundCalibration(), 3, 3, 14, 120.0, nullptr,
                                                     1.0f),
                 std::invalid_argument);
    EXPECT_THROW(analyzer.processTracksForWrongDirection(tracks, tracks, GroundCalibration(), nullptr, 120.0),
                 std::invalid_argument);
}

TEST(TrackAnalyzerInput, OddTracksAndLanesAreSkippedNotFatal) {
    TrackAnalyzer analyzer;
    // A lane without points, one with two points, and a normal one.
    analyzer.setLanes({RoadLane("empty", {}, {}, false, kUp), RoadLane("line", {{0, 0}, {100, 100}}, {}, false, kUp),
                       rectLane("l", kWideLane)});
    TrackMetainfo backwards = linearTrack(2, {600, 300, 60, 100}, {0, 4}, 100, 40);
    for (std::size_t i = 0; i < backwards.history.size(); ++i) {
        // The timestamps fall from 5560 ms by 40 per entry.
        backwards.history[i].timestampMs = 5560 - i * 40;  // time runs backwards
    }
    TrackMetainfo jumpy = linearTrack(3, {600, 300, 60, 100}, {0, 4}, 100, 40);
    // Every even entry is 500 ms late, so the time jumps back and forth.
    for (std::size_t i = 0; i < jumpy.history.size(); i += 2) jumpy.history[i].timestampMs += 500;
    // The empty-history track, TrackMetainfo(1, 0), is one of the odd tracks.
    const std::vector<TrackMetainfo> odd{TrackMetainfo(1, 0), backwards, jumpy};
    for (uint64_t n = 139; n <= 142; ++n) {
        auto frame = FrameBuilder(kFrameSize).number(n).timeMs(n * kFrameMs).calibration(calibration(20)).tracks(odd).build();
        // A minimum of 0 lets a lane with no vehicles be jammed.
        EXPECT_NO_THROW(analyzer.processTracksForJam(frame, 0, 3, 0.0f));
        EXPECT_NO_THROW(analyzer.processTracksForSpeed(frame));
        std::vector<TrackMetainfo> tracks = odd;
        EXPECT_NO_THROW(analyzer.processTracksForStatistics(tracks, odd, frame->metainfo_.calibration_, 3, 3, 14,
                                                            120.0, frame, 1.0f));
        EXPECT_NO_THROW(analyzer.processTracksForWrongDirection(tracks, tracks, frame->metainfo_.calibration_, frame,
                                                                120.0));
    }
    // Neither the lane with no points nor the two-point line gets samples.
    EXPECT_TRUE(analyzer.getLanes()[0].speedStats.samples.empty()) << "an empty lane holds nothing";
    EXPECT_TRUE(analyzer.getLanes()[1].speedStats.samples.empty());
    // Frames 139 and 142 are jam-test frames. The lane with no points holds no vehicles, so the
    // last jam is at 142 x 0.04 = 5.68 s.
    EXPECT_DOUBLE_EQ(analyzer.getLanes()[0].lastJamTime, 5.68) << "nothing in it: jammed with a minimum of 0";
}

}  // namespace
