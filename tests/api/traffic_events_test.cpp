// The lane analytics of traffic jams and speed decreases as a host adds them:
// built from their blocks, run in the stream's chain, their events in the
// shared event queue.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "api_test_util.h"

namespace an::test {
namespace {

using an::v1::AnalyticApi;
using an::v1::AnalyticEventType;
using an::v1::AnalyticParams;
using an::v1::StreamSettings;

TEST(ApiTrafficAnalytics, JamAndSpeedDecreaseEventsReachTheEventQueue) {
    AnalyticApi api(apiSettings());
    const std::string streamId = uniqueStreamId("traffic");
    StreamSettings settings;
    settings.calibration = std::make_shared<an::v1::GroundCalibration>();
    settings.calibration->homography = {0.05f, 0, 0, 0, 0.05f, 0, 0, 0, 1};  // 20 px per metre
    api.addStream(streamId, settings);

    an::v1::RoadLane lane;
    lane.id = "whole";
    lane.normalized = true;
    lane.normalizedPoints = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    lane.points = lane.normalizedPoints;
    // Without a minimum of slow vehicles the lane is found jammed on every
    // third frame: a jam begins once the findings span more than 1 s.
    AnalyticParams jam;
    jam.analyticId = "jam";
    jam.attachImages = true;
    jam.trafficJam = std::make_unique<an::v1::TrafficJamSettings>(std::vector<an::v1::RoadLane>{lane}, 0, 30, 1);
    // Any mean is below 100 km/h, an empty window's too (no samples asked
    // for): a decrease begins once 1 s has passed since the first picked frame.
    AnalyticParams speed;
    speed.analyticId = "speed";
    speed.attachImages = true;
    speed.averageSpeedDecrease =
        std::make_unique<an::v1::AverageSpeedDecreaseSettings>(std::vector<an::v1::RoadLane>{lane}, 100, 1, 0, 0);
    ASSERT_TRUE(api.addAnalytic(streamId, jam));
    ASSERT_TRUE(api.addAnalytic(streamId, speed));
    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 2u);
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "TrafficJam");
    EXPECT_EQ(state.streams[0].analytics[1].typeName, "TrafficAverageSpeedDecrease");

    api.startStream(streamId);
    const auto input = api.getInputQueue(streamId);
    ASSERT_NE(input, nullptr);
    constexpr uint64_t kFrames = 75;  // 3 s
    for (uint64_t i = 0; i < kFrames; ++i) {
        input->pushBlocking(sceneFrame(streamId, i, an::v1::ImageFormat::NV12));
    }

    std::vector<std::shared_ptr<an::v1::AnalyticEvent>> events;
    std::set<AnalyticEventType> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (auto event = api.getEventQueue()->popWithTimeout(100)) {
            seen.insert((*event)->type);
            events.push_back(std::move(*event));
        }
    }
    ASSERT_EQ(seen, (std::set<AnalyticEventType>{AnalyticEventType::TrafficJamEvent,
                                                  AnalyticEventType::SpeedDecreaseEvent}));
    for (const auto& event : events) {
        EXPECT_EQ(event->state, an::v1::kEventStateBegin);
        EXPECT_EQ(event->streamId, streamId);
        EXPECT_EQ(event->analyticId, event->type == AnalyticEventType::TrafficJamEvent ? "jam" : "speed");
        ASSERT_EQ(event->zones.size(), 1u);
        EXPECT_EQ(event->zones[0].zoneId, "whole");
        EXPECT_GT(event->frameNum, 20u) << "after a second of frames";
        ASSERT_TRUE(event->hasFrame);
        EXPECT_EQ(event->frame.format, an::v1::ImageFormat::BGR);
        EXPECT_EQ(event->frame.cols, 320);
        EXPECT_EQ(event->frame.rows, 176);
    }
    api.removeStream(streamId);
}

}  // namespace
}  // namespace an::test
