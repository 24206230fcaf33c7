/*
 * Tests TrackFilter, which keeps a filter set per track id, feeds it each Track's history in
 * filter_update and extrapolates in filter_predict. Both calls return one FilterPrediction per
 * input track, in input order. An optional pixel-to-ground homography and its inverse let the
 * filter report ground points and velocities and reshape boxes by perspective. Per-class
 * parameters set the decay of motion and whether a car-class track resets at the border. The tests
 * cover velocity estimation, decay, border resets, ground-plane reshaping, convergence, repeated
 * updates, missing filters and removal, unknown classes, empty boxes, and copying of Kalman2D.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "optflowtracker/tracker/src/track_filter.h"

namespace {

using namespace OptFlowTracker;
using OptFlowTracker::Filter::FilterPrediction;
using OptFlowTracker::Filter::Kalman2D;
using OptFlowTracker::Filter::TrackFilter;

// The class ids used as keys in classParams. Class 7 in the unknown-class test has no entry.
constexpr int32_t kCar = 0;
constexpr int32_t kPerson = 2;

// Field meanings are not shown here. The decay test shows that the car entry predicts undamped
// linear motion and the person entry a shortened path.
std::unordered_map<int32_t, ClassFilterParams> classParams() {
    return {{kCar, {0.07f, 0.15f, 1.0f, 1}}, {kPerson, {0.15f, 0.45f, 0.5f, 0}}};
}

// The anchor is the bottom centre of the box. Every other TrackPoint field keeps its default.
TrackPoint point(double time, cv::Rect2f box, bool atBorder = false) {
    TrackPoint p;
    p.time = time;
    p.box = box;
    p.anchor = cv::Point2f(box.x + box.width * 0.5f, box.y + box.height);
    p.at_border = atBorder;
    return p;
}

cv::Point2f centre(const cv::Rect2f& b) { return cv::Point2f(b.x + b.width * 0.5f, b.y + b.height * 0.5f); }

// A perspective homography from pixels to metres and its inverse.
cv::Mat perspective() { return (cv::Mat_<double>(3, 3) << 0.05, 0, 0, 0, 0.1, 0, 0, 0.01, 1); }

// The two points are 0.04 s apart, 4 px in x and 2 px in y, which gives 100 and 50 px/s.
TEST(TrackFilter, TwoPointsGiveTheVelocityAndALinearPrediction) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track track(kCar, {}, 1);
    track.add_point(point(1.00, {100, 50, 40, 20}), 0);
    track.add_point(point(1.04, {104, 52, 40, 20}), 0);
    const auto now = filter.filter_update({track}, 1.04, 640, 360);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NEAR(now[0].box.x, 104, 1e-3);
    EXPECT_NEAR(now[0].box.y, 52, 1e-3);

    const auto* set = filter.findFilter(1);
    ASSERT_NE(set, nullptr);
    EXPECT_NEAR(set->centre.velocity().x, 100.0, 1e-2);  // 4 px in 0.04 s
    EXPECT_NEAR(set->centre.velocity().y, 50.0, 1e-2);
    EXPECT_EQ(set->centre.count, 2);

    // The last centre is (124, 62). Another 0.04 s adds 4 and 2 px, which gives (128, 64), and the
    // size is unchanged.
    const auto ahead = filter.filter_predict({track}, 1.08, 640, 360);
    EXPECT_NEAR(centre(ahead[0].box).x, 128.0, 1e-2);
    EXPECT_NEAR(centre(ahead[0].box).y, 64.0, 1e-2);
    EXPECT_NEAR(ahead[0].box.width, 40.0, 1e-3);
}

TEST(TrackFilter, DecayShortensThePredictedPath) {
    // For the person class the factor (0.5 - 1) / ln 0.5 ≈ 0.721 is the integral of 0.5^t over the
    // one-second horizon. The car factor of 1 means undamped motion.
    for (const auto& [cls, factor] : {std::pair<int32_t, double>{kCar, 1.0}, {kPerson, (0.5 - 1.0) / std::log(0.5)}}) {
        TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
        Track track(cls, {}, 5);
        track.add_point(point(0.0, {10, 10, 20, 40}), 0);
        track.add_point(point(0.5, {20, 10, 20, 40}), 0);  // 20 px/s
        filter.filter_update({track}, 0.5, 640, 360);
        const auto p = filter.filter_predict({track}, 1.5, 640, 360);
        // The centre at the last point is x = 30, so the car moves 20 px and the person about 14.4
        // px.
        EXPECT_NEAR(centre(p[0].box).x - 30.0, 20.0 * factor, 1e-3) << "class " << cls;
    }
}

TEST(TrackFilter, PredictionAtTheLastUpdateIsTheFilteredBox) {
    TrackFilter filter(perspective(), perspective().inv(), classParams());
    Track track(kCar, {}, 2);
    track.add_point(point(0.0, {100, 40, 30, 20}), 0);
    track.add_point(point(0.1, {103, 41, 30, 20}), 0);
    const auto p = filter.filter_update({track}, 0.1, 640, 360);
    EXPECT_NEAR(p[0].box.x, 103, 1e-3);
    EXPECT_NEAR(p[0].box.y, 41, 1e-3);
    // With only two points and a ground transform, the ground velocity is still reported as zero
    // while the ground point is already set.
    EXPECT_EQ(p[0].groundVelocity, cv::Point2f(0, 0));
    EXPECT_NE(p[0].groundPoint, cv::Point2f(0, 0));
}

TEST(TrackFilter, BorderPointOfACarOnlySetsThePosition) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track car(kCar, {}, 1);
    Track person(kPerson, {}, 2);
    for (Track* t : {&car, &person}) t->add_point(point(0.0, {0, 50, 20, 20}, true), 0);
    filter.filter_update({car, person}, 0.0, 640, 360);
    // The car's filter keeps only the position, the border box's centre (10, 60), with no counted
    // measurements.
    EXPECT_EQ(filter.findFilter(1)->centre.count, 0);  // reset: position only
    EXPECT_EQ(filter.findFilter(1)->centre.position(), cv::Point2f(10, 60));
    EXPECT_EQ(filter.findFilter(2)->centre.count, 1);  // persons do not reset at the border

    car.add_point(point(0.1, {5, 50, 20, 20}), 0);
    filter.filter_update({car}, 0.1, 640, 360);
    // The next point, away from the border, starts counting from 1 at the new centre (15, 60).
    EXPECT_EQ(filter.findFilter(1)->centre.count, 1);
    EXPECT_EQ(filter.findFilter(1)->centre.position(), cv::Point2f(15, 60));
}

TEST(TrackFilter, WithoutGroundThereIsNoGroundMotion) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track track(kCar, {}, 3);
    for (int i = 0; i < 5; ++i) track.add_point(point(0.1 * i, {10.0f + 5 * i, 100.0f + 3 * i, 40, 30}), 0);
    const auto p = filter.filter_update({track}, 0.6, 640, 360);
    EXPECT_EQ(p[0].groundPoint, cv::Point2f(0, 0));
    EXPECT_EQ(p[0].groundVelocity, cv::Point2f(0, 0));
}

TEST(TrackFilter, BoxesWellInsideFollowTheGroundPlane) {
    // Frame 200 x 100: the inner region starts at x = 6. The boxes move right
    // and down; predicted for t = 0.2 their left edge is at -2 (92 % inside) or
    // at -6 (88 % inside).
    const int32_t width = 200;
    const int32_t height = 100;
    // Pairs the left edge predicted at t = 0.2 with whether the ground filter is expected to
    // reshape the box.
    for (const auto& [left, reshaped] : {std::pair<float, bool>{-2.0f, true}, {-6.0f, false}}) {
        SCOPED_TRACE(left);
        TrackFilter withGround(perspective(), perspective().inv(), classParams());
        TrackFilter flat(cv::Mat(), cv::Mat(), classParams());
        Track track(kCar, {}, 9);
        track.add_point(point(0.0, {left - 20.0f, 20, 100, 20}), 0);
        track.add_point(point(0.1, {left - 10.0f, 25, 100, 20}), 0);
        // Both filters get the same track and predict 0.1 s past its last point. The flat one
        // ignores the ground and simply extrapolates 10 px right and 5 px down.
        const FilterPrediction g = withGround.filter_update({track}, 0.2, width, height)[0];
        const FilterPrediction f = flat.filter_update({track}, 0.2, width, height)[0];
        EXPECT_NEAR(f.box.x, left, 1e-3);
        EXPECT_NEAR(f.box.y, 30, 1e-3);
        if (reshaped) {
            // Nearer the camera (further down) the box grows with the perspective
            // and keeps its aspect ratio.
            EXPECT_GT(g.box.width, f.box.width + 1.0f);
            EXPECT_NEAR(g.box.height / g.box.width, f.box.height / f.box.width, 1e-4);
            EXPECT_NEAR(g.box.y + g.box.height, f.box.y + f.box.height, 0.5);  // the anchor row stays
        } else {
            EXPECT_NEAR(g.box.x, f.box.x, 1e-3);
            EXPECT_NEAR(g.box.width, f.box.width, 1e-3);
        }
        // The ground velocity is reported even when the box keeps its flat shape.
        EXPECT_NE(g.groundVelocity, cv::Point2f(0, 0));
    }
}

TEST(TrackFilter, SteadyMotionConverges) {
    // 25 fps: the object stands still for 5 frames, then moves steadily at
    // 60 px/s right and 20 px/s up. The ground transform is 0.05 m per pixel.
    const cv::Mat toGround = (cv::Mat_<float>(3, 3) << 0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1);
    TrackFilter filter(toGround, toGround.inv(), classParams());
    Track track(kCar, {}, 4);
    const cv::Point2f start(50, 200);
    const cv::Point2f velocity(60, -20);
    // The object stands still up to t = 0.16 (frames 0-4) and then moves at a constant velocity.
    auto centreAt = [&](double t) { return start + velocity * static_cast<float>(std::max(t - 0.16, 0.0)); };
    double t = 0.0;
    std::vector<double> errors;
    for (int i = 0; i < 40; ++i) {
        t = i * 0.04;
        const cv::Point2f c = centreAt(t);
        track.add_point(point(t, {c.x - 20, c.y - 15, 40, 30}), 0);
        // Each step predicts 0.2 s, five frames, beyond the newest point.
        const auto p = filter.filter_update({track}, t + 0.2, 640, 360);
        errors.push_back(cv::norm(centre(p[0].box) - centreAt(t + 0.2)));
    }
    // errors[6] is at t = 0.24, only 0.08 s into the motion.
    EXPECT_GT(errors[6], 2.0);  // just after the start the prediction lags
    // The lag after the start dies out within half a second and the error
    // keeps shrinking.
    for (size_t i = 17; i < errors.size(); ++i) EXPECT_LT(errors[i], 0.05) << "frame " << i;
    for (size_t i = 30; i < errors.size(); ++i) EXPECT_LT(errors[i], 0.002) << "frame " << i;
    // Predicting at the last update time gives the same box as the update did.
    const auto p = filter.filter_predict({track}, t + 0.2, 640, 360);
    EXPECT_NEAR(p[0].box.width, 40.0, 1e-3);
    // With 0.05 m per pixel, -20 px/s upward becomes -1 m/s.
    EXPECT_NEAR(p[0].groundVelocity.x, 3.0, 0.01);  // 60 px/s x 0.05 m
    EXPECT_NEAR(p[0].groundVelocity.y, -1.0, 0.01);
}

TEST(TrackFilter, RepeatedUpdatesChangeNothing) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track track(kCar, {}, 6);
    for (int i = 0; i < 4; ++i) track.add_point(point(0.04 * i, {10.0f + 3 * i, 10, 30, 30}), 0);
    const auto first = filter.filter_update({track}, 0.2, 640, 360);
    // A second update with no new points and the same time leaves the state and the box unchanged.
    const auto second = filter.filter_update({track}, 0.2, 640, 360);
    EXPECT_EQ(first[0].box, second[0].box);
}

TEST(TrackFilter, TracksWithoutModelsAndRemoval) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track a(kCar, {}, 1);
    Track b(kCar, {}, 2);
    a.add_point(point(0.0, {10, 10, 10, 10}), 0);
    b.add_point(point(0.0, {50, 10, 10, 10}), 0);
    EXPECT_TRUE(filter.filter_update({}, 0.0, 640, 360).empty());
    EXPECT_TRUE(filter.filter_predict({}, 0.0, 640, 360).empty());

    filter.filter_update({a}, 0.0, 640, 360);
    // Track b never had an update, so its slot holds an empty Rect2f. The output follows the input
    // order, with b first.
    const auto p = filter.filter_predict({b, a}, 0.1, 640, 360);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].box, cv::Rect2f());
    // A single point gives no velocity, so 0.1 s later the box has not moved.
    EXPECT_EQ(p[1].box, cv::Rect2f(10, 10, 10, 10));

    // The unknown id 77 is ignored, and predictions for a removed track fall back to an empty box.
    filter.removeFilters({1, 77});
    EXPECT_EQ(filter.findFilter(1), nullptr);
    EXPECT_EQ(filter.filter_predict({a}, 0.1, 640, 360)[0].box, cv::Rect2f());
}

TEST(TrackFilter, UnknownClassThrowsAfterEarlierTracksWereUpdated) {
    TrackFilter filter(cv::Mat(), cv::Mat(), classParams());
    Track known(kCar, {}, 1);
    Track unknown(7, {}, 2);
    known.add_point(point(0.0, {10, 10, 10, 10}), 0);
    unknown.add_point(point(0.0, {10, 10, 10, 10}), 0);
    try {
        // The tracks are processed in order, so the known track's filter is updated before the
        // unknown class throws.
        filter.filter_update({known, unknown}, 0.0, 640, 360);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    ASSERT_NE(filter.findFilter(1), nullptr);
    EXPECT_EQ(filter.findFilter(1)->lastTime, 0.0);
}

TEST(TrackFilter, EmptyBoxesGiveFinitePredictions) {
    TrackFilter filter(perspective(), perspective().inv(), classParams());
    Track track(kCar, {}, 1);
    track.add_point(point(0.0, {100, 50, 0, 0}), 0);
    track.add_point(point(0.1, {102, 50, 0, 0}), 0);
    const auto p = filter.filter_update({track}, 0.3, 200, 100);
    for (float v : {p[0].box.x, p[0].box.y, p[0].box.width, p[0].box.height, p[0].groundPoint.x,
                    p[0].groundVelocity.x}) {
        EXPECT_TRUE(std::isfinite(v));
    }
    // A zero-width box comes back from groundBox unchanged.
    EXPECT_EQ(filter.groundBox(cv::Rect2f(10, 10, 0, 5), {1, 1}, {2, 2}), cv::Rect2f(10, 10, 0, 5));
}

TEST(Kalman2D, CopiesShareNoState) {
    Kalman2D original(0.1f);
    // Two points 0.1 s apart from x = 1 to 2 give position 2 and velocity 10 px/s, so predicting
    // 0.1 s ahead gives 3.
    original.update({1, 1}, 0.1f);
    original.update({2, 1}, 0.1f);
    // Copy construction and the assignment below must give independent state, so changes to the
    // copy do not reach the original.
    Kalman2D copy = original;
    copy.update({10, 10}, 0.1f);
    copy.setPosition({50, 50});
    EXPECT_NEAR(original.position().x, 2.0, 1e-4);
    EXPECT_NEAR(original.velocity().x, 10.0, 1e-3);
    EXPECT_EQ(original.count, 2);

    Kalman2D assigned(0.5f);
    assigned = original;
    assigned.update({30, 30}, 0.1f);
    EXPECT_NEAR(original.position().x, 2.0, 1e-4);
    // The original still predicts as before the copies were changed.
    EXPECT_NEAR(original.predict(0.1f).x, 3.0, 1e-3);
}

}  // namespace
