#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/frame/frame_core.h"
#include "src/core/modules/road_accident/accident_detector.h"
#include "src/core/frame/ground_calibration.h"
#include "analytics/accident_scene.h"

namespace {

using an::core::RoadAccidentParams;
using an::core::TrackMetainfo;
using RA::AccidentDetector;
using RA::FrameFeatures;
namespace scene = an::test::accident;

const FrameFeatures& recordOf(const AccidentDetector& detector, uint64_t trackId, uint64_t frameNum) {
    const auto* candidate = detector.findCandidate(trackId);
    if (candidate == nullptr) throw std::runtime_error("no candidate " + std::to_string(trackId));
    const auto* record = candidate->findRecord(frameNum);
    if (record == nullptr) throw std::runtime_error("no record of frame " + std::to_string(frameNum));
    return *record;
}

std::vector<uint64_t> candidateIds(const AccidentDetector& detector) {
    std::vector<uint64_t> ids;
    for (const auto& candidate : detector.candidates()) ids.push_back(candidate.track().id);
    return ids;
}

void run(AccidentDetector& detector, std::shared_ptr<an::core::FrameCore> frame) { detector.process(frame); }

TEST(AccidentDetectorCandidates, FollowTheTrackListAndTheWatchedArea) {
    // Lane: the left half of the frame; obstacle: a square on the right.
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::lane("lane", {{0, 0}, {160, 0}, {160, 240}, {0, 240}})};
    params.staticObstacles = {scene::obstacle("island", {{200, 100}, {300, 100}, {300, 200}, {200, 200}})};
    AccidentDetector detector(params);

    const TrackMetainfo inLane = scene::track(1, scene::kCar, {20, 20, 40, 20}, 30.0);
    const TrackMetainfo inObstacle = scene::track(2, scene::kCar, {220, 120, 40, 20}, 30.0);
    const TrackMetainfo outside = scene::track(3, scene::kCar, {170, 10, 20, 20}, 30.0);
    const TrackMetainfo person = scene::track(4, scene::kPerson, {170, 210, 10, 20}, 3.0);
    run(detector, scene::frame(1, 1000, {inLane, inObstacle, outside, person}));
    // A car with less than 0.3 of its box in the lanes and in the obstacles
    // is not watched; other classes are kept wherever they are.
    EXPECT_EQ(candidateIds(detector), (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_DOUBLE_EQ(recordOf(detector, 2, 1).dangerShare.value, 1.0);
    EXPECT_DOUBLE_EQ(recordOf(detector, 1, 1).dangerShare.value, 0.0);

    // Finished (and not lost) tracks go, lost ones stay, absent ones go.
    TrackMetainfo finished = inLane;
    finished.finished = true;
    TrackMetainfo lost = inObstacle;
    lost.lost = true;
    run(detector, scene::frame(2, 2000, {finished, lost}));
    EXPECT_EQ(candidateIds(detector), (std::vector<uint64_t>{2}));

    // A track that comes back starts afresh: new witnesses, no records.
    const auto* before = detector.findCandidate(2);
    const auto oldWitness = before->witnesses()[0];
    run(detector, scene::frame(3, 3000, {}));
    run(detector, scene::frame(4, 4000, {inObstacle}));
    ASSERT_NE(detector.findCandidate(2), nullptr);
    EXPECT_NE(detector.findCandidate(2)->witnesses()[0], oldWitness);
    EXPECT_EQ(detector.findCandidate(2)->findRecord(2), nullptr);
}

TEST(AccidentDetectorMeasures, GroundPositionScaleOverlapAndPersons) {
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::wholeFrameLane()};
    AccidentDetector detector(params);

    // The car's anchor is its bottom centre (100, 120): 5 m, 6 m.
    const TrackMetainfo car = scene::track(1, scene::kCar, {80, 100, 40, 20}, 0.0);
    // A bicycle box covering the right half of the car's enlarged box.
    const TrackMetainfo bicycle = scene::track(2, scene::kBicycle, {100, 100, 40, 20}, 0.0);
    // A person 5.05 m from the car: not near.
    const TrackMetainfo farPerson = scene::track(3, scene::kPerson, {196, 100, 10, 20}, 0.0);
    run(detector, scene::frame(1, 1000, {car, bicycle, farPerson}));

    const FrameFeatures& r = recordOf(detector, 1, 1);
    EXPECT_NEAR(r.groundX.value, 5.0, 1e-6);
    EXPECT_NEAR(r.groundY.value, 6.0, 1e-6);
    // A one-pixel diagonal step is sqrt(2) / 20 m; times 320 / 100.
    EXPECT_NEAR(r.groundScale.value, std::sqrt(2.0) / 20.0 * 3.2, 1e-6);
    EXPECT_EQ(r.groundX.frameNum, 1u);
    EXPECT_EQ(r.groundX.timestampMs, 1000u);
    // Enlarged boxes (76, 98, 48, 24) and (96, 98, 48, 24) share 28 x 24.
    EXPECT_NEAR(r.overlap.value, 28.0 / 48.0, 1e-6);
    EXPECT_TRUE(r.overlap.valid);
    EXPECT_TRUE(r.pedestriansNear.valid);
    EXPECT_FALSE(r.pedestriansNear.value);

    // The same person 4.95 m from the car.
    const TrackMetainfo closer = scene::track(3, scene::kPerson, {194, 100, 10, 20}, 0.0);
    run(detector, scene::frame(2, 2000, {car, bicycle, closer}));
    EXPECT_TRUE(recordOf(detector, 1, 2).pedestriansNear.value);
    // Overlap is measured for cars only.
    EXPECT_FALSE(recordOf(detector, 2, 2).overlap.valid);
}

TEST(AccidentDetectorMeasures, MeansCountOnlyValidRecordsOfTheirWindow) {
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::wholeFrameLane()};
    params.staticObstacles = {scene::obstacle("left", {{0, 0}, {160, 0}, {160, 240}, {0, 240}})};
    AccidentDetector detector(params);

