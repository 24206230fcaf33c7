// A vehicle-transit analytic added through the exported interface: the test
// car of the synthetic scene is detected, tracked, measured and reported when
// it leaves the lane, as a host sees it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/analytic_api.h"
#include "api_test_util.h"

namespace an::test {
namespace {

using an::v1::AnalyticApi;
using an::v1::AnalyticEvent;
using an::v1::AnalyticParams;
using an::v1::StreamSettings;

TEST(VehicleTransitThroughTheApi, ACarLeavingItsLaneIsReportedOnceWithItsImage) {
    constexpr int kFrames = 50;
    AnalyticApi api(apiSettings());
    ResultRecorder recorder(kFrames);
    StreamSettings settings;
    settings.calibration = std::make_shared<an::v1::GroundCalibration>();
    settings.calibration->homography = {0.15f, 0, 0, 0, 0.15f, 0, 0, 0, 1};  // metres per pixel: 54 km/h
    const std::string stream = uniqueStreamId("transit");
    api.addStream(stream, settings, recorder.callback());

    // The left part of the 320 x 176 scene; the car's anchor leaves it
    // about frame 26.
    an::v1::RoadLane lane;
    lane.id = "left";
    lane.points = {{0, 0}, {140, 0}, {140, 176}, {0, 176}};
    lane.direction = {1, 0};
    AnalyticParams params;
    params.analyticId = "crossing";
    params.vehicleTransit = std::make_unique<an::v1::VehicleTransitSettings>(std::vector<an::v1::RoadLane>{lane}, 0);
    ASSERT_TRUE(api.addAnalytic(stream, params));
    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 1u);
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "VehicleTransit");
    EXPECT_EQ(state.streams[0].analytics[0].analyticId, "crossing");

    api.startStream(stream);
    const auto input = api.getInputQueue(stream);
    for (int i = 0; i < kFrames; ++i) {
        input->pushBlocking(sceneFrame(stream, static_cast<uint64_t>(i), an::v1::ImageFormat::NV12));
    }
    // The callback comes after every analytic of the frame: the events of
    // all frames are queued once it has seen them all.
    ASSERT_TRUE(recorder.wait());
    std::vector<std::shared_ptr<AnalyticEvent>> events;
    while (auto event = api.getEventQueue()->popWithTimeout(0)) events.push_back(std::move(*event));

    ASSERT_EQ(events.size(), 1u);
    const AnalyticEvent& event = *events[0];
    EXPECT_EQ(event.type, an::v1::AnalyticEventType::VehicleTransitEvent);
    EXPECT_EQ(event.streamId, stream);
    EXPECT_EQ(event.analyticId, "crossing");
    EXPECT_EQ(event.extraId, "cam");
    EXPECT_LT(event.frameNum, 26u);
    EXPECT_EQ(event.timestampMs, 1000 + 40 * event.frameNum);
    ASSERT_EQ(event.zones.size(), 1u);
    EXPECT_EQ(event.zones[0].zoneId, "left");
    ASSERT_EQ(event.objects.size(), 1u);
    EXPECT_GT(event.objects[0].speed, 40);
    EXPECT_LT(event.objects[0].speed, 70);
    EXPECT_FALSE(event.objects[0].typeText.empty());
    ASSERT_TRUE(event.hasFrame);
    EXPECT_EQ(event.frame.format, an::v1::ImageFormat::BGR);
    EXPECT_EQ(event.frame.cols, 320);
    EXPECT_EQ(event.frame.rows, 176);
    api.removeStream(stream);
}

}  // namespace
}  // namespace an::test
