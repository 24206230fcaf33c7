/*
 * Tests the free motion helpers: quantiles of flow values, a robust dominant flow vector, box
 * scaling from point flow, and small box, mean and angle utilities. Each case checks values traced
 * by hand from small inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "optflowtracker/tracker/src/motion_utils.h"

namespace {

using namespace OptFlowTracker;

// The rank is trunc(size * q) into the sorted values, clamped to the last index, and an empty
// input gives 0. For example, {3,1,2,4} sorts to {1,2,3,4}, and q = 0.5 picks rank 2, which is 3.
TEST(FlowQuantile, RankIsTruncatedSizeTimesQ) {
    struct Case {
        std::vector<float> values;
        float q;
        float expected;
    };
    const std::vector<Case> cases = {
        {{3, 1, 2, 4}, 0.5f, 3},  // rank 2: the upper middle value
        {{3, 1, 2}, 0.5f, 2},
        {{5, -1, 7, 0, 2}, 0.0f, -1},
        {{5, -1, 7, 0, 2}, 0.65f, 5},  // rank trunc(3.25) = 3
        {{4}, 0.99f, 4},
        {{}, 0.5f, 0},
        {{1, 2, 3}, 1.0f, 3},  // out of the documented range: clamped to the last rank
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flowQuantile(c.values, c.q), c.expected) << "q " << c.q << " of " << c.values.size();
    }
}

TEST(FlowQuantile, PointQuantileWorksPerAxis) {
    const std::vector<cv::Point2f> points = {{1, 30}, {3, 10}, {2, 20}};
    // Each axis is ranked separately: x sorts to {1,2,3} and y to {10,20,30}, and rank 1 gives 2
    // and 20.
    EXPECT_EQ(flowPointQuantile(points, 0.5f), cv::Point2f(2, 20));
    EXPECT_EQ(flowPointQuantile({}, 0.5f), cv::Point2f(0, 0));
}

TEST(RobustFlowVector, FewerThanFourVectorsGiveTheirMean) {
    // The mean of x is (1+3+5)/3 = 3, and the mean of y is (2+4+0)/3 = 2.
    EXPECT_EQ(robustFlowVector({{1, 2}, {3, 4}, {5, 0}}), cv::Point2f(3, 2));
    EXPECT_EQ(robustFlowVector({{4, -2}}), cv::Point2f(4, -2));
    EXPECT_EQ(robustFlowVector({}), cv::Point2f(0, 0));
}

TEST(RobustFlowVector, MostlyStillVectorsGiveThePerAxisMedian) {
    std::vector<cv::Point2f> flows(6, cv::Point2f(0.01f, -0.02f));
    flows.insert(flows.end(), {{5, 1}, {6, 2}, {7, 3}, {8, 4}});
    const cv::Point2f m = robustFlowVector(flows);
    EXPECT_FLOAT_EQ(m.x, 0.01f);  // rank 5 of the ten sorted x values
    EXPECT_FLOAT_EQ(m.y, -0.02f);
}

TEST(RobustFlowVector, DirectionsAcrossTheWrapAroundAverageCorrectly) {
    // Five pairs at -170 and 170 degrees with length 2. A plain mean of the components would have
    // length 2·cos 10° ≈ 1.97 and lie on the -x axis, so the test expects length 2 and a direction
    // near 180 degrees.
    std::vector<cv::Point2f> flows;
    for (int i = 0; i < 5; ++i) {
        for (float deg : {-170.0f, 170.0f}) {
            const float a = deg * static_cast<float>(CV_PI) / 180.0f;
            flows.emplace_back(2.0f * std::cos(a), 2.0f * std::sin(a));
        }
    }
    const cv::Point2f m = robustFlowVector(flows);
    EXPECT_NEAR(std::hypot(m.x, m.y), 2.0, 1e-4);
    const double angle = std::atan2(m.y, m.x) * 180.0 / CV_PI;
    EXPECT_GT(std::fabs(angle), 170.0 - 1e-3) << "angle " << angle;
}

TEST(RobustFlowVector, AnOutlierDoesNotMoveTheDominantMotion) {
    // Ten (1,0) vectors and one (50,0) must still give (1,0).
    std::vector<cv::Point2f> flows(10, cv::Point2f(1, 0));
    flows.emplace_back(50, 0);
    const cv::Point2f m = robustFlowVector(flows);
    EXPECT_NEAR(m.x, 1.0, 1e-5);
    EXPECT_NEAR(m.y, 0.0, 1e-5);
}

TEST(ScaleFromFlow, HalfOfTheMedianStretchIsApplied) {
    const cv::Point2f c0(100, 100);
    const cv::Point2f shift(5, -3);
    std::vector<cv::Point2f> previous = {{80, 100}, {120, 100}, {100, 70}, {100, 130}, {90, 90}, {110, 115}};
    std::vector<cv::Point2f> next;
    for (const auto& p : previous) next.push_back(c0 + shift + (p - c0) * 1.1f);
    // Every offset from the centre grows by 1.1, and the expected size factor is 1 + 0.1 / 2 =
    // 1.05.
    const cv::Point2f size = scaleFromFlow(c0, c0 + shift, previous, next, cv::Point2f(40, 60));
    EXPECT_NEAR(size.x, 40 * 1.05, 1e-3);
    EXPECT_NEAR(size.y, 60 * 1.05, 1e-3);
}

TEST(ScaleFromFlow, PointsNearTheCentreOnAnAxisDoNotCount) {
    const cv::Point2f c0(0, 0);
    // Every point is within 2 pixels of the centre in y: y keeps factor 1
    // although the points moved apart in y.
    const std::vector<cv::Point2f> previous = {{-10, 1}, {10, -1}, {20, 2}};
    const std::vector<cv::Point2f> next = {{-12, 5}, {12, -5}, {24, 9}};
    // Along x the distances 10, 10 and 20 become 12, 12 and 24, a stretch of 1.2. Half of the 0.2
    // gives a factor of 1.1, so the size is 11.
    const cv::Point2f size = scaleFromFlow(c0, c0, previous, next, cv::Point2f(10, 10));
    EXPECT_NEAR(size.x, 11.0, 1e-4);
    EXPECT_FLOAT_EQ(size.y, 10.0f);
}

TEST(BoxUtilities, Comparisons) {
    const cv::Rect2f a(10, 20, 30, 40);
    // An equal box counts as inside. A box whose x starts at 5 lies left of a and does not count.
    EXPECT_TRUE(rectInsideRect(a, a));
    EXPECT_TRUE(rectInsideRect(cv::Rect2f(11, 21, 5, 5), a));
    EXPECT_FALSE(rectInsideRect(cv::Rect2f(5, 21, 10, 5), a));
    EXPECT_DOUBLE_EQ(areaRatio(a, cv::Rect2f(0, 0, 40, 30)), 1.0);
    // Areas 4 and 16 give 4, a non-empty second box over an empty first box gives infinity, and
    // two empty boxes give 1.
    EXPECT_DOUBLE_EQ(areaRatio(cv::Rect2f(0, 0, 2, 2), cv::Rect2f(0, 0, 4, 4)), 4.0);
    EXPECT_DOUBLE_EQ(areaRatio(cv::Rect2f(), cv::Rect2f()), 1.0);  // no 0 / 0
    EXPECT_TRUE(std::isinf(areaRatio(cv::Rect2f(), a)));

    // Each value moves a quarter of the way: x 0 + 2.5, y 0 + 5, width 10 + 5, height 10 + 7.5.
    const cv::Rect2f mid = lerpRect(cv::Rect2f(0, 0, 10, 10), cv::Rect2f(10, 20, 30, 40), 0.25);
    EXPECT_EQ(mid, cv::Rect2f(2.5f, 5.0f, 15.0f, 17.5f));
    // The box grows by 3 on every side, so width and height gain 6.
    EXPECT_EQ(rectExpand(cv::Rect2f(10, 10, 4, 6), 3), cv::Rect2f(7, 7, 10, 12));
}

TEST(BoxUtilities, MeansAndAngles) {
    EXPECT_EQ(flowMean({{1, 1}, {2, 3}}), cv::Point2f(1.5f, 2.0f));
    EXPECT_FLOAT_EQ(floatMean({1, 2, 6}), 3.0f);
    const float twoPi = static_cast<float>(2 * CV_PI);
    // Angles wrap into [0, 2π); float error on 3·2π + 1 needs the 1e-4 tolerance. Infinity is
    // expected to give 0.
    EXPECT_NEAR(wrapAngle2Pi(-0.5f), twoPi - 0.5f, 1e-6);
    EXPECT_NEAR(wrapAngle2Pi(3 * twoPi + 1.0f), 1.0f, 1e-4);
    EXPECT_FLOAT_EQ(wrapAngle2Pi(1.0f), 1.0f);
    // Values a loop of 2 pi steps could never bring into range still return.
    const float huge = wrapAngle2Pi(1e30f);
    EXPECT_GE(huge, 0.0f);
    EXPECT_LE(huge, twoPi);
    EXPECT_EQ(wrapAngle2Pi(std::numeric_limits<float>::infinity()), 0.0f);
}

}  // namespace