    // Speeds 10, 20, ... on frames 1..12; frame 5 unmeasured; frames 13..14
    // skipped. The car stands in the obstacle on odd frames.
    for (uint64_t n = 1; n <= 12; ++n) {
        const cv::Rect2f box = n % 2 == 1 ? cv::Rect2f(40, 100, 40, 20) : cv::Rect2f(200, 100, 40, 20);
        const double speed = n == 5 ? -1.0 : 10.0 * n;
        run(detector, scene::frame(n, n * 100, {scene::track(1, scene::kCar, box, speed)}));
    }
    const FrameFeatures& r12 = recordOf(detector, 1, 12);
    // Frames 3..12 without 5: (30 + 40 + 60 + ... + 120) / 9.
    EXPECT_NEAR(r12.meanSpeed.value, (30 + 40 + 60 + 70 + 80 + 90 + 100 + 110 + 120) / 9.0, 1e-9);
    EXPECT_FALSE(r12.stopped.value);
    EXPECT_FALSE(recordOf(detector, 1, 5).trackSpeed.valid);
    // Obstacle share 1 on the 6 odd frames of 1..12, 0 on the 6 even ones.
    EXPECT_DOUBLE_EQ(r12.meanDangerShare.value, 0.5);

    run(detector, scene::frame(15, 1500, {scene::track(1, scene::kCar, {40, 100, 40, 20}, 5.0)}));
    const FrameFeatures& r15 = recordOf(detector, 1, 15);
    // Frames 6..15 hold speeds on 6..12 and 15.
    EXPECT_NEAR(r15.meanSpeed.value, (60 + 70 + 80 + 90 + 100 + 110 + 120 + 5) / 8.0, 1e-9);
    // The acceleration needs measured speeds on three consecutive frame
    // numbers: none through the unmeasured frame 5 nor across the gap.
    for (uint64_t n : {4, 5, 6, 12}) EXPECT_FALSE(recordOf(detector, 1, n).acceleration.valid) << n;
    for (uint64_t n : {3, 7, 11}) EXPECT_TRUE(recordOf(detector, 1, n).acceleration.valid) << n;
}

