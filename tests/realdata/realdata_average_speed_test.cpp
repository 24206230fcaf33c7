// The average-speed-decrease analytic of the demo configuration
// ("aisle-speed-drop": the aisle the car drives through, a decrease below
// 3 km/h over 10 s, one sample enough) on the real camera video. The car
// that drives left through the aisle (frames 382-405, 5-9 km/h) gives the
// lane its one speed sample; the lane is judged on it on every picked frame
// for 10 s and is never found below 3 km/h. Nothing in the footage slows
// down, so nothing is raised.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/types.hpp>

#include "demo_run.h"

namespace {

using nlohmann::json;

// The demo's aisle lane.
const cv::Rect2f kAisle(0, 40, 320, 260);

TEST(RealVideoSpeedDecrease, JudgesTheCarsSpeedInTheAisleAndRaisesNothing) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_FALSE(run.frames.empty());

    // The premise: a vehicle is followed through the aisle, its box's bottom
    // centre inside the lane, for at least the 4 points of a speed sample.
    EXPECT_EQ(an::test::framesMissing(run, "aisle-speed-drop"), std::vector<uint64_t>{}) << "frames that did not pass it";
    int inAisle = 0;
    for (const json& frame : run.frames) {
        for (const json& track : frame.at("tracks")) {
            const json& box = track.at("box");
            const cv::Point2f bottom(box.at(0).get<float>() + box.at(2).get<float>() / 2,
                                     box.at(1).get<float>() + box.at(3).get<float>());
            inAisle += kAisle.contains(bottom) ? 1 : 0;
        }
    }
    EXPECT_GE(inAisle, 4) << "no vehicle drove through the aisle";

    for (const json& event : an::test::eventsOf(run, "aisle-speed-drop")) {
        ADD_FAILURE() << "a speed decrease below 3 km/h in the aisle: " << event.dump();
    }
}

}  // namespace
