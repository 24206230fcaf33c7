/*
 * Tests the keypoint helpers on synthetic images whose corners and changes are known in advance.
 * Checkerboards and spaced white squares give corners, and a previous frame with one part
 * repainted marks which points count as moving. The motion check works on a clipped 5 x 5 window.
 * It is tested directly, and then through point selection and keypoint detection, which prefer
 * moving points. The suppression tests cover spread, ties and out-of-range counts.
 */
#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "src/core/modules/common/keypoints.h"

namespace {

// Black and white squares of the given side: corners everywhere.
cv::Mat checkerboard(cv::Size size, int side) {
    cv::Mat image(size, CV_8UC1);
    for (int r = 0; r < size.height; ++r) {
        for (int c = 0; c < size.width; ++c) {
            // Squares alternate on (r / side + c / side) parity, so every square corner is a
            // strong corner.
            image.at<uint8_t>(r, c) = ((r / side + c / side) % 2 == 0) ? 0 : 255;
        }
    }
    return image;
}

// White 6 x 6 squares on black, one every 16 pixels: four L-corners each.
cv::Mat squares(cv::Size size) {
    cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
    // The loop bounds keep each 6 x 6 square wholly inside the image. Squares start at 5 and
    // repeat every 16 pixels.
    for (int r = 5; r + 6 <= size.height; r += 16) {
        for (int c = 5; c + 6 <= size.width; c += 16) {
            image(cv::Rect(c, r, 6, 6)).setTo(255);
        }
    }
    return image;
}

// Size 7 and angle -1 are fixed. Only the position and the response matter to the tests.
cv::KeyPoint keypointAt(float x, float y, float response) { return cv::KeyPoint(cv::Point2f(x, y), 7.0f, -1, response); }

bool allInside(const std::vector<cv::Point2f>& points, const cv::Rect& region) {
    return std::all_of(points.begin(), points.end(), [&](const cv::Point2f& p) {
        // The comparisons are inclusive on all sides, so a point on the far edge of the region
        // still counts as inside.
        return p.x >= region.x && p.y >= region.y && p.x <= region.x + region.width && p.y <= region.y + region.height;
    });
}

TEST(CheckMotionPoint, MeanDifferenceOverTheClippedFiveByFiveWindow) {
    const cv::Mat previous = cv::Mat::zeros(20, 20, CV_8UC1);
    // Identical frames give a mean difference of 0, which is not above the threshold.
    EXPECT_FALSE(an::core::check_motion_point(previous, previous.clone(), {10, 10}));

    // One changed pixel of 255: above 20 as the mean of a 3 x 3 window (28.3),
    // not of a 5 x 5 one (10.2).
    cv::Mat image = previous.clone();
    image.at<uint8_t>(2, 2) = 255;
    // At (0, 0) the 5 x 5 window is clipped to rows and columns 0..2. This includes (2, 2), giving
    // a mean of 255 / 9.
    EXPECT_TRUE(an::core::check_motion_point(image, previous, {0, 0}));    // 3 x 3 corner window
    EXPECT_FALSE(an::core::check_motion_point(image, previous, {2, 2}));   // full 5 x 5 window
    cv::Mat outsideCorner = previous.clone();
    outsideCorner.at<uint8_t>(3, 3) = 255;
    // (3, 3) lies outside the clipped 0..2 window at the corner, so the change goes unseen.
    EXPECT_FALSE(an::core::check_motion_point(outsideCorner, previous, {0, 0}));

    // A changed block: the whole window differs.
    cv::Mat block = previous.clone();
    block(cv::Rect(8, 8, 5, 5)).setTo(30);
    // The window around (10, 10) covers 8..12, exactly the block, so the mean is 30 > 20. The
    // window around (16, 16) covers 14..18, which misses the block.
    EXPECT_TRUE(an::core::check_motion_point(block, previous, {10, 10}));
    EXPECT_FALSE(an::core::check_motion_point(block, previous, {16, 16}));
}

TEST(CheckMotionPoint, PointsOffTheImagesGiveFalse) {
    const cv::Mat previous = cv::Mat::zeros(20, 20, CV_8UC1);
    const cv::Mat image(20, 20, CV_8UC1, cv::Scalar(255));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(an::core::check_motion_point(image, previous, {-2, -2}));  // window (0, 0, 1, 1)
    // These windows fall wholly off the image or cannot be built from huge or NaN coordinates.
    // Each gives false instead of reading out of range.
    for (const cv::Point2f& p : {cv::Point2f(-3, 5), cv::Point2f(22, 5), cv::Point2f(5, 1e30f),
                                 cv::Point2f(-1e30f, 5), cv::Point2f(nan, 5), cv::Point2f(5, nan)}) {
        EXPECT_FALSE(an::core::check_motion_point(image, previous, p)) << p;
    }
    // Images of different sizes: the window is clipped to both.
    EXPECT_FALSE(an::core::check_motion_point(image, cv::Mat::zeros(5, 5, CV_8UC1), {10, 10}));
    EXPECT_TRUE(an::core::check_motion_point(image, cv::Mat::zeros(5, 5, CV_8UC1), {4, 4}));
    // An empty previous image leaves nothing to compare, so the answer is false.
    EXPECT_FALSE(an::core::check_motion_point(image, cv::Mat(), {4, 4}));
}

TEST(SelectTrackingPoints, GridOfCellsInsideTheClippedRegion) {
    const cv::Mat image = checkerboard({400, 400}, 10);
    struct Case {
        const char* name;
        cv::Rect region;
        cv::Rect clipped;
        int minPoints;
    };
    for (const Case& c : {
             Case{"one cell", {20, 20, 40, 40}, {20, 20, 40, 40}, 1},
             Case{"3 x 3 grid", {50, 50, 300, 300}, {50, 50, 300, 300}, 9},
             Case{"partly outside", {350, -20, 100, 100}, {350, 0, 50, 80}, 1},
         }) {
        // The region is passed by reference and clipped to the image in place. A copy keeps the
        // table entry intact for the next iteration.
        cv::Rect region = c.region;
        const auto points = an::core::selectTrackingPoints(image, region, 50, cv::Mat());
        EXPECT_EQ(region, c.clipped) << c.name;
        EXPECT_GE(static_cast<int>(points.size()), c.minPoints) << c.name;
        EXPECT_TRUE(allInside(points, region)) << c.name;
    }
    // On a 3 x 3 grid of 100-pixel cells every cell gives corners.
    cv::Rect region(50, 50, 300, 300);
    const auto points = an::core::selectTrackingPoints(image, region, 50, cv::Mat());
    std::vector<int> perCell(9, 0);
    for (const auto& p : points) {
        // Each point is mapped to its 100-pixel cell, row times 3 plus column. min(2) puts a point
        // exactly on the far edge, x or y = 350, into the last cell instead of past it.
        const int cell = std::min(2, static_cast<int>((p.y - 50) / 100)) * 3 + std::min(2, static_cast<int>((p.x - 50) / 100));
        ++perCell[cell];
    }
    for (int cell = 0; cell < 9; ++cell) {
        EXPECT_GT(perCell[cell], 0) << "cell " << cell;
    }
}

TEST(SelectTrackingPoints, SmallCellsGiveTheirCentreAndEmptyRegionsNothing) {
    const cv::Mat image = checkerboard({100, 100}, 4);
    cv::Rect tiny(10, 20, 8, 6);
    // The 8 x 6 region yields its centre: 10 + 8 / 2 = 14 and 20 + 6 / 2 = 23.
    EXPECT_EQ(an::core::selectTrackingPoints(image, tiny, 10, cv::Mat()), (std::vector<cv::Point2f>{{14, 23}}));

    // These regions lie off the image, end at x = -10, or have zero width. After clipping each is
    // empty, and so is the result.
    for (cv::Rect region : {cv::Rect(200, 200, 50, 50), cv::Rect(-60, 10, 50, 50), cv::Rect(10, 10, 0, 30)}) {
        EXPECT_TRUE(an::core::selectTrackingPoints(image, region, 10, cv::Mat()).empty()) << region;
        EXPECT_TRUE(region.empty());
    }
    cv::Rect region(0, 0, 60, 60);
    // A third argument of 0 gives no points.
    EXPECT_TRUE(an::core::selectTrackingPoints(image, region, 0, cv::Mat()).empty());
    EXPECT_TRUE(an::core::selectTrackingPoints(cv::Mat(), region, 10, cv::Mat()).empty());
}

TEST(SelectTrackingPoints, PrefersMovingPointsWhenThereAreFive) {
    const cv::Mat image = checkerboard({200, 200}, 10);
    cv::Mat previous = image.clone();
    // The left 100 columns of the previous frame are grey, so only points there differ. Those on
    // the right stay the same.
    previous(cv::Rect(0, 0, 100, 200)).setTo(128);  // only the left half changed
    cv::Rect region(0, 0, 200, 200);
    const auto all = an::core::selectTrackingPoints(image, region, 100, cv::Mat());
    const auto moving = an::core::selectTrackingPoints(image, region, 100, previous);
    ASSERT_GE(moving.size(), 5u);
    EXPECT_LT(moving.size(), all.size());
    for (const auto& p : moving) {
        // The bound 103 leaves room for points on or just past x = 100, whose 5 x 5 window still
        // reaches into the changed half.
        EXPECT_LT(p.x, 103.0f) << p;
    }
    // No motion at all: every point comes back.
    EXPECT_EQ(an::core::selectTrackingPoints(image, region, 100, image.clone()).size(), all.size());
}

TEST(AdaptiveNonMaxSuppression, KeepsTheStrongestAndTheBestSpread) {
    // A strong point with a weaker neighbour close by and one far away.
    std::vector<cv::KeyPoint> keypoints{keypointAt(1, 0, 50), keypointAt(0, 0, 100), keypointAt(100, 0, 60)};
    // The point at (1, 0) lies 1 pixel from a stronger one, so its radius is 1. The point at (100,
    // 0) has radius 100 and wins the second place.
    an::core::adaptiveNonMaxSuppression(keypoints, 2);
    ASSERT_EQ(keypoints.size(), 2u);
    EXPECT_EQ(keypoints[0].pt, cv::Point2f(0, 0));  // strongest first
    EXPECT_EQ(keypoints[1].pt, cv::Point2f(100, 0));

    // Responses within 11 % do not suppress each other: all radii are the
    // largest double and the ties are all kept.
    std::vector<cv::KeyPoint> even{keypointAt(0, 0, 100), keypointAt(1, 0, 95), keypointAt(2, 0, 91)};
    // 91 and 95 are within 11 % of 100, so none limits another's radius. The equal radii make all
    // three tie for the one place, and ties are kept.
    an::core::adaptiveNonMaxSuppression(even, 1);
    EXPECT_EQ(even.size(), 3u);
}

TEST(AdaptiveNonMaxSuppression, CountsThatUsedToReadPastTheRadii) {
    const std::vector<cv::KeyPoint> three{keypointAt(0, 0, 10), keypointAt(5, 5, 30), keypointAt(9, 9, 20)};
    // Zero, negative, above-size and maximal counts all leave the three keypoints untouched. The
    // first stays the weakest, which shows no sorting was done.
    for (int n : {0, -1, 4, std::numeric_limits<int>::max()}) {
        std::vector<cv::KeyPoint> keypoints = three;
        EXPECT_NO_THROW(an::core::adaptiveNonMaxSuppression(keypoints, n)) << n;
        ASSERT_EQ(keypoints.size(), 3u) << n;  // unchanged, order included
        EXPECT_EQ(keypoints[0].pt, cv::Point2f(0, 0)) << n;
    }
    // More than 600 keypoints and n above 600: the 600 strongest, all kept.
    std::vector<cv::KeyPoint> many;
    for (int i = 0; i < 700; ++i) {
        // Points lie on a 30-wide grid with 3-pixel spacing, and responses 0..699 rise with the
        // index.
        many.push_back(keypointAt(static_cast<float>(i % 30) * 3.0f, static_cast<float>(i / 30) * 3.0f,
                                  static_cast<float>(i)));
    }
    EXPECT_NO_THROW(an::core::adaptiveNonMaxSuppression(many, 650));
    // Only the 600 strongest are kept, responses 699 down to 100, and a request of 650 cannot
    // bring back more.
    ASSERT_EQ(many.size(), 600u);
    EXPECT_FLOAT_EQ(many.front().response, 699.0f);
    EXPECT_FLOAT_EQ(many.back().response, 100.0f);

    std::vector<cv::KeyPoint> withNaN{keypointAt(0, 0, std::numeric_limits<float>::quiet_NaN()),
                                      keypointAt(50, 0, 10), keypointAt(1, 0, 100)};
    // A NaN response must not break the ordering: the strongest finite response, 100, still comes
    // first.
    EXPECT_NO_THROW(an::core::adaptiveNonMaxSuppression(withNaN, 2));
    EXPECT_FLOAT_EQ(withNaN.front().response, 100.0f);
}

TEST(DetectKeypoints, RegionsAreClippedAndKeypointsInImagePixels) {
    const cv::Mat image = squares({200, 150});
    const cv::Ptr<cv::FastFeatureDetector> fast = cv::FastFeatureDetector::create(20, /*nonmaxSuppression=*/false);
    // FAST without its own non-max suppression gives several corners at each square corner. The
    // last argument is an empty previous frame, so no motion filtering applies.
    const auto inside = an::core::detectKeypoints(image, {100, 50, 60, 60}, *fast, 20, cv::Mat());
    ASSERT_FALSE(inside.empty());
    for (const auto& k : inside) {
        EXPECT_TRUE(cv::Rect2f(100, 50, 60, 60).contains(k.pt)) << k.pt;
    }
    const auto partly = an::core::detectKeypoints(image, {170, 120, 100, 100}, *fast, 20, cv::Mat());
    ASSERT_FALSE(partly.empty());
    for (const auto& k : partly) {
        // The region is clipped to the 200 x 150 image, leaving (170, 120, 30, 30). Every keypoint
        // is reported in image coordinates within that part.
        EXPECT_TRUE(cv::Rect2f(170, 120, 30, 30).contains(k.pt)) << k.pt;
    }
    EXPECT_TRUE(an::core::detectKeypoints(image, {300, 300, 50, 50}, *fast, 20, cv::Mat()).empty());
    // After clipping, only a 6 x 30 strip remains, and it gives no keypoints.
    EXPECT_TRUE(an::core::detectKeypoints(image, {-54, 0, 60, 30}, *fast, 20, cv::Mat()).empty());  // 6 x 30 left
    EXPECT_TRUE(an::core::detectKeypoints(image, {0, 0, 14, 14}, *fast, 20, cv::Mat()).empty());    // area 196
    // A count of 0 must not throw, whatever it returns.
    EXPECT_NO_THROW(an::core::detectKeypoints(image, {0, 0, 100, 100}, *fast, 0, cv::Mat()));

    // With a previous image whose left part differs, the moving keypoints only.
    cv::Mat previous = image.clone();
    // The left 60 columns of the previous frame are grey, so only corners there count as moving.
    previous(cv::Rect(0, 0, 60, 150)).setTo(128);
    const auto all = an::core::detectKeypoints(image, {0, 0, 200, 150}, *fast, 1000, cv::Mat());
    const auto moving = an::core::detectKeypoints(image, {0, 0, 200, 150}, *fast, 1000, previous);
    ASSERT_GE(moving.size(), 5u);
    EXPECT_LT(moving.size(), all.size());
    for (const auto& k : moving) {
        // 63 allows for corners on the edge of the repainted strip, whose motion window still
        // reaches x < 60.
        EXPECT_LT(k.pt.x, 63.0f) << k.pt;
    }
}

}  // namespace