TEST(AccidentDetectorMeasures, AccelerationIsTheSecondOrderDerivativeAtTheMiddleFrame) {
    // One metre per pixel: the ground scale of a 1-pixel step, 1.41 x 3.2,
    // exceeds 4, so the acceleration counts in full.
    RoadAccidentParams params = scene::params(scene::calibration(1.0));
    params.lanes = {scene::wholeFrameLane()};
    AccidentDetector detector(params);
    const cv::Rect2f box(100, 100, 40, 20);

    struct Sample {
        uint64_t frameNum;
        uint64_t timestampMs;
        double speed;
    };
    const std::vector<Sample> samples = {{1, 1000, 10.0}, {2, 1002, 30.0}, {3, 1005, 20.0}};
    for (const auto& s : samples) {
        run(detector, scene::frame(s.frameNum, s.timestampMs, {scene::track(1, scene::kCar, box, s.speed)}));
    }
    // ha = 2, hb = 3 ms.
    const double ha = 2.0, hb = 3.0;
    const double expected = ((hb * hb - ha * ha) * 30.0 + ha * ha * 20.0 - hb * hb * 10.0) / (ha * hb * (ha + hb));
    const FrameFeatures& middle = recordOf(detector, 1, 2);
    ASSERT_TRUE(middle.acceleration.valid);
    EXPECT_NEAR(middle.acceleration.value, expected, 1e-9);
    EXPECT_EQ(middle.acceleration.frameNum, 2u);
    EXPECT_EQ(middle.acceleration.timestampMs, 1002u);
    EXPECT_NEAR(middle.weightedAcceleration.value, std::fabs(expected), 1e-9);
    EXPECT_NEAR(middle.speedSpike.value, std::fabs(expected), 1e-9);
    EXPECT_FALSE(recordOf(detector, 1, 3).acceleration.valid);  // known one frame later
}

TEST(AccidentDetectorMeasures, NoAccelerationFromEqualOrBackwardTimestamps) {
    RoadAccidentParams params = scene::params(scene::calibration(1.0));
    params.lanes = {scene::wholeFrameLane()};
    AccidentDetector detector(params);
    const cv::Rect2f box(100, 100, 40, 20);
    // Equal timestamps on 1..3 and a step back on 4..6: each triple has a
    // step that is not positive.
    const std::vector<std::pair<uint64_t, double>> timesAndSpeeds = {
        {1000, 0.0}, {1000, 80.0}, {1000, 0.0}, {1040, 80.0}, {1000, 0.0}, {1080, 80.0}};
    for (std::size_t i = 0; i < timesAndSpeeds.size(); ++i) {
        run(detector, scene::frame(i + 1, timesAndSpeeds[i].first,
                                   {scene::track(1, scene::kCar, box, timesAndSpeeds[i].second)}));
    }
    for (uint64_t n = 1; n <= 6; ++n) {
        const FrameFeatures& r = recordOf(detector, 1, n);
        EXPECT_FALSE(r.acceleration.valid) << n;
        EXPECT_FALSE(r.speedSpike.valid) << n;
    }
}

TEST(AccidentDetectorMeasures, WithoutCalibrationTheGroundMeasuresAreSkipped) {
    RoadAccidentParams params = scene::params(nullptr);
    params.lanes = {scene::wholeFrameLane()};
    params.scoreThreshold = 7;  // a speed spike alone would record an accident
    AccidentDetector detector(params);
    for (uint64_t n = 1; n <= 20; ++n) {
        // 0, 100, ..., 400 km/h and again, one millisecond apart.
        const TrackMetainfo car = scene::track(1, scene::kCar, {100, 100, 40, 20}, 100.0 * (n % 5));
        const TrackMetainfo person = scene::track(2, scene::kPerson, {100, 100, 10, 20}, 0.0);
        run(detector, scene::frame(n, n, {car, person}));
    }
    const FrameFeatures& r = recordOf(detector, 1, 19);
    EXPECT_FALSE(r.groundX.valid);
    EXPECT_FALSE(r.groundScale.valid);
    EXPECT_FALSE(r.pedestriansNear.valid);
    ASSERT_TRUE(r.acceleration.valid);
    EXPECT_GT(std::fabs(r.acceleration.value), 40.0);
    EXPECT_EQ(r.weightedAcceleration.value, 0.0);  // no ground scale: factor 0
    EXPECT_TRUE(detector.accidents().empty());
}

