/*
 * Tests OcclusionArea and the bad-tracking helpers on made-up input. Scene builds two frames that
 * agree on the left half and differ on the right, so updates that swap between them show a still
 * left region and a changing right one. The occlusion tests check which update calls count, the
 * mask size, and which boxes count as occluded once enough updates have gone in. The later tests
 * feed findDropStart sequences of values and run mark_bad_tracking on tracks from steadyTrack,
 * whose still steps make the motion stop at chosen places.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "optflowtracker/tracker/src/occlusion_area.h"
#include "texture.h"

namespace {

using namespace OptFlowTracker;

// Two frames whose left halves are equal while their right halves differ by
// 128 everywhere.
struct Scene {
    explicit Scene(cv::Size size) {
        const cv::Mat still = tracklib_test::makeTexture(size, 1, 1.0);
        // The right part starts at width / 2 and takes the rest, so an odd width would give it the
        // extra column.
        const cv::Rect right(size.width / 2, 0, size.width - size.width / 2, size.height);
        const cv::Mat dim = still(right) * 0.5;
        for (int offset : {0, 128}) {
            // Each frame is a clone, so writing its right half leaves `still` and the other frame
            // unchanged.
            cv::Mat frame = still.clone();
            frame(right).setTo(offset);
            frame(right) += dim;
            frames.push_back(frame);
        }
    }
    std::vector<cv::Mat> frames;
};

TEST(OcclusionArea, FirstCallOfEveryFourDoesNothing) {
    Scene scene({300, 150});
    OcclusionArea area;
    area.update(ImageView(scene.frames[0]), ImageView(scene.frames[1]), {});
    // Call 0 is skipped: no update is counted and no mask exists yet.
    EXPECT_EQ(area.updates(), 0);
    EXPECT_TRUE(area.mask().empty());
    area.update(ImageView(scene.frames[1]), ImageView(scene.frames[0]), {});
    EXPECT_EQ(area.updates(), 1);
    // In every case shown the mask is 150 wide and its height follows the frame's aspect ratio,
    // rounded down: 150 * 150 / 300 = 75 here, and 150 * 1080 / 1920 = 84.375 gives 84.
    EXPECT_EQ(area.mask().size(), cv::Size(150, 75));
    EXPECT_EQ(OcclusionArea::maskSize({1920, 1080}), cv::Size(150, 84));
}

TEST(OcclusionArea, MotionlessPartsCountAsOccludedAfterTenUpdates) {
    Scene scene({300, 150});
    OcclusionArea area;
    const cv::Rect2f leftBox(20, 20, 80, 80);
    const cv::Rect2f rightBox(200, 20, 80, 80);
    int calls = 0;
    // Each call swaps the frame order; skipped calls do not raise updates(), so the loop runs more
    // than nine times, and up to nine updates the still left box must not count as occluded yet.
    while (area.updates() < 9) {
        area.update(ImageView(scene.frames[calls % 2]), ImageView(scene.frames[(calls + 1) % 2]), {});
        ++calls;
        EXPECT_FALSE(area.isOccluded(leftBox)) << "after " << area.updates() << " updates";
    }
    // One of these two calls may be a skipped one, hence the ASSERT_GE rather than an exact count.
    area.update(ImageView(scene.frames[0]), ImageView(scene.frames[1]), {});
    area.update(ImageView(scene.frames[1]), ImageView(scene.frames[0]), {});
    ASSERT_GE(area.updates(), 10);
    EXPECT_TRUE(area.isOccluded(leftBox));
    EXPECT_FALSE(area.isOccluded(rightBox));
    EXPECT_FALSE(area.isOccluded(cv::Rect2f(400, 400, 50, 50)));  // outside the mask
    // A zero-area box is not occluded, and neither is a box with a NaN coordinate.
    EXPECT_FALSE(area.isOccluded(cv::Rect2f(20, 20, 0, 0)));
    EXPECT_FALSE(area.isOccluded(cv::Rect2f(std::nanf(""), 20, 50, 50)));
    EXPECT_TRUE(area.isOccluded(cv::Rect2f(-1e30f, -1e30f, 2e30f, 2e30f)));  // the whole mask, half of it still
}

TEST(OcclusionArea, SkipsEmptyAndDeviceViewsAndRestartsOnANewSize) {
    Scene scene({300, 150});
    OcclusionArea area;
    // An empty host view and an empty device view both leave the update count at 0.
    area.update(ImageView(), ImageView(scene.frames[0]), {});
    area.update(ImageView::emptyDevice(), ImageView(scene.frames[0]), {});
    EXPECT_EQ(area.updates(), 0);

    // Calls 0 to 14 (every fourth one skipped), then call 15 on a new size.
    for (int i = 0; i < 15; ++i) area.update(ImageView(scene.frames[i % 2]), ImageView(scene.frames[(i + 1) % 2]), {});
    // Calls 0, 4, 8 and 12 are skipped, which leaves 11 updates.
    ASSERT_GE(area.updates(), 10);
    Scene larger({400, 300});
    // A new frame size restarts the count at 1 and builds a new mask, so the old still history no
    // longer marks the left box.
    area.update(ImageView(larger.frames[0]), ImageView(larger.frames[1]), {});
    EXPECT_EQ(area.updates(), 1);
    // 150 * 300 / 400 = 112.5, rounded down to 112.
    EXPECT_EQ(area.mask().size(), cv::Size(150, 112));
    EXPECT_FALSE(area.isOccluded(cv::Rect2f(20, 20, 80, 80)));
}

// With low 3 and high 4, the expected value is the index of the first value after the low run: {0,
// 0, 0, 5, 5, 5} is low at 0..2 and gives 3. A single low value counts at index 1 but not three
// steps back, and a run that never gets back to high gives -1.
TEST(FindDropStart, DropsAndOneStepDips) {
    struct Case {
        std::vector<float> values;  // newest first
        float low;
        float high;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 5, 5, 5}, 3, 4, 3},        // drop over the newest three
        {{5, 0, 5, 5}, 3, 4, 2},              // a dip at index 1
        {{5, 5, 5, 0, 5, 5}, 3, 4, -1},       // one-step dip three steps back
        {{5, 5, 5, 0, 0, 5}, 3, 4, 5},        // two-step dip three steps back
        {{5, 5, 5, 5, 5, 0, 0, 5}, 3, 4, -1}, // the drop starts too far back
        {{0, 0, 0}, 3, 4, -1},                // never recovers
        {{5, 5, 5}, 3, 4, -1},                // no drop
        {{}, 3, 4, -1},
    };
    for (const auto& c : cases) {
        // The last argument, 15, is the limit on how many values are looked at.
        EXPECT_EQ(findDropStart(c.values, c.low, c.high, 5, 15), c.expected) << ::testing::PrintToString(c.values);
    }
    // Only the first `limit` values are looked at.
    EXPECT_EQ(findDropStart({0, 0, 0, 5}, 3, 4, 5, 3), -1);
}

// Step i moves the anchor from point i - 1 to point i. Still step s is written at index count - 1
// - s, so s = 0 is the step into the newest point. The box is 20 x 20, centred on the anchor in x,
// with its bottom edge on anchor.y.
Track steadyTrack(int count, const std::vector<int>& stillSteps) {
    // Moves 5 px right every 0.04 s except on the given steps (counted back
    // from the newest: step 0 leads to the newest point).
    Track track(0, {}, 1);
    track.max_history = 1000;
    cv::Point2f anchor(10, 50);
    std::vector<cv::Point2f> steps(static_cast<size_t>(count), cv::Point2f(5, 0));
    for (int s : stillSteps) steps[static_cast<size_t>(count - 1 - s)] = cv::Point2f(0, 0);
    for (int i = 0; i < count; ++i) {
        if (i > 0) anchor += steps[static_cast<size_t>(i)];
        TrackPoint p;
        p.time = 0.04 * i;
        p.anchor = anchor;
        p.box = cv::Rect2f(anchor.x - 10, anchor.y - 20, 20, 20);
        track.add_point(p, 0);
    }
    return track;
}

size_t markedCount(const Track& track) {
    size_t n = 0;
    for (const auto& p : track.history) n += p.bad_tracking ? 1 : 0;
    return n;
}

TEST(MarkBadTracking, AStopAtTheEndMarksTheNewestPoints) {
    Track track = steadyTrack(30, {0, 1, 2});
    track.mark_bad_tracking(GroundTransform(), ImageView(), 15);
    // With steps 0, 1 and 2 still, the three newest points (27, 28 and 29) are reached without
    // motion; they are marked and none of the moving ones are.
    EXPECT_EQ(markedCount(track), 3u);
    for (size_t i = 27; i < 30; ++i) EXPECT_TRUE(track.history[i].bad_tracking) << i;

    // Measured on the ground the speeds scale alike: the same points.
    const cv::Mat toGround = (cv::Mat_<double>(3, 3) << 0.05, 0, 0, 0, 0.05, 0, 0, 0, 1);
    Track onGround = steadyTrack(30, {0, 1, 2});
    onGround.mark_bad_tracking(GroundTransform(toGround, toGround.inv()), ImageView(), 15);
    EXPECT_EQ(markedCount(onGround), 3u);
}

TEST(MarkBadTracking, ShortTracksAndOneStepDipsAreLeftAlone) {
    // The 14 points are fewer than the 15 passed in, so nothing is marked.
    Track shortTrack = steadyTrack(14, {0, 1, 2});
    shortTrack.mark_bad_tracking(GroundTransform(), ImageView(), 15);
    EXPECT_EQ(markedCount(shortTrack), 0u);

    // A single still step three steps back is a one-step dip, like the case that findDropStart
    // answers with -1.
    Track dip = steadyTrack(30, {3});
    dip.mark_bad_tracking(GroundTransform(), ImageView(), 15);
    EXPECT_EQ(markedCount(dip), 0u);

    Track steady = steadyTrack(30, {});
    steady.mark_bad_tracking(GroundTransform(), ImageView(), 15);
    EXPECT_EQ(markedCount(steady), 0u);
}

}  // namespace
