// The callback step: what the host's callback receives for a frame.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pipeline_test_util.h"
#include "src/core/pipeline/callback_analytic.h"

namespace {

using an::core::CallbackAnalytic;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;
using an::v1::FrameResult;

// Builds a track with two history entries: an older dummy box at frameNum - 1, then the given box
// at frameNum. The report must take its box and frame number from the last entry only.
TrackMetainfo vehicle(uint64_t id, const cv::Rect2f& box, uint64_t frameNum) {
    TrackMetainfo track(id, 0);
    track.speed = 57.5;
    track.category = 3;
    track.vehicleClass = 12;
    track.addHistory(TrackHistoryEntry(cv::Rect2f(1, 1, 1, 1), {0, 0}, 0, 0.9f, frameNum - 1, 0));
    track.addHistory(TrackHistoryEntry(box, {0, 0}, 0, 0.9f, frameNum, 0));
    return track;
}

TEST(CallbackAnalytic, ReportsVehiclesFromTheirLastHistoryEntryWithBoxesTruncated) {
    auto frame = an::test::makeFrame(7, 280);
    auto& vehicles = frame->metainfo_.vehicleTracks_;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    vehicles.push_back(vehicle(11, {10.7f, 20.2f, 30.9f, 40.5f}, 7));
    // The last entry is at frame 6 while the frame is 7, so the reported frameNum comes from the
    // history. Its box values are -3.7 to -3, -0.5 to 0, 1e20 clamped to int32 max, and NaN to 0.
    vehicles.push_back(vehicle(12, {-3.7f, -0.5f, 1e20f, nan}, 6));
    // No addHistory call: this track has no entries at all.
    TrackMetainfo noHistory(13, 4);
    vehicles.push_back(noHistory);
    frame->metainfo_.otherTracks_.push_back(vehicle(99, {1, 2, 3, 4}, 7));  // a person: not reported

    // makeFrameResult is called directly, so no callback is needed to inspect the result.
    const FrameResult result = CallbackAnalytic(nullptr).makeFrameResult(frame);
    ASSERT_EQ(result.tracks.size(), 3u);

    const auto& first = result.tracks[0];
    EXPECT_EQ(first.kind, 0);
    EXPECT_EQ(first.trackId, 11u);
    EXPECT_EQ(first.frameNum, 7u);
    EXPECT_EQ(first.box, cv::Rect(10, 20, 30, 40));
    EXPECT_DOUBLE_EQ(first.speed, 57.5);
    EXPECT_EQ(first.vehicleCategory, 3);
    EXPECT_EQ(first.vehicleClass, 12);

    // Toward zero; out-of-range values clamp and NaN becomes 0 instead of
    // the undefined result of a plain cast.
    EXPECT_EQ(result.tracks[1].box, cv::Rect(-3, 0, std::numeric_limits<int32_t>::max(), 0));
    EXPECT_EQ(result.tracks[1].frameNum, 6u);

    // A track without history is reported without a box.
    EXPECT_EQ(result.tracks[2].trackId, 13u);
    EXPECT_EQ(result.tracks[2].box, cv::Rect());
    EXPECT_EQ(result.tracks[2].frameNum, 7u);
    EXPECT_EQ(result.tracks[2].speed, -1.0);
    // For the track without history the test expects speed -1, category 8 and class 100, although
    // the constructor only set id 13 and 4.
    EXPECT_EQ(result.tracks[2].vehicleCategory, 8);
    EXPECT_EQ(result.tracks[2].vehicleClass, 100);
}

TEST(CallbackAnalytic, HandsTheFrameWithSharedPixelsAndSortedAnalyticIds) {
    auto host = an::test::makeHostFrame(3, 120);
    host.extraStrings = {"from-host"};
    // The buffer address is taken before the move, so the test can check that the result shares it
    // rather than copying.
    const void* pixels = host.buffers[0].data();
    auto frame = an::test::FrameBuilder::fromHost(std::move(host)).build();
    // Given unsorted on purpose; the result's extraStrings hold these ids sorted and replace the
    // host's "from-host".
    frame->analyticsPassed_ = {"zeta", "alpha", "mid"};

    std::vector<FrameResult> received;
    CallbackAnalytic callback([&](FrameResult result) { received.push_back(std::move(result)); });
    callback.process(frame);

    ASSERT_EQ(received.size(), 1u);
    const auto& result = received[0];
    EXPECT_TRUE(result.tracks.empty());
    EXPECT_EQ(result.frame.buffers[0].data(), pixels);  // no pixel copy
    EXPECT_EQ(result.frame.frameNum, 3u);
    EXPECT_EQ(result.frame.timestampMs, 120u);
    EXPECT_EQ(result.frame.streamId, "s1");
    EXPECT_EQ(result.frame.extraId, "tag");
    EXPECT_EQ(result.frame.format, an::v1::ImageFormat::YUV420);
    EXPECT_EQ(result.frame.extraStrings, (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST(CallbackAnalytic, FailuresOfTheCallbackAndOfDeviceFramesReachTheCaller) {
    // An exception thrown by the callback is not caught by process; it reaches the caller.
    CallbackAnalytic throwing([](FrameResult) { throw std::runtime_error("host says no"); });
    auto frame = an::test::makeFrame(1, 40);
    EXPECT_THROW(throwing.process(frame), std::runtime_error);

    an::v1::FrameApi device(16, 8, an::v1::ImageFormat::GRAY, an::v1::FrameBuffer(16 * 8), an::v1::FrameBuffer(),
                            an::v1::FrameBuffer(), 0, 0, 0, an::v1::DeviceType::GPU);
    auto deviceFrame = an::test::FrameBuilder::fromHost(std::move(device)).build();
    int calls = 0;
    CallbackAnalytic counting([&](FrameResult) { ++calls; });
    // The GPU frame makes process throw before the callback is reached, which calls == 0 confirms.
    EXPECT_THROW(counting.process(deviceFrame), std::runtime_error);
    EXPECT_EQ(calls, 0);

    // Without a callback or a frame nothing happens.
    std::shared_ptr<an::core::FrameCore> none;
    // A null frame and a CallbackAnalytic built with a null callback both return quietly, with no
    // throw and no call.
    counting.process(none);
    CallbackAnalytic empty(nullptr);
    empty.process(frame);
    EXPECT_EQ(calls, 0);
}

}  // namespace
