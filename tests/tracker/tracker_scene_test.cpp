// The tracker on synthetic sequences: textured vehicles moving over a textured
// road seen from above at 0.05 m per pixel, 25 frames per second.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tracker_test_util.h"

namespace {

using namespace tracker_test;

const cv::Size kFrame(320, 480);
const cv::Size kCar(64, 96);  // 3.2 m x 4.8 m

class TrackerScale : public ::testing::TestWithParam<float> {};

// 4 px per frame at 25 fps under 0.05 m/px is 5 m/s, 18 km/h. The cars drive
// down the image, as they do towards a road camera.
TEST_P(TrackerScale, MeasuresTheSpeedOfAMovingCar) {
    const float scale = GetParam();
    Scene scene(kFrame);
    scene.add(kCar, 21, {120, 40}, {0, 4});
    Tracker tracker(makeParams(scale));
    EXPECT_EQ(tracker.frame_adapter() != nullptr, scale != 1.0f);

    std::vector<double> speeds;
    run(tracker, scene, 40, 1, [&](int32_t f) {
        ASSERT_EQ(tracker.active().size(), 1u) << "frame " << f;
        const Track& t = tracker.active().front();
        EXPECT_EQ(t.id, 1u);
        if (t.history.size() >= 10) speeds.push_back(t.speed);
    });
    ASSERT_FALSE(speeds.empty());
    for (double s : speeds) EXPECT_NEAR(s, 18.0, 0.9);
    EXPECT_TRUE(tracker.lost().empty());
    EXPECT_TRUE(tracker.finished().empty());

    // The box follows the car (full-frame pixels).
    const Track& t = tracker.active().front();
    const cv::Point2f truth = cv::Point2f(120 + 32, 40 + 4 * 39 + 48);
    EXPECT_LT(cv::norm(lastCentre(t, scale) - truth), 3.0);
}

INSTANTIATE_TEST_SUITE_P(WorkingScales, TrackerScale, ::testing::Values(1.0f, 0.5f));

// A car crossing the image sideways: once the anchor has slid to the leading
// end of the bottom edge (the first 20 px of motion), it stays there whatever
// sub-pixel vertical jitter the flow reports, and the speed holds.
TEST(TrackerScene, MeasuresTheSpeedOfACarMovingSideways) {
    Scene scene(cv::Size(480, 320));
    scene.add(cv::Size(96, 90), 21, {20, 110}, {4, 0});  // 4.8 m x 4.5 m
    Tracker tracker(makeParams(1.0f));
    std::vector<double> speeds;
    run(tracker, scene, 60, 1, [&](int32_t f) {
        ASSERT_EQ(tracker.active().size(), 1u) << "frame " << f;
        const Track& t = tracker.active().front();
        if (t.history.size() >= 30) speeds.push_back(t.speed);
    });
    ASSERT_FALSE(speeds.empty());
    for (double s : speeds) EXPECT_NEAR(s, 18.0, 0.9);
}

TEST(TrackerScene, DetectionsOnEveryThirdFrameGiveContinuousTracks) {
    Scene scene(kFrame);
    scene.add(kCar, 21, {40, 20}, {0, 4});
    scene.add(kCar, 22, {200, 360}, {0, -3});
    Tracker tracker(makeParams(0.5f));
    std::set<uint64_t> seen;
    run(tracker, scene, 60, 3, [&](int32_t f) {
        for (const Track& t : tracker.active()) seen.insert(t.id);
        EXPECT_TRUE(tracker.lost().empty()) << "frame " << f;
    });
    EXPECT_EQ(seen, (std::set<uint64_t>{1, 2}));
    ASSERT_EQ(tracker.active().size(), 2u);
    for (const Track& t : tracker.active()) {
        // One entry per frame from the first detection on, without gaps.
        for (size_t k = 1; k < t.history.size(); ++k) {
            EXPECT_EQ(t.history[k].frame_number, t.history[k - 1].frame_number + 1);
        }
        EXPECT_EQ(t.history.back().frame_number, 59);
        EXPECT_EQ(t.missed, 0);
    }
    EXPECT_NEAR(findById(tracker.active(), 1)->speed, 18.0, 0.9);
    EXPECT_NEAR(findById(tracker.active(), 2)->speed, 13.5, 0.7);
}

TEST(TrackerScene, CrossingCarsKeepTheirIds) {
    Scene scene(kFrame);
    // Car 1 drives down, car 2 up, half a car width apart; car 2 passes in
    // front of car 1.
    scene.add(kCar, 31, {60, 20}, {0, 5});
    scene.add(kCar, 32, {92, 380}, {0, -5});
    Tracker tracker(makeParams(0.5f));
    run(tracker, scene, 64, 1, [&](int32_t f) {
        ASSERT_EQ(tracker.active().size(), 2u) << "frame " << f;
        const Track* down = findById(tracker.active(), 1);
        const Track* up = findById(tracker.active(), 2);
        ASSERT_TRUE(down && up) << "frame " << f;
        const cv::Point2f downTruth(60 + 32, 20 + 5 * f + 48);
        const cv::Point2f upTruth(92 + 32, 380 - 5 * f + 48);
        EXPECT_LT(cv::norm(lastCentre(*down, 0.5f) - downTruth), 8.0) << "frame " << f;
        EXPECT_LT(cv::norm(lastCentre(*up, 0.5f) - upTruth), 8.0) << "frame " << f;
    });
    EXPECT_EQ(tracker.next_id(), 2u);
}

TEST(TrackerScene, HiddenCarIsRevivedUnderItsId) {
    Scene scene(kFrame);
    Patch& car = scene.add(kCar, 41, {120, 20}, {0, 4});
    car.hideFrom = 20;
    car.hideUntil = 28;
    Tracker tracker(makeParams(0.5f));
    bool wasLost = false;
    run(tracker, scene, 50, 1, [&](int32_t f) {
        if (findById(tracker.lost(), 1)) wasLost = true;
        EXPECT_TRUE(tracker.finished().empty()) << "frame " << f;
    });
    EXPECT_TRUE(wasLost);
    ASSERT_EQ(tracker.active().size(), 1u);
    const Track& t = tracker.active().front();
    EXPECT_EQ(t.id, 1u);
    EXPECT_GE(t.revived_at, 0);
    EXPECT_EQ(tracker.next_id(), 1u);  // revived by its detection, no new track started
    EXPECT_TRUE(tracker.lost().empty());
    // Its points were selected anew where it came back.
    ASSERT_FALSE(t.points.empty());
    const cv::Rect2f around(t.history.back().box.x - 6, t.history.back().box.y - 6, t.history.back().box.width + 12,
                            t.history.back().box.height + 12);
    for (const cv::Point2f& p : t.points) EXPECT_TRUE(around.contains(p)) << p;
    const cv::Point2f truth(120 + 32, 20 + 4 * 49 + 48);
    EXPECT_LT(cv::norm(lastCentre(t, 0.5f) - truth), 6.0);
    EXPECT_NEAR(t.speed, 18.0, 1.8);
}

// A parked car the detector stops seeing: lost after max_missed rounds, ended
// after max_lost more, and reported among the finished tracks exactly once.
TEST(TrackerScene, LostStationaryCarEndsAtTheLastRound) {
    constexpr int32_t kMaxLost = 5;
    Scene scene(kFrame);
    scene.add(kCar, 51, {120, 150}, {0, 0});
    Tracker tracker(makeParams(0.5f, true, kMaxLost));

    std::map<uint64_t, int> finishedCount;
    int32_t lostAtRound = -1;
    int32_t endedAtRound = -1;
    cv::Mat previous = scene.render(0);
    int32_t emptyRounds = 0;
    for (int32_t f = 1; f < 30; ++f) {
        const cv::Mat current = scene.render(f);
        std::vector<Detection> detections = f <= 8 ? scene.detections(f) : std::vector<Detection>{};
        if (f > 8) ++emptyRounds;
        tracker.track(ImageView(previous), ImageView(current), detections, f, f / kFps);
        previous = current;

        if (const Track* t = findById(tracker.lost(), 1)) {
            if (lostAtRound < 0) lostAtRound = emptyRounds;
            EXPECT_EQ(t->lost_rounds, emptyRounds - lostAtRound + 1);
        }
        for (const Track& t : tracker.finished()) {
            EXPECT_TRUE(t.finished);
            ++finishedCount[t.id];
            if (t.id == 1) endedAtRound = emptyRounds;
        }
        tracker.clear_finished_tracks();
    }
    EXPECT_EQ(lostAtRound, 3);
    EXPECT_EQ(endedAtRound, 3 + kMaxLost);
    EXPECT_EQ(finishedCount, (std::map<uint64_t, int>{{1, 1}}));
    EXPECT_TRUE(tracker.active().empty());
    EXPECT_TRUE(tracker.lost().empty());
}

// The optical flow's pyramid cache is keyed by the tracker's own call counter:
// one pyramid per frame, however the host numbers its frames.
TEST(TrackerScene, BuildsOnePyramidPerFrameWhateverTheFrameNumbers) {
    Scene scene(kFrame);
    scene.add(kCar, 61, {120, 40}, {0, 4});
    Tracker tracker(makeParams(1.0f));
    cv::Mat previous = scene.render(0);
    constexpr int32_t kFrames = 20;
    for (int32_t f = 1; f <= kFrames; ++f) {
        const cv::Mat current = scene.render(f);
        // The host's numbers repeat and restart.
        tracker.track(ImageView(previous), ImageView(current), scene.detections(f), f % 4, f / kFps);
        previous = current;
    }
    EXPECT_EQ(tracker.call_counter(), static_cast<uint64_t>(kFrames));
    ASSERT_EQ(tracker.active().size(), 1u);
    EXPECT_EQ(tracker.active().front().id, 1u);
    // The first call has no track, the second builds both pyramids, every
    // later one only the new frame's.
    EXPECT_EQ(tracker.optical_flow()->builtPyramids(), static_cast<uint64_t>(kFrames));
    EXPECT_NEAR(tracker.active().front().speed, 18.0, 0.9);
}

}  // namespace
