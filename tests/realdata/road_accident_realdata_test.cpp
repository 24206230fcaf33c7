// The road-accident analytic of the demo configuration ("lot-accident": the
// whole picture as its lane, the hatched island as its danger zone, default
// weights and threshold) on the real camera video.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideo, RoadAccidentRunsOnEveryFrameAndItsEventsAreWellFormed) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    EXPECT_EQ(an::test::framesMissing(run, "lot-accident"), std::vector<uint64_t>{}) << "frames that did not pass it";

    // Whatever the video holds, a begin comes with its image and the zones
    // that contain the car, and an end names a begin raised before it. The
    // video lasts 38 s, less than the 120 s between a begin and its end.
    std::set<std::string> begins;
    for (const json& event : an::test::eventsOf(run, "lot-accident")) {
        EXPECT_EQ(event.at("type"), "RoadAccidentEvent");
        ASSERT_FALSE(event.at("zones").empty());
        for (const json& zone : event.at("zones")) {
            EXPECT_TRUE(zone.at("zoneId") == "lot" || zone.at("zoneId") == "island") << zone;
        }
        ASSERT_EQ(event.at("state"), "begin") << event;
        begins.insert(event.at("eventId").get<std::string>());
        ASSERT_TRUE(event.at("image").is_string()) << event;
        const cv::Mat image = cv::imread((run.outDir / event.at("image").get<std::string>()).string());
        EXPECT_EQ(image.size(), cv::Size(768, 432));
    }
}

}  // namespace
