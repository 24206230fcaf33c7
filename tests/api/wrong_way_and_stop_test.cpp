// The wrong-direction and vehicle-stop analytics added through the exported
// interface, as a host adds them: built by the library's factory, run in the
// stream's chain, their events in the shared event queue.

#include <memory>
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

an::v1::RoadLane wholeFrame(cv::Point2f direction) {
    an::v1::RoadLane lane;
    lane.id = "road";
    lane.points = {{0, 0}, {320, 0}, {320, 176}, {0, 176}};
    lane.direction = direction;
    return lane;
}

TEST(LaneAnalyticsThroughTheApi, ACarDrivingAgainstTheLaneIsReportedAndNotTakenForAStop) {
    constexpr int kFrames = 50;
    AnalyticApi api(apiSettings());
    ResultRecorder recorder(kFrames);
    an::v1::StreamSettings settings;
    settings.calibration = std::make_shared<an::v1::GroundCalibration>();
    settings.calibration->homography = {0.15f, 0, 0, 0, 0.15f, 0, 0, 0, 1};  // metres per pixel
    api.addStream("s1", settings, recorder.callback());

    // The scene's car drives right at 54 km/h; the lane's traffic goes left.
    AnalyticParams wrongWay;
    wrongWay.analyticId = "wrong-way";
    wrongWay.wrongDirection = std::make_unique<an::v1::WrongDirectionSettings>(
        std::vector<an::v1::RoadLane>{wholeFrame({-1, 0})});
    wrongWay.wrongDirection->extraSet = {0};
    ASSERT_TRUE(api.addAnalytic("s1", wrongWay));
    AnalyticParams stop;
    stop.analyticId = "stop";
    stop.attachImages = true;
    stop.vehicleStop = std::make_unique<an::v1::VehicleStopSettings>(
        std::vector<an::v1::RoadLane>{wholeFrame({0, 0})}, 0.0f, 0.0f, 0.0f, false);
    ASSERT_TRUE(api.addAnalytic("s1", stop));

    const auto state = api.getCurrentState();
    ASSERT_EQ(state.streams.size(), 1u);
    ASSERT_EQ(state.streams[0].analytics.size(), 2u);
    EXPECT_EQ(state.streams[0].analytics[0].typeName, "WrongDirection");
    EXPECT_EQ(state.streams[0].analytics[0].analyticId, "wrong-way");
    EXPECT_EQ(state.streams[0].analytics[1].typeName, "VehicleStop");
    EXPECT_EQ(state.streams[0].analytics[1].analyticId, "stop");

    api.startStream("s1");
    const auto input = api.getInputQueue("s1");
    ASSERT_NE(input, nullptr);
    for (int i = 0; i < kFrames; ++i) {
        input->pushBlocking(sceneFrame("s1", static_cast<uint64_t>(i), an::v1::ImageFormat::BGR));
    }
    // The callback runs after every analytic of the chain: once it has had
    // every frame, every event of these frames is in the queue.
    ASSERT_TRUE(recorder.wait());

    std::vector<std::shared_ptr<an::v1::AnalyticEvent>> events;
    while (auto event = api.getEventQueue()->popWithTimeout(0)) events.push_back(std::move(*event));
    ASSERT_EQ(events.size(), 1u);
    const auto& begin = *events[0];
    EXPECT_EQ(begin.type, AnalyticEventType::WrongDirectionEvent);
    EXPECT_EQ(begin.state, an::v1::kEventStateBegin);
    EXPECT_EQ(begin.analyticId, "wrong-way");
    EXPECT_EQ(begin.streamId, "s1");
    EXPECT_EQ(begin.extraId, "cam");
    EXPECT_EQ(begin.beginEventId, begin.eventId);
    EXPECT_GE(begin.objectValue, 150);
    ASSERT_EQ(begin.zones.size(), 1u);
    EXPECT_EQ(begin.zones[0].zoneId, "road");
    EXPECT_FALSE(begin.hasFrame);
    api.removeStream("s1");
}

}  // namespace
}  // namespace an::test
