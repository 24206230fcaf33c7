/*
 * Tests PointsForTracking, which picks corner points inside a box for tracking. get_track_points
 * clips the box to the frame, finds corners and thins them with points_nms to a count set by the
 * box size and the wantMany flag. When a second frame is given, it keeps only corners whose 5 x 5
 * square changed, checked by check_motion_point, unless too few of them did. The PointsNms tests
 * call points_nms and check_motion_point directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "optflowtracker/tracker/src/points_for_tracking.h"
#include "texture.h"

namespace {

using namespace OptFlowTracker;

// The test is half-open: the right and bottom edges are outside.
bool inside(const cv::Point2f& p, const cv::Rect2f& r) {
    return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

TEST(PointsForTracking, PointCountFollowsTheBoxArea) {
    // A fine texture has corners everywhere, so every box has more corners than
    // it keeps; the suppression keeps n of them (more only on radius ties).
    const cv::Mat frame = tracklib_test::makeTexture(cv::Size(320, 240), 17, 0.7);
    const ImageView view(frame);
    PointsForTracking points;
    struct Case {
        float side;
        bool wantMany;
        size_t n;
    };
    // At side 60 wantMany changes nothing (15 either way); at side 66 it raises the count from 25
    // to 150.
    for (const Case& c : {Case{60, false, 15}, Case{60, true, 15}, Case{66, false, 25}, Case{66, true, 150}}) {
        const auto result = points.get_track_points(view, ImageView(), cv::Rect2f(100, 80, c.side, c.side), c.wantMany);
        EXPECT_GE(result.size(), c.n) << c.side << " " << c.wantMany;
        // Up to n / 5 extra points are allowed for radius ties.
        EXPECT_LE(result.size(), c.n + c.n / 5) << c.side << " " << c.wantMany;
        // The box is widened by 3 px on each side.
        const cv::Rect2f widened(97, 77, c.side + 6, c.side + 6);
        for (const auto& p : result) EXPECT_TRUE(inside(p, widened)) << p;
    }
}

TEST(PointsForTracking, SmallBoxesGiveNoPointsAndBoxesAreClipped) {
    const cv::Mat frame = tracklib_test::makeTexture(cv::Size(200, 150), 19, 0.7);
    PointsForTracking points;
    // A 10 x 10 box gives points, while a 6 x 6 box gives none.
    EXPECT_FALSE(points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(50, 50, 10, 10), false).empty());
    EXPECT_TRUE(points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(50, 50, 6, 6), false).empty());
    // This box lies wholly right of the 200 px wide frame.
    EXPECT_TRUE(points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(400, 50, 60, 60), false).empty());

    // The box 170..250 x 120..200 is clipped to the frame's corner, 170..200 x 120..150; points
    // may lie up to 3 px outside it.
    const auto clipped = points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(170, 120, 80, 80), false);
    EXPECT_FALSE(clipped.empty());
    for (const auto& p : clipped) EXPECT_TRUE(inside(p, cv::Rect2f(167, 117, 33, 33))) << p;

    EXPECT_TRUE(points.get_track_points(ImageView::emptyDevice(), ImageView(), cv::Rect2f(50, 50, 60, 60), false).empty());
}

TEST(PointsForTracking, AbsurdBoxesAreClippedOrIgnored) {
    const cv::Mat frame = tracklib_test::makeTexture(cv::Size(200, 150), 19, 0.7);
    PointsForTracking points;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = 1e30f;
    // A NaN or huge x coordinate gives no points.
    EXPECT_TRUE(points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(nan, 10, 50, 50), false).empty());
    EXPECT_TRUE(points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(huge, 10, 50, 50), false).empty());
    // A box covering far more than the frame is the whole frame.
    const auto all = points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(-huge, -huge, huge * 2, huge * 2), true);
    EXPECT_FALSE(all.empty());
    for (const auto& p : all) EXPECT_TRUE(inside(p, cv::Rect2f(0, 0, 200, 150))) << p;
}

TEST(PointsForTracking, OnlyCornersOnTheMovingSquareAreChosen) {
    const cv::Size size(320, 240);
    const cv::Mat background = tracklib_test::makeTexture(size, 1, 0.8);
    const cv::Mat square = tracklib_test::makeTexture(cv::Size(60, 60), 2, 0.8);
    cv::Mat first = background.clone();
    cv::Mat second = background.clone();
    const cv::Rect before(100, 80, 60, 60);
    // The square moves by (6, 4) between the frames.
    const cv::Rect after(106, 84, 60, 60);
    square.copyTo(first(before));
    square.copyTo(second(after));

    PointsForTracking points;
    // The box takes in plenty of still background around the square.
    const cv::Rect2f box(70, 50, 120, 120);
    const auto moving = points.get_track_points(ImageView(first), ImageView(second), box, true);
    ASSERT_GE(moving.size(), 5u);
    // The union of both square positions, grown by 2 px on each side: 98..168 x 78..146.
    const cv::Rect2f onSquare = cv::Rect2f(before | after) + cv::Point2f(-2, -2) + cv::Size2f(4, 4);
    for (const auto& p : moving) EXPECT_TRUE(inside(p, onSquare)) << p;

    // Without a second frame the background corners stay.
    const auto all = points.get_track_points(ImageView(first), ImageView(), box, true);
    size_t offSquare = 0;
    for (const auto& p : all) offSquare += inside(p, onSquare) ? 0 : 1;
    EXPECT_GT(offSquare, 0u);
}

TEST(PointsForTracking, FewerThanFiveMovingCornersKeepsAllCorners) {
    const cv::Mat frame = tracklib_test::makeTexture(cv::Size(200, 150), 23, 0.8);
    PointsForTracking points;
    // With identical frames no corner moves, and the result equals the one without a second frame.
    const auto still = points.get_track_points(ImageView(frame), ImageView(frame), cv::Rect2f(40, 40, 80, 60), false);
    const auto none = points.get_track_points(ImageView(frame), ImageView(), cv::Rect2f(40, 40, 80, 60), false);
    EXPECT_EQ(still, none);
    EXPECT_FALSE(still.empty());
}

// Seed 5 makes the positions the same on every run. 37 shares no factor with 100, 60 or 10, so (i
// * 37) % count visits each of 0..count - 1 once. The responses are therefore distinct steps from
// 100 to 100 + step * (count - 1), in shuffled order.
std::vector<cv::KeyPoint> spreadKeypoints(int count, float responseStep) {
    std::vector<cv::KeyPoint> keypoints;
    cv::RNG rng(5);
    for (int i = 0; i < count; ++i) {
        keypoints.emplace_back(cv::Point2f(rng.uniform(0.0f, 200.0f), rng.uniform(0.0f, 200.0f)), 7.0f);
        keypoints.back().response = 100.0f + responseStep * static_cast<float>((i * 37) % count);
    }
    return keypoints;
}

TEST(PointsNms, KeepsNCornersStrongestFirst) {
    PointsForTracking points;
    auto keypoints = spreadKeypoints(100, 10.0f);
    const float strongest = 100.0f + 10.0f * 99;
    // The 100 keypoints are cut to 25, sorted by response from strongest down.
    points.points_nms(keypoints, 25);
    ASSERT_EQ(keypoints.size(), 25u);
    EXPECT_EQ(keypoints.front().response, strongest);
    for (size_t i = 1; i < keypoints.size(); ++i) EXPECT_GE(keypoints[i - 1].response, keypoints[i].response);

    auto few = spreadKeypoints(10, 10.0f);
    const auto before = few;
    // Ten keypoints are fewer than 25, so none is removed or reordered.
    points.points_nms(few, 25);
    ASSERT_EQ(few.size(), before.size());
    for (size_t i = 0; i < few.size(); ++i) EXPECT_EQ(few[i].pt, before[i].pt);  // untouched, unsorted
}

TEST(PointsNms, CornersWithoutAClearlyStrongerNeighbourAllStay) {
    // All responses within 11 % of each other: every radius is the largest
    // float, so all tie and all stay.
    PointsForTracking points;
    // The responses run from 100 to 105.9.
    auto keypoints = spreadKeypoints(60, 0.1f);
    points.points_nms(keypoints, 25);
    EXPECT_EQ(keypoints.size(), 60u);
}

TEST(PointsNms, MotionCheckUsesTheFiveByFiveSquare) {
    PointsForTracking points;
    const cv::Mat a(20, 20, CV_8UC1, cv::Scalar(100));
    cv::Mat b = a.clone();
    b(cv::Rect(8, 8, 5, 5)).setTo(121);
    // 121 - 100 = 21 on each of the 25 pixels, which is above 20. (10.5, 10.9) maps to centre (10,
    // 10): if 10.9 were rounded to 11, rows 9..13 would take in a row of 100s, the mean would be
    // 16.8, and the check would fail.
    EXPECT_TRUE(points.check_motion_point(a, b, cv::KeyPoint(10.5f, 10.9f, 7)));   // square 8..12
    // The square 14..18 lies outside the changed area, so the difference is 0.
    EXPECT_FALSE(points.check_motion_point(a, b, cv::KeyPoint(16.0f, 16.0f, 7)));
    b(cv::Rect(8, 8, 5, 5)).setTo(120);  // mean difference exactly 20: not above
    EXPECT_FALSE(points.check_motion_point(a, b, cv::KeyPoint(10.0f, 10.0f, 7)));
    // A second frame of another size is never read outside its pixels.
    const cv::Mat small(5, 5, CV_8UC1, cv::Scalar(0));
    // The keypoint's square lies outside the 5 x 5 second frame, so the result is false.
    EXPECT_FALSE(points.check_motion_point(a, small, cv::KeyPoint(15.0f, 15.0f, 7)));
}

}  // namespace
