// The lost-cargo analytic of the demo configuration ("lot-cargo": the parking
// stalls as its zone, default thresholds) on the real camera video, in which
// nothing is dropped: cars, bicycles and a pedestrian pass, parked cars stand.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

TEST(RealVideo, LostCargoRunsOnEveryFrameAndRaisesNothing) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(run.frames.size(), run.decodedFrames);

    EXPECT_EQ(an::test::framesMissing(run, "lot-cargo"), std::vector<uint64_t>{}) << "frames that did not pass it";
    for (const json& event : an::test::eventsOf(run, "lot-cargo")) {
        ADD_FAILURE() << "an event where nothing was dropped: " << event.dump();
    }
}

}  // namespace