TEST(AccidentDetectorMeasures, NormalisedPolygonsAndCalibrationFollowTheFrameSize) {
    // Normalised calibration: ground = (16 u, 12 v) for the frame fractions
    // u, v; 20 px per metre on a 320 x 240 frame, 40 on 640 x 480.
    RoadAccidentParams params = scene::params(scene::normalisedCalibration(16.0, 12.0));
    params.lanes = {scene::normalisedLane("lane", {{0, 0}, {1, 0}, {1, 1}, {0, 1}})};
    params.staticObstacles = {scene::normalisedObstacle("half", {{0, 0}, {0.5f, 0}, {0.5f, 1}, {0, 1}})};
    AccidentDetector detector(params);

    run(detector, scene::frame(1, 1000, {scene::track(1, scene::kCar, {80, 100, 40, 20}, 0.0)}, {320, 240}));
    EXPECT_EQ(detector.params().staticObstacles[0].points[1], cv::Point2f(160, 0));
    EXPECT_NEAR(recordOf(detector, 1, 1).groundX.value, 5.0, 1e-4);
    EXPECT_NEAR(recordOf(detector, 1, 1).groundY.value, 6.0, 1e-4);
    EXPECT_DOUBLE_EQ(recordOf(detector, 1, 1).dangerShare.value, 1.0);

    run(detector, scene::frame(2, 2000, {scene::track(1, scene::kCar, {160, 200, 80, 40}, 0.0)}, {640, 480}));
    EXPECT_EQ(detector.params().staticObstacles[0].points[1], cv::Point2f(320, 0));
    EXPECT_EQ(detector.params().lanes[0].points[2], cv::Point2f(640, 480));
    EXPECT_NEAR(recordOf(detector, 1, 2).groundX.value, 5.0, 1e-4);
    EXPECT_NEAR(recordOf(detector, 1, 2).groundY.value, 6.0, 1e-4);
    EXPECT_DOUBLE_EQ(recordOf(detector, 1, 2).dangerShare.value, 1.0);
}

TEST(AccidentDetectorDecision, StandingCarInTheObstacleWithABicycleOnIt) {
    // Danger zone (16) + vehicles overlap (5) = 21 on the first frame.
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::wholeFrameLane()};
    params.staticObstacles = {scene::obstacle("island", {{50, 50}, {250, 50}, {250, 200}, {50, 200}})};
    params.witnessDurationSec = 0;
    AccidentDetector detector(params);
    const TrackMetainfo car = scene::track(1, scene::kCar, {100, 100, 40, 20}, 0.0);
    const TrackMetainfo bicycle = scene::track(2, scene::kBicycle, {100, 100, 40, 20}, 0.0);

    auto first = scene::frame(1, 1000, {car, bicycle});
    run(detector, first);
    ASSERT_EQ(detector.accidents().size(), 1u);
    const RA::AccidentRecord& record = detector.accidents().at(1);
    ASSERT_TRUE(record.begin);
    EXPECT_FALSE(record.end);
    EXPECT_DOUBLE_EQ(record.begin->totalScore, 21.0);
    EXPECT_DOUBLE_EQ(record.begin->timeSec, 1.0);
    EXPECT_TRUE(record.begin->candidate.frameRecords().empty());
    // The snapshot's image is a copy of its own, not the frame's canvas.
    ASSERT_FALSE(record.begin->image.empty());
    EXPECT_NE(record.begin->image.data, first->getCanvas().data);
    EXPECT_EQ(cv::norm(record.begin->image, first->getCanvas(), cv::NORM_INF), 0.0);

    // One frame a second: the end snapshot comes on the first frame more
    // than 120 s after the begin, and is refreshed while the car stays.
    for (uint64_t n = 2; n <= 123; ++n) {
        run(detector, scene::frame(n, n * 1000, {car, bicycle}));
        const RA::AccidentRecord& now = detector.accidents().at(1);
        EXPECT_EQ(now.end.has_value(), n >= 122) << n;
        if (now.end) {
            EXPECT_DOUBLE_EQ(now.end->timeSec, static_cast<double>(n));
            EXPECT_DOUBLE_EQ(now.end->totalScore, 0.0);
            EXPECT_TRUE(now.end->image.empty());
            EXPECT_TRUE(now.end->candidate.frameRecords().empty());
        }
        // The records of a candidate cover the frames its means read.
        EXPECT_LE(detector.findCandidate(1)->frameRecords().size(), 21u);
    }
    // The bicycle, not a car, never gets a record.
    EXPECT_EQ(detector.accidents().count(2), 0u);
}

