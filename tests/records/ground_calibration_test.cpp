/*
 * Tests GroundCalibration, which turns a host homography record into image-to-ground matrices. It
 * covers construction and inversion, re-scaling of normalised matrices to each frame size, copy
 * isolation and equality, and the fallback when a matrix is singular or not finite. It also covers
 * speeds in km/h from timed image points, with their inside-frame test, median filter and fill,
 * and box sizes, distance points and grid drawing on the ground. Most checks compare against
 * project(), a double-precision reference mapping, or against metres worked out by hand at a plain
 * pixel scale.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "api/polygons.h"
#include "src/core/frame/ground_calibration.h"
#include "support/log_capture.h"

namespace {

using an::core::GroundCalibration;
using an::core::TimedPoint;

using Matrix = std::array<float, 9>;

// Wraps a row-major 3x3 matrix in the host record; normalized marks a matrix whose image side is
// in fractions of the frame rather than in pixels.
std::shared_ptr<const an::v1::GroundCalibration> hostCalibration(const Matrix& values, bool normalized) {
    auto calibration = std::make_shared<an::v1::GroundCalibration>();
    calibration->homography = values;
    calibration->normalized = normalized;
    return calibration;
}

// Reference perspective mapping in double precision.
cv::Point2d project(const Matrix& h, const cv::Point2d& p) {
    // w is the homogeneous divisor from the third row; for kPerspective at pixel (960, 540) it is
    // 1.81, giving ground (9.36 / 1.81, 16.8 / 1.81) = (5.17, 9.28).
    const double w = h[6] * p.x + h[7] * p.y + h[8];
    return {(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

double distance(const cv::Point2d& a, const cv::Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool sameValues(const cv::Mat& a, const cv::Mat& b) {
    // Exact element equality; two empty matrices of the same size and type count as equal without
    // calling cv::norm.
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

// 20 pixels per metre, no perspective.
const Matrix kPixelScale{0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1};
// A camera looking down a road: ground y grows towards the top of the image.
const Matrix kPerspective{0.02f, 0.004f, -12.0f, 0.0f, -0.08f, 60.0f, 0.0f, 0.0015f, 1.0f};
// Normalised: image positions in fractions of the frame.
const Matrix kNormalized{20.0f, 0.0f, -10.0f, 0.0f, 60.0f, 0.0f, 0.0f, 2.0f, 1.0f};

TEST(GroundCalibrationConstruction, MatricesFromHostRecord) {
    // The last entry 10 keeps the matrix invertible (determinant -3), and at(0, 2) == 3 and at(1,
    // 0) == 4 prove row-major order.
    const Matrix values{1, 2, 3, 4, 5, 6, 7, 8, 10};
    const cv::Mat m = GroundCalibration::toMat(hostCalibration(values, false));
    ASSERT_EQ(m.type(), CV_32F);
    EXPECT_EQ(m.at<float>(0, 2), 3.0f);
    EXPECT_EQ(m.at<float>(1, 0), 4.0f);
    EXPECT_EQ(m.at<float>(2, 2), 10.0f);

    const GroundCalibration calibration(hostCalibration(values, false));
    EXPECT_FALSE(calibration.isEmpty());
    EXPECT_FALSE(calibration.isNormalized());
    // Without an adaptation the frame size stays 0 x 0.
    EXPECT_EQ(calibration.frameSize(), cv::Size(0, 0));
    EXPECT_TRUE(sameValues(calibration.homography(), m));
    // H times its inverse must be the identity to within 1e-4 in float.
    const cv::Mat product = calibration.homography() * calibration.inverseHomography();
    EXPECT_LT(cv::norm(product, cv::Mat::eye(3, 3, CV_32F), cv::NORM_INF), 1e-4);

    EXPECT_TRUE(GroundCalibration().isEmpty());
    // A null record throws, whereas a singular matrix only yields an empty calibration.
    EXPECT_THROW(GroundCalibration(nullptr), std::invalid_argument);
}

TEST(GroundCalibrationConstruction, ImageToGroundAndBack) {
    const GroundCalibration calibration(hostCalibration(kPerspective, false));
    const std::vector<cv::Point2d> pixels{{100, 700}, {960, 540}, {1800, 300}};
    const auto ground = calibration.imageToGround(pixels);
    ASSERT_EQ(ground.size(), pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The float matrices may differ from the double reference by at most 1e-3 ground units.
        EXPECT_LT(distance(ground[i], project(kPerspective, pixels[i])), 1e-3);
    }
    const auto back = calibration.groundToImage(ground);
    // The round trip through the inverse must land within 0.05 px of the starting pixel.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_LT(distance(back[i], pixels[i]), 0.05);
    }
    // An empty input gives an empty output, not an exception.
    EXPECT_TRUE(calibration.imageToGround({}).empty());
}

TEST(GroundCalibrationAdapt, NormalisedMapsSameGroundPointAtAnySize) {
    const auto host = hostCalibration(kNormalized, true);
    GroundCalibration small(host);
    GroundCalibration large(host);
    small.adaptToFrameSize({1000, 500});
    large.adaptToFrameSize({1920, 1080});
    EXPECT_EQ(small.frameSize(), cv::Size(1000, 500));
    EXPECT_EQ(large.frameSize(), cv::Size(1920, 1080));

    for (const cv::Point2d fraction : {cv::Point2d(0.3, 0.7), cv::Point2d(0.5, 0.5), cv::Point2d(0.9, 0.1),
                                       cv::Point2d(0.05, 0.95)}) {
        // Example: fraction (0.5, 0.5) gives w = 2 and ground (0, 15), which pixel (500, 250) of
        // the small frame and (960, 540) of the large one must both reach.
        const cv::Point2d expected = project(kNormalized, fraction);
        const auto a = small.imageToGround({{fraction.x * 1000, fraction.y * 500}});
        const auto b = large.imageToGround({{fraction.x * 1920, fraction.y * 1080}});
        EXPECT_LT(distance(a[0], expected), 2e-3) << fraction;
        EXPECT_LT(distance(b[0], expected), 2e-3) << fraction;
    }
}

TEST(GroundCalibrationAdapt, SizeChangesAlwaysStartFromTheNormalisedMatrix) {
    GroundCalibration calibration(hostCalibration(kNormalized, true));
    calibration.adaptToFrameSize({1920, 1080});
    const cv::Mat first = calibration.homography().clone();
    const cv::Mat firstInverse = calibration.inverseHomography().clone();

    calibration.adaptToFrameSize({1280, 720});
    // A different size gives different matrices; going back to 1920 x 1080 must give bit-identical
    // ones, so each adaptation starts again from the host matrix.
    EXPECT_FALSE(sameValues(calibration.homography(), first));
    calibration.adaptToFrameSize({1920, 1080});
    EXPECT_TRUE(sameValues(calibration.homography(), first));
    EXPECT_TRUE(sameValues(calibration.inverseHomography(), firstInverse));

    // The same size again changes nothing, not even the matrix objects.
    const uchar* data = calibration.homography().data;
    calibration.adaptToFrameSize({1920, 1080});
    // An unchanged data pointer shows that repeating the current size skips the rebuild.
    EXPECT_EQ(calibration.homography().data, data);
}

TEST(GroundCalibrationAdapt, ZeroWidthKeepsNormalisedMatrices) {
    const auto host = hostCalibration(kNormalized, true);
    GroundCalibration calibration(host);
    calibration.adaptToFrameSize({1920, 1080});
    // A zero width falls back to the host's normalised matrix, while the given size is still
    // recorded.
    calibration.adaptToFrameSize({0, 500});
    EXPECT_EQ(calibration.frameSize(), cv::Size(0, 500));
    EXPECT_TRUE(sameValues(calibration.homography(), GroundCalibration::toMat(host)));
    // The two compare equal although their frame sizes differ, so equality does not look at the
    // frame size.
    EXPECT_TRUE(calibration == GroundCalibration(host));
}

TEST(GroundCalibrationAdapt, PixelCalibrationNeverChanges) {
    GroundCalibration calibration(hostCalibration(kPerspective, false));
    const GroundCalibration before = calibration;
    const uchar* data = calibration.homography().data;
    // A pixel calibration ignores every size, zero or not: no size is kept and no matrix is
    // reallocated.
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(0, 0), cv::Size(640, 0), cv::Size(100, 100)}) {
        calibration.adaptToFrameSize(size);
        EXPECT_EQ(calibration.frameSize(), cv::Size(0, 0));
        EXPECT_EQ(calibration.homography().data, data);
        EXPECT_TRUE(calibration == before);
    }
}

// A copy (the one in a frame, say) shares the matrices with its source; a
// later re-adaptation of the source must not reach into it.
TEST(GroundCalibrationAdapt, CopyIsIsolatedFromLaterRebuilds) {
    GroundCalibration original(hostCalibration(kNormalized, true));
    original.adaptToFrameSize({1920, 1080});
    const GroundCalibration copy = original;
    const cv::Mat homography = copy.homography().clone();
    const cv::Mat inverse = copy.inverseHomography().clone();

    // Were the rebuild written into the shared matrices in place, the copy's values checked below
    // would change here.
    original.adaptToFrameSize({1280, 720});
    EXPECT_TRUE(sameValues(copy.homography(), homography));
    EXPECT_TRUE(sameValues(copy.inverseHomography(), inverse));
    // The copy keeps the 1920 x 1080 matrices, so it no longer equals the source.
    EXPECT_FALSE(copy == original);

    // A copy of an unadapted calibration survives the first adaptation too.
    GroundCalibration fresh(hostCalibration(kNormalized, true));
    const GroundCalibration unadapted = fresh;
    fresh.adaptToFrameSize({640, 480});
    // The unadapted copy still holds the host matrix and a 0 x 0 size after its source has been
    // adapted to 640 x 480.
    EXPECT_TRUE(sameValues(unadapted.homography(), GroundCalibration::toMat(hostCalibration(kNormalized, true))));
    EXPECT_EQ(unadapted.frameSize(), cv::Size(0, 0));
}

TEST(GroundCalibrationEquality, ComparesMatrices) {
    const GroundCalibration a(hostCalibration(kPerspective, false));
    const GroundCalibration b(hostCalibration(kPerspective, false));
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a != GroundCalibration(hostCalibration(kPixelScale, false)));
    EXPECT_TRUE(a != GroundCalibration());
    // Two default calibrations compare equal, while a default one differs from one with a real
    // matrix.
    EXPECT_TRUE(GroundCalibration() == GroundCalibration());
    GroundCalibration adapted(hostCalibration(kNormalized, true));
    const GroundCalibration unadapted = adapted;
    adapted.adaptToFrameSize({800, 600});
    // Adaptation changes the matrices, so an adapted calibration differs from its copy taken
    // before.
    EXPECT_TRUE(adapted != unadapted);
}

TEST(GroundCalibrationUnusable, SingularOrNonFiniteMeansNoCalibration) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Each matrix has no usable inverse or holds a non-finite value: all zero; rank two, with the
    // second row twice the first; a zero third row, so every w is 0; NaN or infinity; and a
    // normalised matrix with two equal rows.
    const struct {
        const char* name;
        Matrix values;
        bool normalized;
    } cases[] = {
        {"all zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"rank two", {1, 2, 3, 2, 4, 6, 0, 0, 1}, false},
        {"zero last row", {0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 0}, false},
        {"NaN", {0.05f, 0, 0, 0, kNaN, 0, 0, 0, 1}, false},
        {"infinity", {kInf, 0, 0, 0, 0.05f, 0, 0, 0, 1}, false},
        {"normalised singular", {1, 1, 0, 1, 1, 0, 0, 0, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the warning counts below belong to this matrix alone.
        an::test::LogCapture log;
        const auto warnings = [&log] { return log.find(spdlog::level::warn, {"singular or not finite"}).size(); };
        GroundCalibration calibration(hostCalibration(c.values, c.normalized));
        EXPECT_TRUE(calibration.isEmpty());
        // The constructor itself rejects the matrix and warns exactly once.
        EXPECT_EQ(warnings(), 1u);

        calibration.adaptToFrameSize({1920, 1080});
        calibration.adaptToFrameSize({1280, 720});
        EXPECT_TRUE(calibration.isEmpty());
        EXPECT_EQ(warnings(), 1u);  // reported once, not on every use

        const std::vector<TimedPoint> track{{{10, 10}, 0.0}, {{20, 10}, 1.0}, {{30, 10}, 2.0}};
        // Every operation of an empty calibration falls back: speeds are -1, ground sizes are 0 x
        // 0, the mappings throw runtime_error and the grid draws nothing.
        EXPECT_EQ(calibration.getSpeed(track, {100, 100}, 10), -1.0f);
        EXPECT_EQ(calibration.getSpeeds(track, {100, 100}, true), (std::vector<float>{-1.0f, -1.0f}));
        EXPECT_EQ(calibration.getGroundSize({10, 10, 20, 20}), cv::Size2f(0, 0));
        EXPECT_THROW(calibration.imageToGround({{1, 1}}), std::runtime_error);
        EXPECT_THROW(calibration.groundToImage({{1, 1}}), std::runtime_error);
        cv::Mat image = cv::Mat::zeros(40, 40, CV_8UC3);
        calibration.drawGroundGrid(image, {0, 0, 3, 3}, 1.0, 1);
        // reshape(1) turns the three channels into one, so countNonZero checks every byte of the
        // image.
        EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
    }
}

TEST(GroundSpeed, SpeedBetween) {
    EXPECT_FLOAT_EQ(GroundCalibration::speedBetween({0, 0}, 1.0, {6, 8}, 3.0), 18.0f);  // 10 m in 2 s
    // Reversed timestamps give the same 18 km/h, so the interval is taken as an absolute value.
    EXPECT_FLOAT_EQ(GroundCalibration::speedBetween({0, 0}, 3.0, {6, 8}, 1.0), 18.0f);
    // A zero or NaN interval has no speed and yields -1.
    EXPECT_EQ(GroundCalibration::speedBetween({0, 0}, 2.0, {6, 8}, 2.0), -1.0f);
    EXPECT_EQ(GroundCalibration::speedBetween({0, 0}, std::nan(""), {6, 8}, 2.0), -1.0f);
}

TEST(GroundSpeed, KnownHomographyWithinOnePercent) {
    const GroundCalibration calibration(hostCalibration(kPerspective, false));
    struct Case {
        cv::Point2f from;
        cv::Point2f to;
        double seconds;
    };
    const Case cases[] = {
        {{900, 900}, {905, 850}, 0.5},
        {{300, 600}, {340, 560}, 1.0},
        {{1500, 400}, {1480, 380}, 0.25},
    };
    for (const auto& c : cases) {
        const double metres = distance(project(kPerspective, c.from), project(kPerspective, c.to));
        // The expected km/h come from the reference: ground metres between the two projected
        // points, per second, times 3.6.
        const double expected = metres / c.seconds * 3.6;
        const std::vector<TimedPoint> points{{c.from, 10.0}, {c.to, 10.0 + c.seconds}};
        // getSpeed with a window of 10 over two points and the single step of getSpeeds must both
        // match within 1 %.
        const float speed = calibration.getSpeed(points, {1920, 1080}, 10);
        EXPECT_NEAR(speed, expected, expected * 0.01) << c.from << " -> " << c.to;
        const auto steps = calibration.getSpeeds(points, {1920, 1080}, false);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_NEAR(steps[0], expected, expected * 0.01);
    }

    // 20 px per metre: 100 px per second is 5 m/s, 18 km/h.
    const GroundCalibration scale(hostCalibration(kPixelScale, false));
    EXPECT_FLOAT_EQ(scale.getSpeed({{{0, 50}, 0.0}, {{100, 50}, 1.0}}, {200, 100}, 1), 18.0f);
}

TEST(GroundSpeed, GetSpeedEdges) {
    const GroundCalibration calibration(hostCalibration(kPixelScale, false));
    const cv::Size frame(100, 100);
    // There is no speed without two points, with a window below 1, or when every timestamp is
    // equal.
    EXPECT_EQ(calibration.getSpeed({}, frame, 10), -1.0f);
    EXPECT_EQ(calibration.getSpeed({{{10, 10}, 0.0}}, frame, 10), -1.0f);
    EXPECT_EQ(calibration.getSpeed({{{10, 10}, 0.0}, {{20, 10}, 1.0}}, frame, 0), -1.0f);
    EXPECT_EQ(calibration.getSpeed({{{10, 10}, 0.0}, {{20, 10}, 1.0}}, frame, -3), -1.0f);
    EXPECT_EQ(calibration.getSpeed({{{10, 10}, 1.0}, {{20, 10}, 1.0}, {{30, 10}, 1.0}}, frame, 10), -1.0f);

    // Eleven points, only indices 3 and 7 inside: the speed between those two.
    std::vector<TimedPoint> points;
    for (int i = 0; i < 11; ++i) {
        const bool inside = i == 3 || i == 7;
        // Outside points sit at (-50, -50), left of and above the 100 x 100 frame; the inside ones
        // sit at (30, 50) and (70, 50).
        points.push_back({{inside ? 10.0f * i : -50.0f, inside ? 50.0f : -50.0f}, static_cast<double>(i)});
    }
    // 40 px (2 m) in 4 s.
    EXPECT_FLOAT_EQ(calibration.getSpeed(points, frame, 10), 1.8f);
    // Only the last n + 1 points count: index 3 drops out with n = 6.
    EXPECT_EQ(calibration.getSpeed(points, frame, 6), -1.0f);
    // A 0 x 0 frame takes every point as inside: the first and the last of the
    // window, points 0 and 10, which lie at the same place (0 km/h, not -1).
    EXPECT_EQ(calibration.getSpeed(points, {0, 0}, 10), 0.0f);
    // A 0 x 0 frame also accepts negative coordinates: 40 px is 2 m, over 2 s that is 1 m/s, or
    // 3.6 km/h.
    EXPECT_FLOAT_EQ(calibration.getSpeed({{{-20, -20}, 0.0}, {{-20, 20}, 2.0}}, {0, 0}, 1), 3.6f);
}

TEST(GroundSpeed, InsideTestRoundsHalvesToEven) {
    const GroundCalibration calibration(hostCalibration(kPixelScale, false));
    // x is rounded half to even before the test against 0..99: 99.5 becomes 100 and falls out,
    // 98.5 becomes 98, -0.5 and 0.5 become 0 and stay in, and -0.6 becomes -1 and falls out.
    const struct {
        float x;
        bool inside;
    } cases[] = {{99.5f, false}, {98.5f, true}, {99.49f, true}, {-0.5f, true}, {-0.6f, false}, {0.5f, true}};
    for (const auto& c : cases) {
        // The step value is -1 exactly when its earlier point is outside.
        const auto speeds = calibration.getSpeeds({{{c.x, 50}, 0.0}, {{50, 50}, 1.0}}, {100, 100}, false);
        ASSERT_EQ(speeds.size(), 1u);
        EXPECT_EQ(speeds[0] >= 0.0f, c.inside) << c.x;
    }
}

TEST(GroundSpeed, GetSpeedsFilterAndFill) {
    const GroundCalibration calibration(hostCalibration(kPixelScale, false));
    const cv::Size frame(1000, 100);

    // Two values are not filtered: 18 and 36 km/h stay as they are.
    auto speeds = calibration.getSpeeds({{{0, 50}, 0.0}, {{100, 50}, 1.0}, {{300, 50}, 2.0}}, frame, false);
    // At 20 px/m, 100 px and 200 px in one second each are 5 and 10 m/s.
    EXPECT_EQ(speeds, (std::vector<float>{18.0f, 36.0f}));

    // A spike in a steady series is removed by the median of five.
    std::vector<TimedPoint> steady;
    float x = 0;
    for (int i = 0; i < 7; ++i) {
        steady.push_back({{x, 50}, static_cast<double>(i)});
        // Step 3 covers 500 px instead of 100, a 90 km/h spike among steps of 18 km/h.
        x += i == 3 ? 500.0f : 100.0f;
    }
    speeds = calibration.getSpeeds(steady, frame, false);
    ASSERT_EQ(speeds.size(), 6u);
    for (float v : speeds) {
        EXPECT_FLOAT_EQ(v, 18.0f);
    }
    // getStepSpeeds returns the raw steps, so the spike is still there.
    EXPECT_FLOAT_EQ(calibration.getStepSpeeds(steady)[3], 90.0f);

    // Outside points mark their step -1 after the filter; fill carries the
    // previous value, a leading -1 stays -1.
    const std::vector<TimedPoint> gaps{{{-100, 50}, 0.0}, {{0, 50}, 1.0},   {{100, 50}, 2.0},
                                       {{200, 500}, 3.0}, {{300, 50}, 4.0}, {{400, 50}, 5.0}};
    // Point 0 lies left of the frame and point 3 below its 100 px height. Step 2 runs to (200,
    // 500), about 461 px or 83 km/h raw, yet the median of (18, 18, 83, 83, 18) gives 18 before
    // step 3 is marked -1.
    EXPECT_EQ(calibration.getSpeeds(gaps, frame, false),
              (std::vector<float>{-1.0f, 18.0f, 18.0f, -1.0f, 18.0f}));
    // With fill, step 3 takes step 2's 18; step 0 has nothing before it and stays -1.
    EXPECT_EQ(calibration.getSpeeds(gaps, frame, true), (std::vector<float>{-1.0f, 18.0f, 18.0f, 18.0f, 18.0f}));
    // One point gives no steps, so the result is empty even with fill.
    EXPECT_TRUE(calibration.getSpeeds({{{0, 0}, 0.0}}, frame, true).empty());
}

TEST(GroundGeometry, GroundSize) {
    const GroundCalibration calibration(hostCalibration(kPixelScale, false));
    // 40 x 20 px at 20 px/m is 2 x 1 m.
    const cv::Size2f size = calibration.getGroundSize({100, 100, 40, 20});
    EXPECT_FLOAT_EQ(size.width, 2.0f);
    EXPECT_FLOAT_EQ(size.height, 1.0f);
    // A zero or negative width gives a 0 x 0 ground size.
    EXPECT_EQ(calibration.getGroundSize({100, 100, 0, 20}), cv::Size2f(0, 0));
    EXPECT_EQ(calibration.getGroundSize({100, 100, -5, 20}), cv::Size2f(0, 0));

    // Under perspective the width is the length of the bottom edge.
    const GroundCalibration perspective(hostCalibration(kPerspective, false));
    const cv::Rect2f box(800, 500, 120, 60);
    // The bottom edge lies at y + height = 560 and runs from x 800 to 920.
    const double bottom = distance(project(kPerspective, {800, 560}), project(kPerspective, {920, 560}));
    const cv::Size2f ground = perspective.getGroundSize(box);
    EXPECT_NEAR(ground.width, bottom, bottom * 1e-4);
    // The height is not mapped on its own; it is the width scaled by the box's aspect ratio, 60 /
    // 120.
    EXPECT_FLOAT_EQ(ground.height, ground.width * 60.0f / 120.0f);
}

TEST(GroundGeometry, PointAtGroundDistance) {
    const GroundCalibration calibration(hostCalibration({0.1f, 0, 0, 0, 0.1f, 0, 0, 0, 1}, false));  // 10 px/m
    // At 10 px/m, 2 m from (0, 0) towards (100, 0) is 20 px, and 3 m from (10, 10) towards (10,
    // 110) is 30 px, giving (10, 40).
    EXPECT_EQ(calibration.pointAtGroundDistance({0, 0}, {100, 0}, 2.0f), cv::Point(20, 0));
    EXPECT_EQ(calibration.pointAtGroundDistance({10, 10}, {10, 110}, 3.0f), cv::Point(10, 40));
    EXPECT_EQ(calibration.pointAtGroundDistance({0, 0}, {100, 0}, 1.25f), cv::Point(12, 0));  // 12.5 to even
    EXPECT_EQ(calibration.pointAtGroundDistance({5, 5}, {5.005f, 5}, 4.0f), cv::Point(5, 5));  // too close
}

TEST(GroundGeometry, DrawGroundGrid) {
    const GroundCalibration calibration(hostCalibration({0.1f, 0, 0, 0, 0.1f, 0, 0, 0, 1}, false));  // 10 px/m
    cv::Mat image = cv::Mat::zeros(40, 40, CV_8UC3);
    calibration.drawGroundGrid(image, {0, 0, 3, 3}, 1.0, 1);
    const auto at = [&](int x, int y) { return image.at<cv::Vec3b>(y, x); };
    // In the expected colours of the unshifted grid, green is 255 minus 20 per column and red is
    // 20 per row, with rows and columns as the comments name them.
    EXPECT_EQ(at(5, 0), cv::Vec3b(0, 235, 0));    // row 0, column 1: left segment
    EXPECT_EQ(at(15, 0), cv::Vec3b(0, 215, 0));   // row 0, column 2
    EXPECT_EQ(at(0, 5), cv::Vec3b(0, 255, 20));   // row 1, column 0: upper segment
    EXPECT_EQ(at(5, 10), cv::Vec3b(0, 235, 20));  // row 1, column 1
    EXPECT_EQ(at(20, 15), cv::Vec3b(0, 215, 40)); // row 2, column 2
    EXPECT_EQ(at(5, 5), cv::Vec3b(0, 0, 0));      // inside a cell
    EXPECT_EQ(at(30, 5), cv::Vec3b(0, 0, 0));     // beyond the grid

    // An offset grid starts at its first cell.
    cv::Mat shifted = cv::Mat::zeros(40, 40, CV_8UC3);
    calibration.drawGroundGrid(shifted, {1, 1, 2, 2}, 1.0, 1);
    EXPECT_EQ(shifted.at<cv::Vec3b>(20, 15), cv::Vec3b(0, 235, 20));
    // The shifted grid's lines start 10 px in, so (0, 5), left of its first cell, stays black.
    EXPECT_EQ(shifted.at<cv::Vec3b>(0, 5), cv::Vec3b(0, 0, 0));
}

}  // namespace
