// The vehicle-stop analytic of the demo configuration ("aisle-stop") on the
// real camera video. No vehicle stops in the aisle in this footage (its one
// car drives through and out of the picture), so the check is that the
// analytic runs on every frame and raises nothing.

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideo, VehicleStopRunsOnEveryFrameAndSeesNoStopInTheAisle) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.frames.size(), run.decodedFrames);

    EXPECT_EQ(an::test::framesMissing(run, "aisle-stop"), std::vector<uint64_t>{}) << "frames that did not pass it";
    for (const json& event : an::test::eventsOf(run, "aisle-stop")) ADD_FAILURE() << event;
}

}  // namespace