TEST(AccidentDetectorDecision, WitnessesOfTheDecision) {
    struct Case {
        std::string name;
        int32_t threshold;
        std::vector<TrackMetainfo> tracks;
        bool accident;
    };
    const TrackMetainfo stoppedCar = scene::track(1, scene::kCar, {100, 100, 40, 20}, 0.0);
    const TrackMetainfo movingCar = scene::track(1, scene::kCar, {100, 100, 40, 20}, 50.0);
    const TrackMetainfo personNear = scene::track(2, scene::kPerson, {150, 100, 10, 20}, 0.0);
    const TrackMetainfo personAlone = scene::track(2, scene::kPerson, {100, 100, 10, 20}, 0.0);
    const std::vector<Case> cases = {
        // Stop 7 + pedestrians around 7.
        {"stopped car with a person near", 14, {stoppedCar, personNear}, true},
        {"stopped car with a person near, threshold 15", 15, {stoppedCar, personNear}, false},
        {"moving car with a person near", 7, {movingCar, personNear}, false},
        {"a person alone", 0, {personAlone}, false},
        {"threshold 0 records every watched car", 0, {movingCar}, true},
        {"negative threshold", -3, {movingCar}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoadAccidentParams params = scene::params(scene::calibration(20.0));
        params.lanes = {scene::wholeFrameLane()};
        params.witnessDurationSec = 0;
        params.scoreThreshold = c.threshold;
        AccidentDetector detector(params);
        run(detector, scene::frame(1, 1000, c.tracks));
        EXPECT_EQ(detector.accidents().count(1), c.accident ? 1u : 0u);
        EXPECT_EQ(detector.accidents().size(), c.accident ? 1u : 0u);
    }
}

TEST(AccidentDetectorDecision, MovingOffResetsTheStopWitness) {
    RoadAccidentParams params = scene::params(scene::calibration(20.0));
    params.lanes = {scene::wholeFrameLane()};
    params.witnessDurationSec = 5;
    params.scoreThreshold = 100;
    AccidentDetector detector(params);
    auto stopScore = [&] {
        const auto* candidate = detector.findCandidate(1);
        return (*candidate->findWitness("Stop"))->score();
    };
    const cv::Rect2f box(100, 100, 40, 20);
    uint64_t n = 1;
    for (; n <= 6; ++n) run(detector, scene::frame(n, n * 1000, {scene::track(1, scene::kCar, box, 0.0)}));
    EXPECT_EQ(stopScore(), 7);  // stopped from 1 s to 6 s
    // Mean speeds of 5.7 and 10 km/h: the stop holds.
    for (; n <= 8; ++n) run(detector, scene::frame(n, n * 1000, {scene::track(1, scene::kCar, box, 40.0)}));
    EXPECT_EQ(stopScore(), 7);
    for (; n <= 10; ++n) run(detector, scene::frame(n, n * 1000, {scene::track(1, scene::kCar, box, 100.0)}));
    EXPECT_EQ(stopScore(), 0);
}

}  // namespace
