/*
 * Tests FlowBatch bookkeeping and Opticalflow on texture frames shifted by known amounts.
 * FlowBatch stores points under integer keys. nextPoints, status and errors are filled in the same
 * order, by the test or by Opticalflow::calc, and getPoints returns the pairs of one key that
 * pass. Opticalflow keeps pyramids between calls, keyed by the frame counter passed to calc. The
 * tests count built pyramids to check that a counter one past the last reuses the previous frame's
 * pyramid, while a gap, a size change or an empty batch does not, and that fine mode leaves the
 * cache alone. Each shift is measured through flows(), which needs most grid points to move by the
 * expected vector.
 */
#include <gtest/gtest.h>

#include <vector>

#include "optflowtracker/tracker/src/frame_adapter.h"
#include "optflowtracker/tracker/src/optflow.h"
#include "texture.h"

namespace {

using namespace OptFlowTracker;
using tracklib_test::makeTexture;
using tracklib_test::view;

TEST(FlowBatch, PairsOfAKeyInOrderFilteredByStatusAndError) {
    FlowBatch batch;
    // Key 7 takes indexes 0..2 of prevPoints, and key 9 takes 3..4.
    batch.addPoints({{1, 1}, {2, 2}, {3, 3}}, 7);
    batch.addPoints({{4, 4}, {5, 5}}, 9);
    ASSERT_EQ(batch.prevPoints.size(), 5u);
    for (const auto& p : batch.prevPoints) batch.nextPoints.push_back(p + cv::Point2f(10, 0));
    // Index 1 fails by status and index 2 by its error of 30.
    batch.status = {1, 0, 1, 1, 1};
    batch.errors = {1.0f, 1.0f, 30.0f, 2.0f, 3.0f};

    std::vector<cv::Point2f> prev{{99, 99}};
    std::vector<cv::Point2f> next;
    // prev starts with a stale entry; getPoints replaces its contents rather than appending.
    ASSERT_TRUE(batch.getPoints(9, 1000.0f, prev, next));
    EXPECT_EQ(prev, (std::vector<cv::Point2f>{{4, 4}, {5, 5}}));
    EXPECT_EQ(next, (std::vector<cv::Point2f>{{14, 4}, {15, 5}}));

    // At 15 the error of 30 is too large; at 40 it passes, so the limit is an upper bound on the
    // error.
    ASSERT_TRUE(batch.getPoints(7, 15.0f, prev, next));
    EXPECT_EQ(prev, (std::vector<cv::Point2f>{{1, 1}}));  // status 0 and error 30 are dropped
    ASSERT_TRUE(batch.getPoints(7, 40.0f, prev, next));
    EXPECT_EQ(prev, (std::vector<cv::Point2f>{{1, 1}, {3, 3}}));

    // A key that was never added returns false and empties both outputs.
    EXPECT_FALSE(batch.getPoints(8, 1000.0f, prev, next));
    EXPECT_TRUE(prev.empty());
    EXPECT_TRUE(next.empty());
}

TEST(FlowBatch, ALaterRangeOfTheSameKeyReplacesTheEarlierOne) {
    FlowBatch batch;
    batch.addPoints({{1, 1}, {2, 2}}, 3);
    batch.addPoints({{7, 7}}, 3);
    // The second range is still appended, so three points are stored, but getPoints reads back
    // only the last range of key 3.
    EXPECT_EQ(batch.prevPoints.size(), 3u);
    batch.nextPoints = batch.prevPoints;
    batch.status.assign(3, 1);
    batch.errors.assign(3, 0.0f);
    std::vector<cv::Point2f> prev;
    std::vector<cv::Point2f> next;
    ASSERT_TRUE(batch.getPoints(3, 1.0f, prev, next));
    EXPECT_EQ(prev, (std::vector<cv::Point2f>{{7, 7}}));
}

TEST(FlowBatch, PointsWithoutAFlowResultCountAsFailed) {
    FlowBatch batch;
    batch.addPoints({{1, 1}, {2, 2}}, 1);
    std::vector<cv::Point2f> prev;
    std::vector<cv::Point2f> next;
    // The key exists, so the call succeeds, but with no status or error entries no point passes.
    EXPECT_TRUE(batch.getPoints(1, 1000.0f, prev, next));
    EXPECT_TRUE(prev.empty());
}

// Points sit at pixel centres every `step` pixels from the area's top-left corner, short of its
// right and bottom edges.
std::vector<cv::Point2f> grid(cv::Rect area, int step) {
    std::vector<cv::Point2f> points;
    for (int y = area.y; y < area.br().y; y += step)
        for (int x = area.x; x < area.br().x; x += step) points.emplace_back(x + 0.5f, y + 0.5f);
    return points;
}

// Flow of every point of key 1 that succeeded with an error of at most 15.
std::vector<cv::Point2f> flows(const FlowBatch& batch) {
    std::vector<cv::Point2f> prev;
    std::vector<cv::Point2f> next;
    // The return value is ignored: a missing key leaves the result empty, and the minCount check
    // then fails.
    batch.getPoints(1, 15.0f, prev, next);
    std::vector<cv::Point2f> result;
    for (size_t i = 0; i < prev.size(); ++i) result.push_back(next[i] - prev[i]);
    return result;
}

// Needs at least minCount flows and checks each one on both axes within the tolerance.
void expectAllFlows(const FlowBatch& batch, cv::Point2f expected, double tolerance, size_t minCount) {
    const auto measured = flows(batch);
    EXPECT_GE(measured.size(), minCount);
    for (const auto& f : measured) {
        EXPECT_NEAR(f.x, expected.x, tolerance);
        EXPECT_NEAR(f.y, expected.y, tolerance);
    }
}

TEST(Opticalflow, FullHdShiftIsMeasuredAtTheWorkingScale) {
    // The camera content moves by (+9, +6) at 1920 x 1080: (3, 2) at scale 1/3.
    const cv::Size full(1920, 1080);
    // The 20 px margin lets both windows fit inside the texture; moving the window origin by (-9,
    // -6) moves the content by (+9, +6).
    const cv::Mat texture = makeTexture(full + cv::Size(40, 40), 42, 3.0);
    const cv::Mat first = view(texture, {20, 20}, full);
    const cv::Mat second = view(texture, {20 - 9, 20 - 6}, full);

    // Both frames go through the adapter before flow runs, so previousView and currentView are
    // both 640 wide, and the grid points are in working-scale coordinates.
    FrameAdapter adapter(1.0f / 3.0f);
    adapter.resize(ImageView(first));
    adapter.resize(ImageView(second));
    ASSERT_EQ(adapter.currentView().width, 640);

    FlowBatch batch;
    const auto points = grid(cv::Rect(40, 40, 560, 280), 20);
    batch.addPoints(points, 1);
    Opticalflow flow;
    flow.calc(adapter.previousView(), adapter.currentView(), batch, 1, Opticalflow::kFastMode);
    // Nine tenths of the grid points must pass.
    expectAllFlows(batch, cv::Point2f(3, 2), 0.1, points.size() * 9 / 10);
}

TEST(Opticalflow, EachFramesPyramidIsBuiltOnce) {
    const cv::Size size(320, 240);
    const cv::Mat texture = makeTexture(size + cv::Size(40, 40), 3, 2.0);
    std::vector<cv::Mat> frames;
    // Frame i's window starts at (20 - 2i, 20 - i), so the content moves (2, 1) between frames.
    for (int i = 0; i < 4; ++i) frames.push_back(view(texture, {20 - 2 * i, 20 - i}, size));
    const auto points = grid(cv::Rect(40, 40, 240, 160), 16);

    Opticalflow flow;
    auto run = [&](int from, uint64_t counter) {
        FlowBatch batch;
        batch.addPoints(points, 1);
        flow.calc(ImageView(frames[from]), ImageView(frames[from + 1]), batch, counter, Opticalflow::kFastMode);
        return batch;
    };
    run(0, 1);
    // The first call builds one pyramid for each of its two frames.
    EXPECT_EQ(flow.builtPyramids(), 2u);
    run(0, 1);  // another batch of the same call: both pyramids reused
    EXPECT_EQ(flow.builtPyramids(), 2u);
    // Counter 2 follows counter 1, so frame 1's pyramid carries over as the previous one and only
    // frame 2's is built.
    const FlowBatch next = run(1, 2);  // the next call: only the new frame's pyramid
    EXPECT_EQ(flow.builtPyramids(), 3u);
    EXPECT_EQ(flow.lastFrameNumber(), 2u);
    expectAllFlows(next, cv::Point2f(2, 1), 0.05, points.size() * 9 / 10);

    FlowBatch empty;
    // Counter 7 with an empty batch builds nothing and does not record the counter.
    flow.calc(ImageView(frames[2]), ImageView(frames[3]), empty, 7, Opticalflow::kFastMode);
    EXPECT_EQ(flow.builtPyramids(), 3u);  // an empty batch changes nothing
    EXPECT_EQ(flow.lastFrameNumber(), 2u);
    EXPECT_TRUE(empty.nextPoints.empty());
}

TEST(Opticalflow, ACallWithoutFlowInBetweenNeverUsesAStalePyramid) {
    // Call 1 follows A -> B. Call 2 had no points, so no flow ran. Call 3 must
    // follow C -> D, not B -> D.
    const cv::Size size(320, 240);
    const cv::Mat texture = makeTexture(size + cv::Size(60, 60), 8, 2.0);
    const cv::Mat a = view(texture, {30, 30}, size);
    const cv::Mat b = view(texture, {28, 30}, size);
    const cv::Mat c = view(texture, {20, 30}, size);
    const cv::Mat d = view(texture, {18, 29}, size);
    const auto points = grid(cv::Rect(50, 50, 220, 140), 16);

    Opticalflow flow;
    FlowBatch first;
    first.addPoints(points, 1);
    flow.calc(ImageView(a), ImageView(b), first, 1, Opticalflow::kFastMode);
    expectAllFlows(first, cv::Point2f(2, 0), 0.05, points.size() * 9 / 10);

    FlowBatch third;
    third.addPoints(points, 1);
    // Counter 3 is two past 1, so b's cached pyramid cannot stand in for c; following b to d would
    // measure (10, 1) instead of (2, 1).
    flow.calc(ImageView(c), ImageView(d), third, 3, Opticalflow::kFastMode);
    expectAllFlows(third, cv::Point2f(2, 1), 0.05, points.size() * 9 / 10);
}

TEST(Opticalflow, AFrameSizeChangeRebuildsBothPyramids) {
    const cv::Mat texture = makeTexture(cv::Size(400, 300), 9, 2.0);
    Opticalflow flow;
    FlowBatch batch;
    batch.addPoints(grid(cv::Rect(60, 60, 100, 80), 20), 1);
    // Counters 1 and 2 follow each other, but the second call's frames are 300 x 200.
    flow.calc(ImageView(view(texture, {20, 20}, {320, 240})), ImageView(view(texture, {18, 20}, {320, 240})), batch,
              1, Opticalflow::kFastMode);
    EXPECT_EQ(flow.builtPyramids(), 2u);

    FlowBatch resized;
    resized.addPoints(grid(cv::Rect(60, 60, 100, 80), 20), 1);
    flow.calc(ImageView(view(texture, {20, 20}, {300, 200})), ImageView(view(texture, {17, 19}, {300, 200})),
              resized, 2, Opticalflow::kFastMode);
    // Even with a following counter, the new size rebuilds both pyramids: 2 + 2 = 4. The windows
    // move from (20, 20) to (17, 19), which is a flow of (3, 1).
    EXPECT_EQ(flow.builtPyramids(), 4u);
    // The 100 x 80 grid at step 20 has 5 * 4 = 20 points, and 15 of them must pass.
    expectAllFlows(resized, cv::Point2f(3, 1), 0.05, 15);
}

TEST(Opticalflow, LaterCallsGiveTheSameResultAsTheFirst) {
    // The flow of a frame pair must not depend on how many calls came before
    // (the stopping criteria must stay as set).
    const cv::Size size(320, 240);
    const cv::Mat texture = makeTexture(size + cv::Size(40, 40), 12, 2.0);
    const cv::Mat a = view(texture, {20, 20}, size);
    const cv::Mat b = view(texture, {17, 19}, size);
    const auto points = grid(cv::Rect(30, 30, 260, 180), 12);

    Opticalflow flow;
    std::vector<FlowBatch> batches(4);
    for (uint64_t call = 0; call < batches.size(); ++call) {
        batches[call].addPoints(points, 1);
        // Counters two apart: both pyramids are rebuilt every time.
        flow.calc(ImageView(a), ImageView(b), batches[call], 2 * call + 1, Opticalflow::kFastMode);
    }
    for (size_t call = 1; call < batches.size(); ++call) {
        // The results are compared for exact equality, not within a tolerance.
        EXPECT_EQ(batches[call].nextPoints, batches[0].nextPoints) << "call " << call;
        EXPECT_EQ(batches[call].errors, batches[0].errors) << "call " << call;
    }
}

TEST(Opticalflow, FineModeNearTheCornerGivesFrameCoordinates) {
    const cv::Size size(320, 240);
    const cv::Mat texture = makeTexture(size + cv::Size(40, 40), 4, 2.0);
    const cv::Mat prev = view(texture, {20, 20}, size);
    const cv::Mat cur = view(texture, {20 - 2, 20 - 1}, size);
    // The grid covers x 8..32 and y 8..26 at step 6, which is 20 points near the corner; 16 must
    // pass.
    const auto points = grid(cv::Rect(8, 8, 30, 24), 6);

    Opticalflow flow;
    FlowBatch batch;
    batch.addPoints(points, 1);
    flow.calc(ImageView(prev), ImageView(cur), batch, 5, Opticalflow::kFineMode);
    // Fine mode builds no cached pyramid.
    EXPECT_EQ(flow.builtPyramids(), 0u);  // the fine mode leaves the cache alone
    expectAllFlows(batch, cv::Point2f(2, 1), 0.05, points.size() * 8 / 10);

    // Points far from the origin: the region is cut out around them.
    FlowBatch far;
    // The 40 x 30 grid at step 8 has 5 * 4 = 20 points. A flow of (2, 1) here means the results
    // come back in full-frame coordinates, not those of the cut-out region.
    far.addPoints(grid(cv::Rect(250, 180, 40, 30), 8), 1);
    flow.calc(ImageView(prev), ImageView(cur), far, 5, Opticalflow::kFineMode);
    expectAllFlows(far, cv::Point2f(2, 1), 0.05, 12);
}

TEST(Opticalflow, DeviceAndEmptyViewsGiveNoPairs) {
    const cv::Mat frame = makeTexture(cv::Size(64, 48), 1);
    Opticalflow flow;
    FlowBatch batch;
    batch.addPoints({{20, 20}, {30, 30}}, 1);

    ::testing::internal::CaptureStdout();
    // A device view prints this message and computes no flow.
    flow.calc(ImageView::emptyDevice(), ImageView(frame), batch, 1, Opticalflow::kFastMode);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Optical flow requried CUDA on compile time\n");
    std::vector<cv::Point2f> prev;
    std::vector<cv::Point2f> next;
    // The key is still known, so the call succeeds, but every point counts as failed.
    EXPECT_TRUE(batch.getPoints(1, 1000.0f, prev, next));
    EXPECT_TRUE(prev.empty());

    // An empty current view also leaves every point failed.
    flow.calc(ImageView(frame), ImageView(), batch, 2, Opticalflow::kFastMode);
    EXPECT_TRUE(batch.getPoints(1, 1000.0f, prev, next));
    EXPECT_TRUE(prev.empty());
    // Neither call built a pyramid.
    EXPECT_EQ(flow.builtPyramids(), 0u);
}

}  // namespace
