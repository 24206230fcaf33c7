// The wrong-direction analytics of the demo configuration on the real camera
// video: the aisle's lane pointed against its traffic ("aisle-wrong-way") and
// with it ("aisle-right-way"). The one car of the video drives left out of
// the aisle (frames 382 to 405).

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideo, TheCarLeavingTheAisleIsAWrongWayDriverOnlyAgainstItsTraffic) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    for (const char* id : {"aisle-wrong-way", "aisle-right-way"}) {
        EXPECT_EQ(an::test::framesMissing(run, id), std::vector<uint64_t>{}) << "frames that did not pass " << id;
    }

    // Against the traffic: one begin while the car is in the aisle, its end
    // once the car is gone, both with an image of the whole frame.
    const auto events = an::test::eventsOf(run, "aisle-wrong-way");
    ASSERT_EQ(events.size(), 2u);
    const json& begin = events[0];
    const json& end = events[1];
    EXPECT_EQ(begin.at("type"), "WrongDirectionEvent");
    EXPECT_EQ(begin.at("state"), "begin");
    EXPECT_EQ(begin.at("beginEventId"), begin.at("eventId"));
    EXPECT_GE(begin.at("frameNum").get<int>(), 382);
    EXPECT_LE(begin.at("frameNum").get<int>(), 405);
    EXPECT_TRUE(begin.at("trajectory").empty());
    EXPECT_GE(begin.at("objectValue").get<int>(), 120);
    ASSERT_EQ(begin.at("zones").size(), 1u);
    EXPECT_EQ(begin.at("zones")[0].at("zoneId"), "aisle");

    EXPECT_EQ(end.at("type"), "WrongDirectionEvent");
    EXPECT_EQ(end.at("state"), "end");
    EXPECT_EQ(end.at("beginEventId"), begin.at("eventId"));
    EXPECT_GT(end.at("frameNum").get<int>(), begin.at("frameNum").get<int>());
    EXPECT_FALSE(end.at("trajectory").empty());
    // The car drove left: the trajectory's boxes move left.
    const auto& trajectory = end.at("trajectory");
    EXPECT_LT(trajectory.back().at("box")[0].get<double>(), trajectory.front().at("box")[0].get<double>());

    for (const json* event : {&begin, &end}) {
        ASSERT_TRUE(event->at("image").is_string()) << *event;
        const cv::Mat image = cv::imread((run.outDir / event->at("image").get<std::string>()).string());
        EXPECT_EQ(image.size(), cv::Size(768, 432));
    }

    // With the traffic: nothing.
    EXPECT_TRUE(an::test::eventsOf(run, "aisle-right-way").empty());
}

}  // namespace
