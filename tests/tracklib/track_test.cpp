/*
 * Tests ImageView and Track. ImageView wraps an 8-bit single-channel host or device image by
 * pointer, size and stride without copying and gives an empty view for any other matrix type.
 * Track keeps a history trimmed to max_history that always retains its first point, plus a running
 * mean of the non-zero point confidences, and its move assignment takes the vectors.
 */
#include <gtest/gtest.h>

#include <vector>

#include "optflowtracker/tracker/src/image_view.h"
#include "optflowtracker/tracker/src/track.h"

namespace {

using namespace OptFlowTracker;

TEST(ImageView, WrapsGrayMatricesWithoutCopying) {
    cv::Mat frame(30, 40, CV_8UC1, cv::Scalar(3));
    const cv::Mat roi = frame(cv::Rect(5, 6, 20, 10));
    const ImageView view(roi);
    EXPECT_EQ(view.width, 20);
    EXPECT_EQ(view.height, 10);
    // The ROI keeps the parent's 40-byte row stride, not its own 20-pixel width.
    EXPECT_EQ(view.step, 40);
    EXPECT_EQ(view.on_device, 0);
    EXPECT_EQ(view.data, roi.data);
    const cv::Mat back = view.toMat();
    EXPECT_EQ(back.data, roi.data);
    EXPECT_EQ(back.size(), roi.size());
    EXPECT_EQ(back.step, roi.step);
}

TEST(ImageView, OtherMatricesGiveEmptyViews) {
    // An empty matrix and 3-channel, 16-bit and float matrices all give empty views.
    for (const cv::Mat& m : {cv::Mat(), cv::Mat(4, 4, CV_8UC3), cv::Mat(4, 4, CV_16UC1), cv::Mat(4, 4, CV_32FC1)}) {
        const ImageView view(m);
        EXPECT_EQ(view.width, 0);
        EXPECT_EQ(view.height, 0);
        EXPECT_EQ(view.data, nullptr);
        EXPECT_EQ(view.step, 0);
        EXPECT_TRUE(view.empty());
        EXPECT_TRUE(view.toMat().empty());
    }
}

TEST(ImageView, DeviceViewsGiveNoMainMemoryImage) {
    std::vector<uint8_t> pixels(12 * 10, 1);
    // The GpuMat header here points at host memory. The test compares pointers only and never
    // touches device memory.
    const cv::cuda::GpuMat device(10, 12, CV_8UC1, pixels.data(), 12);
    const ImageView view(device);
    EXPECT_EQ(view.on_device, 1);
    EXPECT_EQ(view.width, 12);
    EXPECT_TRUE(view.toMat().empty());
    EXPECT_EQ(view.toGpuMat().data, pixels.data());
    // The reverse also holds: a host view gives no device image.
    EXPECT_TRUE(ImageView(cv::Mat(3, 3, CV_8UC1)).toGpuMat().empty());
    EXPECT_EQ(ImageView::emptyDevice().on_device, 1);
}

TrackPoint withConfidence(float confidence, int64_t frame = 0) {
    TrackPoint p;
    p.confidence = confidence;
    p.frame_number = frame;
    return p;
}

TEST(Track, HistoryLimitKeepsTheFirstEntry) {
    Track track(0, {0.8f, true}, 5);
    EXPECT_EQ(track.revived_at, -1);
    EXPECT_TRUE(track.tentative);
    EXPECT_EQ(track.speed, -1.0);
    track.max_history = 3;
    track.revived_at = 1;
    // With max_history 3, five points keep the first (0) and the two newest (3, 4). The two
    // removals lower revived_at from 1 to -1. The tag comes from add_point's second argument, and
    // zero confidences are not counted.
    for (int64_t i = 0; i < 5; ++i) track.add_point(withConfidence(0.0f, i), 7);
    ASSERT_EQ(track.history.size(), 3u);
    EXPECT_EQ(track.history[0].frame_number, 0);
    EXPECT_EQ(track.history[1].frame_number, 3);
    EXPECT_EQ(track.history[2].frame_number, 4);
    EXPECT_EQ(track.revived_at, -1);  // lowered once per removal, not below -1
    EXPECT_EQ(track.tag, 7);
    EXPECT_EQ(track.confidence_count, 0);
}

TEST(Track, ConfidenceMean) {
    Track track(0, {}, 1);
    track.add_point(withConfidence(0.4f), 0);
    track.add_point(withConfidence(0.6f), 0);
    EXPECT_EQ(track.confidence_count, 2);
    EXPECT_FLOAT_EQ(track.mean_confidence, 0.5f);

    // Replacing a point keeps the count. The expected 0.65 equals 0.5 + (0.8 - 0.5) / 2.
    track.replace_last_point(withConfidence(0.8f));
    EXPECT_EQ(track.confidence_count, 2);
    EXPECT_FLOAT_EQ(track.mean_confidence, 0.65f);

    // A zero-confidence replacement leaves the count and the mean untouched, but the stored point
    // still carries 0.
    track.replace_last_point(withConfidence(0.0f));
    EXPECT_EQ(track.confidence_count, 2);
    EXPECT_FLOAT_EQ(track.mean_confidence, 0.65f);
    EXPECT_EQ(track.history.back().confidence, 0.0f);
}

TEST(Track, MoveTakesTheVectors) {
    Track source(2, {}, 3);
    source.points = {{1, 1}};
    source.prev_points = {{0, 0}};
    source.outlier_points = {{5, 5}};
    source.add_point(TrackPoint{}, 0);
    Track target(0, {}, 0);
    // The test expects the moved-from track's point vectors and history to be empty, not just
    // unspecified.
    target = std::move(source);
    EXPECT_EQ(target.id, 3u);
    EXPECT_EQ(target.points.size(), 1u);
    EXPECT_TRUE(source.points.empty());
    EXPECT_TRUE(source.prev_points.empty());
    EXPECT_TRUE(source.outlier_points.empty());
    EXPECT_TRUE(source.history.empty());
}

}  // namespace
