/*
 * Tests FrameAdapter, which downscales each grey frame by a fixed factor and keeps the current and
 * previous scaled images. resize takes a new frame and makes it current, currentView and
 * previousView expose the two buffers, and scaleDetections maps full-frame boxes into the scaled
 * image. Integer factors are compared with exact block means built from an integral image, and
 * other factors are compared with cv::resize. Device frames, buffer reuse and invalid scales are
 * covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "optflowtracker/tracker/src/frame_adapter.h"
#include "texture.h"

namespace {

using namespace OptFlowTracker;

// Exact truncated mean of every f x f block.
cv::Mat blockMeans(const cv::Mat& src, int f) {
    // The integral image has one extra row and column, so each block sum is a four-corner
    // difference. Integer division truncates, so a sum of 17 over 9 pixels gives 1. Rows and
    // columns that do not fill a whole block are ignored.
    cv::Mat sums;
    cv::integral(src, sums, CV_32S);
    cv::Mat result(src.rows / f, src.cols / f, CV_8UC1);
    for (int y = 0; y < result.rows; ++y) {
        for (int x = 0; x < result.cols; ++x) {
            const int x0 = x * f;
            const int y0 = y * f;
            const int s = sums.at<int>(y0 + f, x0 + f) - sums.at<int>(y0, x0 + f) - sums.at<int>(y0 + f, x0) +
                          sums.at<int>(y0, x0);
            result.at<uint8_t>(y, x) = static_cast<uint8_t>(s / (f * f));
        }
    }
    return result;
}

TEST(FrameAdapter, ThirdScaleOfFullHdIsTheExactBlockMean) {
    const cv::Mat frame = tracklib_test::makeTexture(cv::Size(1920, 1080), 21, 1.0);
    // A 1/3 scale on 1920 x 1080 gives 640 x 360. The result must match the truncated 3 x 3 mean
    // exactly and be a host view.
    FrameAdapter adapter(1.0f / 3.0f);
    adapter.resize(ImageView(frame));
    const ImageView current = adapter.currentView();
    ASSERT_EQ(current.width, 640);
    ASSERT_EQ(current.height, 360);
    EXPECT_EQ(current.on_device, 0);
    EXPECT_EQ(cv::norm(current.toMat(), blockMeans(frame, 3), cv::NORM_INF), 0);
}

TEST(FrameAdapter, IntegerAndOtherScales) {
    struct Case {
        float scale;
        cv::Size input;
        cv::Size output;
    };
    // 1281 / 2 truncates to 640. For 0.2 the size is the integer division 1003 / 5 = 200 and 501 /
    // 5 = 100. For 0.4, resize with the factor gives 200 x 120.
    const std::vector<Case> cases = {
        {0.5f, {1281, 721}, {640, 360}},  // the last column and row are not used
        {0.25f, {1000, 600}, {250, 150}},
        {1.0f, {320, 200}, {320, 200}},
        {0.2f, {1003, 501}, {200, 100}},  // cv::resize INTER_LINEAR to the integer-divided size
        {0.4f, {500, 300}, {200, 120}},   // 1 / 0.4 = 2.5: cv::resize with the factor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const cv::Mat frame = tracklib_test::makeTexture(c.input, 5, 1.0);
        FrameAdapter adapter(c.scale);
        adapter.resize(ImageView(frame));
        const cv::Mat current = adapter.currentView().toMat();
        ASSERT_EQ(current.size(), c.output);
        cv::Mat expected;
        // Factors 0.5 and 0.25 may differ by one level, 1.0 is an exact copy, 0.2 must match
        // linear resize to the target size, and 0.4 must match linear resize by the factor.
        if (c.scale == 0.5f || c.scale == 0.25f) {
            // Byte-average groups and exact tails differ from the exact mean by
            // at most one grey level.
            expected = blockMeans(frame, static_cast<int>(std::lround(1.0f / c.scale)));
            EXPECT_LE(cv::norm(current, expected, cv::NORM_INF), 1);
        } else if (c.scale == 1.0f) {
            EXPECT_EQ(cv::norm(current, frame, cv::NORM_INF), 0);
        } else if (c.scale == 0.2f) {
            cv::resize(frame, expected, c.output, 0, 0, cv::INTER_LINEAR);
            EXPECT_EQ(cv::norm(current, expected, cv::NORM_INF), 0);
        } else {
            cv::resize(frame, expected, cv::Size(), c.scale, c.scale, cv::INTER_LINEAR);
            EXPECT_EQ(cv::norm(current, expected, cv::NORM_INF), 0);
        }
    }
}

TEST(FrameAdapter, KeepsTheLastTwoFramesInAlternatingBuffers) {
    const cv::Mat first(90, 120, CV_8UC1, cv::Scalar(10));
    const cv::Mat second(90, 120, CV_8UC1, cv::Scalar(20));
    const cv::Mat third(90, 120, CV_8UC1, cv::Scalar(30));
    FrameAdapter adapter(1.0f / 3.0f);

    // After the first frame, the previous view is 0 x 0.
    adapter.resize(ImageView(first));
    EXPECT_EQ(adapter.previousView().width, 0);
    EXPECT_EQ(adapter.previousView().height, 0);
    EXPECT_EQ(adapter.currentView().toMat().at<uint8_t>(0, 0), 10);

    adapter.resize(ImageView(second));
    EXPECT_EQ(adapter.previousView().toMat().at<uint8_t>(5, 5), 10);
    EXPECT_EQ(adapter.currentView().toMat().at<uint8_t>(5, 5), 20);
    // The third frame is written into this same buffer, which shows that two buffers alternate.
    const uint8_t* olderBuffer = adapter.previousView().data;

    adapter.resize(ImageView(third));
    EXPECT_EQ(adapter.previousView().toMat().at<uint8_t>(5, 5), 20);
    EXPECT_EQ(adapter.currentView().toMat().at<uint8_t>(5, 5), 30);
    EXPECT_EQ(adapter.currentView().data, olderBuffer) << "the buffer of the frame before is reused";
}

TEST(FrameAdapter, DeviceFramesGiveEmptyDeviceViews) {
    FrameAdapter adapter(0.5f);
    const cv::Mat frame(40, 60, CV_8UC1, cv::Scalar(1));
    adapter.resize(ImageView(frame));

    ::testing::internal::CaptureStdout();
    // A device frame makes both views empty device views with null data, and this message is
    // expected on stdout.
    adapter.resize(ImageView::emptyDevice());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FrameAdapter: no implementation! Compile with CUDA!\n");
    for (const ImageView& v : {adapter.currentView(), adapter.previousView()}) {
        EXPECT_EQ(v.on_device, 1);
        EXPECT_EQ(v.width, 0);
        EXPECT_EQ(v.height, 0);
        EXPECT_EQ(v.data, nullptr);
    }

    // A later host frame restores host views: 60 x 0.5 = 30 columns.
    adapter.resize(ImageView(frame));
    EXPECT_EQ(adapter.currentView().on_device, 0);
    EXPECT_EQ(adapter.currentView().width, 30);
}

TEST(FrameAdapter, ScalesDetectionBoxesOnly) {
    FrameAdapter adapter(1.0f / 3.0f);
    // Each box value is divided by 3, giving (33.333, 16.667, 10, 6.667); the confidence and the
    // class pass unchanged.
    const auto scaled = adapter.scaleDetections({{cv::Rect2f(100, 50, 30, 20), 0.7f, 4}});
    ASSERT_EQ(scaled.size(), 1u);
    EXPECT_NEAR(scaled[0].box.x, 33.333, 1e-3);
    EXPECT_NEAR(scaled[0].box.y, 16.667, 1e-3);
    EXPECT_NEAR(scaled[0].box.width, 10.0, 1e-4);
    EXPECT_NEAR(scaled[0].box.height, 6.667, 1e-3);
    EXPECT_FLOAT_EQ(scaled[0].confidence, 0.7f);
    EXPECT_EQ(scaled[0].class_id, 4);
}

TEST(FrameAdapter, RejectsScalesOutsideZeroToOne) {
    // Only scales in (0, 1] are accepted; 0, negatives, values above 1 and NaN throw at
    // construction.
    for (float scale : {0.0f, -0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(FrameAdapter{scale}, std::invalid_argument) << scale;
    }
}

}  // namespace
