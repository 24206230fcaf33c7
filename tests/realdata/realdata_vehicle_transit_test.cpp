// The vehicle-transit analytic of the demo configuration ("aisle-transit":
// the aisle on the left of the parking lot, traffic going left) on the real
// camera video: the one car the runtime follows there (frames 382-405,
// driving left out of the picture at 5-9 km/h) is reported once, as the car
// it is (the demo's vehicle-type network answers with the detector's scores).

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideo, VehicleTransitReportsTheCarLeavingTheAisle) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(an::test::framesMissing(run, "aisle-transit"), std::vector<uint64_t>{}) << "frames that did not pass it";

    // Only the car: the bicycles ride on the right, and the pedestrian who
    // crosses the aisle is no vehicle.
    const auto events = an::test::eventsOf(run, "aisle-transit");
    ASSERT_EQ(events.size(), 1u) << json(events).dump(1);
    const json& event = events[0];
    EXPECT_EQ(event.at("type"), "VehicleTransitEvent");
    EXPECT_EQ(event.at("state"), "begin");
    // The picture of the car while it was in the aisle, at the end of the video.
    const auto frameNum = event.at("frameNum").get<uint64_t>();
    EXPECT_GE(frameNum, 382u);
    EXPECT_LE(frameNum, 405u);
    ASSERT_EQ(event.at("zones").size(), 1u);
    EXPECT_EQ(event.at("zones")[0].at("zoneId"), "aisle");
    ASSERT_EQ(event.at("objects").size(), 1u);
    const json& object = event.at("objects")[0];
    EXPECT_GT(object.at("speed").get<int>(), 7) << "only moving vehicles are reported";
    EXPECT_LT(object.at("speed").get<int>(), 20);
    const std::string typeText = object.at("typeText");
    EXPECT_EQ(typeText.rfind("Light : Car", 0), 0u) << typeText;
    // The box: the car in the left part of the picture, by the aisle.
    const json& box = object.at("box");
    EXPECT_LT(box.at(0).get<double>(), 320.0);
    EXPECT_LT(box.at(1).get<double>(), 300.0);

    ASSERT_TRUE(event.at("image").is_string()) << event;
    const cv::Mat image = cv::imread((run.outDir / event.at("image").get<std::string>()).string());
    EXPECT_EQ(image.size(), cv::Size(768, 432));
}

}  // namespace
