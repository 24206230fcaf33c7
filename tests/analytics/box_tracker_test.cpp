// The box tracker of the lost-cargo segmentation: ids, matching by overlap
// through the optimal assignment, missed counts and removal, history bounds,
// and the border geometry beside it.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "src/core/modules/lost_cargo/box_tracker.h"

namespace {

using an::core::BorderMargins;
using an::core::BoxCandidate;
using an::core::BoxTrack;
using an::core::BoxTrackEntry;
using an::core::BoxTracker;

std::vector<uint64_t> ids(const BoxTracker& tracker) {
    std::vector<uint64_t> result;
    for (const BoxTrack& track : tracker.tracks()) result.push_back(track.id);
    return result;
}

TEST(BoxTrackerTest, NewBoxesBecomeTracksInBoxOrder) {
    BoxTracker tracker(5, 0.4f);
    const std::vector<cv::Rect2f> boxes = {{10, 10, 20, 20}, {100, 50, 8, 6}, {300, 200, 40, 10}};
    tracker.update(2.5, 40, boxes);
    ASSERT_EQ(ids(tracker), (std::vector<uint64_t>{0, 1, 2}));
    for (size_t i = 0; i < boxes.size(); ++i) {
        const BoxTrack& track = tracker.tracks()[i];
        EXPECT_EQ(track.missed, 0);
        EXPECT_TRUE(track.confirmed);
        EXPECT_EQ(track.historyLimit, -1);
        EXPECT_EQ(track.borderMargins, BorderMargins(-1, -1, -1, -1));
        ASSERT_EQ(track.history.size(), 1u);
        const BoxTrackEntry& entry = track.history[0];
        EXPECT_EQ(entry.frameNumber, 40u);
        EXPECT_DOUBLE_EQ(entry.time, 2.5);
        EXPECT_EQ(entry.box, boxes[i]);
        EXPECT_EQ(entry.anchor, cv::Point2f(boxes[i].x + boxes[i].width / 2, boxes[i].y + boxes[i].height));
        EXPECT_EQ(entry.score, 0.0f);
        EXPECT_FALSE(entry.flag);
    }
}

TEST(BoxTrackerTest, AStillBoxGrowsOneTrack) {
    BoxTracker tracker(5, 0.4f);
    for (uint64_t f = 0; f < 12; ++f) {
        tracker.update(0.1 * f, f, {{50, 60, 30, 20}});
        ASSERT_EQ(tracker.tracks().size(), 1u);
        EXPECT_EQ(tracker.tracks()[0].missed, 0);
        EXPECT_EQ(tracker.tracks()[0].history.size(), f + 1);
        EXPECT_EQ(tracker.tracks()[0].history.back().frameNumber, f);
    }
}

// A track survives 5 updates without a partner and is removed at the end of
// the 6th; a box far away counts as no partner and starts its own track.
TEST(BoxTrackerTest, TrackIsRemovedOnItsSixthMissedUpdate) {
    for (const bool withFarBox : {false, true}) {
        SCOPED_TRACE(withFarBox ? "a far box each update" : "no boxes");
        BoxTracker tracker(5, 0.4f);
        tracker.update(0, 0, {{10, 10, 20, 20}});
        const std::vector<cv::Rect2f> far = {{500, 500, 20, 20}};
        for (int miss = 1; miss <= 5; ++miss) {
            tracker.update(miss, miss, withFarBox ? far : std::vector<cv::Rect2f>{});
            ASSERT_EQ(tracker.tracks().front().id, 0u);
            EXPECT_EQ(tracker.tracks().front().missed, miss);
        }
        tracker.update(6, 6, withFarBox ? far : std::vector<cv::Rect2f>{});
        for (const BoxTrack& track : tracker.tracks()) EXPECT_NE(track.id, 0u);
        EXPECT_EQ(tracker.tracks().size(), withFarBox ? 1u : 0u);
    }
}

// The overlap at the minimum is accepted, below it the pair is refused: the
// track is missed and the box starts a new track in the same update.
// (A minimum of 0.5 is exact in single precision, unlike 0.4.)
TEST(BoxTrackerTest, OverlapBelowTheMinimumStartsANewTrack) {
    struct Case {
        const char* name;
        cv::Rect2f next;
        bool matched;
    };
    const cv::Rect2f first(0, 0, 10, 10);
    const std::vector<Case> cases = {
        {"IoU exactly 0.5", {0, 0, 10, 20}, true},
        {"IoU just below 0.5", {0, 0, 10, 20.5f}, false},
        {"IoU 1", first, true},
        {"touching only", {10, 0, 10, 10}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxTracker tracker(5, 0.5f);
        tracker.update(0, 0, {first});
        tracker.update(1, 1, {c.next});
        if (c.matched) {
            ASSERT_EQ(tracker.tracks().size(), 1u);
            EXPECT_EQ(tracker.tracks()[0].missed, 0);
            EXPECT_EQ(tracker.tracks()[0].history.back().box, c.next);
        } else {
            ASSERT_EQ(tracker.tracks().size(), 2u);
            EXPECT_EQ(tracker.tracks()[0].missed, 1);
            EXPECT_EQ(tracker.tracks()[0].history.size(), 1u);
            EXPECT_EQ(tracker.tracks()[1].id, 1u);
            EXPECT_EQ(tracker.tracks()[1].history.back().box, c.next);
        }
    }
}

// Two tracks on one box: one takes it, the other is missed, and the box
// starts no track of its own.
TEST(BoxTrackerTest, TwoTracksNeverTakeOneBox) {
    BoxTracker tracker(5, 0.4f);
    tracker.update(0, 0, {{0, 0, 10, 10}, {2, 0, 10, 10}});
    ASSERT_EQ(tracker.tracks().size(), 2u);
    tracker.update(1, 1, {{1, 0, 10, 10}});
    ASSERT_EQ(tracker.tracks().size(), 2u);
    const int taken = (tracker.tracks()[0].missed == 0) + (tracker.tracks()[1].missed == 0);
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(tracker.tracks()[0].history.size() + tracker.tracks()[1].history.size(), 3u);
}

// The pairs minimise the summed cost: track 0 would rather have box 1, but
// only track 1 can take box 1, so track 0 takes box 0.
TEST(BoxTrackerTest, AssignmentIsOptimalNotGreedy) {
    BoxTracker tracker(5, 0.2f);
    tracker.update(0, 0, {{0, 0, 10, 10}, {6, 0, 10, 10}});
    // IoU(track 0, box 0) = 0.43, IoU(track 0, box 1) = 0.67, IoU(track 1, box 1) = 0.43, IoU(track 1, box 0) = 0:
    // greedy would pair track 0 with box 1 and leave track 1 without a partner.
    tracker.update(1, 1, {{-4, 0, 10, 10}, {2, 0, 10, 10}});
    ASSERT_EQ(tracker.tracks().size(), 2u);
    EXPECT_EQ(tracker.tracks()[0].history.back().box, cv::Rect2f(-4, 0, 10, 10));
    EXPECT_EQ(tracker.tracks()[1].history.back().box, cv::Rect2f(2, 0, 10, 10));
}

TEST(BoxTrackerTest, IdsContinueAfterReset) {
    BoxTracker tracker(5, 0.4f);
    tracker.update(0, 0, {{0, 0, 10, 10}, {50, 0, 10, 10}});
    tracker.reset();
    EXPECT_TRUE(tracker.tracks().empty());
    tracker.update(1, 1, {{0, 0, 10, 10}});
    EXPECT_EQ(ids(tracker), (std::vector<uint64_t>{2}));
}

// A tracker with a history limit keeps the newest entries of every track.
TEST(BoxTrackerTest, HistoryLimitKeepsTheNewestEntries) {
    BoxTracker tracker(5, 0.4f, 8);
    for (uint64_t f = 0; f < 30; ++f) tracker.update(f, f, {{5, 5, 10, 10}});
    ASSERT_EQ(tracker.tracks().size(), 1u);
    const BoxTrack& track = tracker.tracks()[0];
    ASSERT_EQ(track.history.size(), 8u);
    EXPECT_EQ(track.history.front().frameNumber, 22u);
    EXPECT_EQ(track.history.back().frameNumber, 29u);
}

TEST(BoxTrackTest, AddEntryKeepsScoresImageAndLimit) {
    BoxTrack track;
    track.missed = 3;
    track.historyLimit = 2;
    cv::Mat image(20, 30, CV_8UC1);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) image.at<uchar>(r, c) = static_cast<uchar>(r * 30 + c);

    BoxTrackEntry entry;
    entry.frameNumber = 1;
    entry.box = cv::Rect2f(2.4f, 3.6f, 5.5f, 4.5f);  // rounds to (2, 4, 6, 4)
    entry.score = 0.8f;
    track.addEntry(entry, &image, 0.5f);
    EXPECT_EQ(track.missed, 0);
    EXPECT_EQ(track.highScoreCount, 1);
    EXPECT_FLOAT_EQ(track.meanScore, 0.8f);
    EXPECT_EQ(track.scoreCount, 1);
    ASSERT_EQ(track.image.size(), cv::Size(6, 4));
    EXPECT_EQ(track.image.at<uchar>(0, 0), image.at<uchar>(4, 2));

    entry.frameNumber = 2;
    entry.score = 0.0f;  // not counted in the mean
    entry.box = cv::Rect2f(27, 18, 10, 10);  // cut to the image
    track.addEntry(entry, &image, 0.5f);
    EXPECT_FLOAT_EQ(track.meanScore, 0.8f);
    EXPECT_EQ(track.scoreCount, 1);
    EXPECT_EQ(track.image.size(), cv::Size(3, 2));

    entry.frameNumber = 3;
    entry.score = 0.2f;
    entry.box = cv::Rect2f(100, 100, 5, 5);  // outside: no patch
    track.addEntry(entry, &image, 0.5f);
    EXPECT_FLOAT_EQ(track.meanScore, 0.5f);
    EXPECT_EQ(track.highScoreCount, 1);
    EXPECT_TRUE(track.image.empty());
    ASSERT_EQ(track.history.size(), 2u);
    EXPECT_EQ(track.history.front().frameNumber, 2u);

    BoxTrackEntry secondary;
    secondary.frameNumber = 3;
    secondary.score = 0.9f;
    track.addSecondaryEntry(secondary);
    EXPECT_FLOAT_EQ(track.secondaryHistory.back().score, 0.2f);  // the score of frame 3's entry
    secondary.frameNumber = 4;
    track.addSecondaryEntry(secondary);
    track.addSecondaryEntry(secondary);
    EXPECT_EQ(track.secondaryHistory.size(), 2u);
    EXPECT_FLOAT_EQ(track.secondaryHistory.back().score, 0.9f);
}

TEST(BoxGeometryTest, IoUCost) {
    const cv::Mat none = an::core::boxIoUCost({}, {{0, 0, 1, 1}, {0, 0, 2, 2}});
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 2);
    const cv::Mat costs =
        an::core::boxIoUCost({{0, 0, 10, 10}, {0, 0, 0, 0}}, {{0, 0, 10, 10}, {5, 0, 10, 10}, {0, 0, 0, 0}});
    ASSERT_EQ(costs.type(), CV_32F);
    EXPECT_FLOAT_EQ(costs.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(costs.at<float>(0, 1), 1.0f - 50.0f / 150.0f);
    EXPECT_FLOAT_EQ(costs.at<float>(0, 2), 1.0f);
    EXPECT_FLOAT_EQ(costs.at<float>(1, 2), 1.0f);  // no area on either side: no overlap
}

TEST(BoxGeometryTest, BorderMarginsAndOverlap) {
    const cv::Rect2f region(0, 0, 100, 100);
    struct Case {
        cv::Rect2f box;
        BorderMargins margins;
    };
    const std::vector<Case> cases = {
        {{40, 40, 10, 10}, {-1, -1, -1, -1}},  // far from every border
        {{2, 40, 10, 10}, {0.2f, -1, -1, -1}},
        {{-5, 40, 10, 10}, {0, -1, -1, -1}},   // over the border: never negative
        {{40, 1, 10, 4}, {-1, 0.25f, -1, -1}},
        {{88, 90, 10, 10}, {-1, -1, 0.2f, 0}},
    };
    for (const Case& c : cases) {
        const BorderMargins margins = an::core::computeBorderMargins(c.box, region);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(margins[k], c.margins[k]) << c.box << " side " << k;
    }

    const cv::Rect2f box(10, 20, 10, 10);
    EXPECT_EQ(an::core::extendByMargins({0.5f, -1, 1, 0}, box), cv::Rect2f(5, -99999, 25, 30 + 99999));

    // Without borders the overlap is the plain IoU.
    const cv::Rect2f candidate(15, 20, 10, 10);
    EXPECT_FLOAT_EQ(an::core::borderAwareOverlap(box, {-1, -1, -1, -1}, candidate), 50.0f / 150.0f);
    // A candidate reaching past the track box on its border side: only the
    // part within the extension counts.
    EXPECT_FLOAT_EQ(an::core::borderAwareOverlap(box, {1, -1, -1, -1}, cv::Rect2f(-5, 20, 25, 10)),
                    100.0f / 200.0f);
    const cv::Mat row = an::core::borderAwareCost(box, {-1, -1, -1, -1}, {box, candidate, {200, 200, 5, 5}});
    ASSERT_EQ(row.size(), cv::Size(3, 1));
    EXPECT_FLOAT_EQ(row.at<float>(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(row.at<float>(0, 1), 1.0f - 50.0f / 150.0f);
    EXPECT_FLOAT_EQ(row.at<float>(0, 2), 1.0f);
}

}  // namespace
