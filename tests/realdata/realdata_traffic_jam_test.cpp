// The traffic-jam analytic of the demo configuration ("aisle-jam": the aisle
// the car drives through, 3 slow vehicles under 10 km/h for more than 10 s)
// on the real camera video. The parking lot never holds a jam: one car
// drives through the aisle at 5-9 km/h, so the analytic runs on every frame
// and raises nothing.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideoTrafficJam, RunsOnEveryFrameAndFindsNoJamInTheAisle) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_FALSE(run.frames.empty());

    EXPECT_EQ(an::test::framesMissing(run, "aisle-jam"), std::vector<uint64_t>{}) << "frames that did not pass it";
    for (const json& event : an::test::eventsOf(run, "aisle-jam")) {
        ADD_FAILURE() << "a jam in a lane with one car: " << event.dump();
    }
}

}  // namespace
