/*
 * These tests cover the per-track records: Detection, TrackHistoryEntry and TrackMetainfo. They
 * check constructors, defaults and the fixed numbering of ObjectClass. They also check the
 * bounds-checked history accessors, the search by frame, the mean box over an index range and deep
 * copying. The TrackHistory fixture fills one track with five entries, including a repeated frame
 * number, so the search and averaging tests share known boxes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/detail/core_aliases.h"
#include "src/core/frame/track_metainfo.h"

namespace {

using an::core::Detection;
using an::core::ObjectClass;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;

// Builds an entry with class 0, an anchor at the bottom centre of the box and a timestamp of frame
// * 40 ms.
TrackHistoryEntry entry(uint64_t frame, const cv::Rect2f& box, float score = 0.5f) {
    // For the box (2,2,4,4) the anchor is (4, 6).
    return TrackHistoryEntry(box, {box.x + box.width / 2, box.y + box.height}, 0, score, frame, frame * 40);
}

// Compares each field with a float tolerance, because means like 11/3 are not exact.
void expectRectEq(const cv::Rect2f& actual, const cv::Rect2f& expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
    EXPECT_FLOAT_EQ(actual.width, expected.width);
    EXPECT_FLOAT_EQ(actual.height, expected.height);
}

TEST(DetectionRecord, ConstructorsAndClassCodes) {
    // The arguments are box, class number, score, frame number and timestamp; class 4 is
    // Motorcycle.
    const Detection full({1, 2, 3, 4}, 4, 0.75f, 17, 680);
    EXPECT_EQ(full.frameNum, 17u);
    EXPECT_EQ(full.box, cv::Rect2f(1, 2, 3, 4));
    EXPECT_EQ(full.classId, ObjectClass::Motorcycle);
    EXPECT_EQ(full.timestampMs, 680u);
    EXPECT_FLOAT_EQ(full.score, 0.75f);

    // With the timestamp left out, it defaults to 0.
    const Detection noTime({1, 2, 3, 4}, 2, 0.5f, 9);
    EXPECT_EQ(noTime.timestampMs, 0u);
    EXPECT_EQ(noTime.frameNum, 9u);

    // The numbering every stage relies on.
    EXPECT_EQ(an::core::toInt(ObjectClass::Car), 0);
    EXPECT_EQ(an::core::toInt(ObjectClass::Roadsign), 3);
    EXPECT_EQ(an::core::toInt(ObjectClass::Smoke), 7);
    EXPECT_EQ(an::core::toInt(ObjectClass::None), 8);
    EXPECT_NE(noTime.classId, ObjectClass::Car);
}

TEST(TrackHistoryEntryRecord, FromDetectionHasNoAnchor) {
    // An entry built from a detection has the anchor (-1, -1) and keeps the detection's box, frame
    // and timestamp.
    const TrackHistoryEntry fromDetection(Detection({5, 6, 7, 8}, 0, 0.9f, 3, 120));
    EXPECT_EQ(fromDetection.anchor, cv::Point2f(-1, -1));
    EXPECT_EQ(fromDetection.box, cv::Rect2f(5, 6, 7, 8));
    EXPECT_EQ(fromDetection.frameNum, 3u);
    EXPECT_EQ(fromDetection.timestampMs, 120u);

    const TrackHistoryEntry full({1, 1, 2, 2}, {2, 3}, 5, 0.25f, 11, 440);
    EXPECT_EQ(full.anchor, cv::Point2f(2, 3));
    // Class number 5 is Animal.
    EXPECT_EQ(full.classId, ObjectClass::Animal);
    EXPECT_FLOAT_EQ(full.score, 0.25f);
}

TEST(TrackMetainfoRecord, Defaults) {
    for (const TrackMetainfo& track : {TrackMetainfo(), TrackMetainfo(42, 4)}) {
        EXPECT_FALSE(track.finished);
        EXPECT_FALSE(track.lost);
        EXPECT_DOUBLE_EQ(track.speed, -1.0);
        EXPECT_EQ(track.analyticFlags, 0);
        // The default category is 8, the same number that toInt gives ObjectClass::None above.
        EXPECT_EQ(track.category, 8);
        EXPECT_EQ(track.vehicleClass, 100);
        EXPECT_FLOAT_EQ(track.typeConfidence, 0.0f);
        EXPECT_FLOAT_EQ(track.meanScore, 0.0f);
        EXPECT_TRUE(track.flowVectors.empty());
        EXPECT_TRUE(track.historyEmpty());
        EXPECT_EQ(track.historySize(), 0u);
    }
    EXPECT_EQ(TrackMetainfo().id, 0u);
    EXPECT_EQ(TrackMetainfo().classId, 0);
    EXPECT_EQ(TrackMetainfo(42, 4).id, 42u);
    EXPECT_EQ(TrackMetainfo(42, 4).classId, 4);

    // The flags are distinct bits, so several can be combined in analyticFlags.
    EXPECT_EQ(TrackMetainfo::FLAG_WRONG_DIRECTION, 1);
    EXPECT_EQ(TrackMetainfo::FLAG_STOPPED, 2);
    EXPECT_EQ(TrackMetainfo::FLAG_NOT_VEHICLE, 4);
}

class TrackHistory : public ::testing::Test {
protected:
    // The history is kept in insertion order; it is neither sorted nor deduplicated by frame
    // number, so index 3 holds a second frame 11.
    void SetUp() override {
        track.addHistory(entry(10, {0, 0, 2, 2}));
        track.addHistory(entry(11, {2, 2, 4, 4}));
        track.addHistory(entry(12, {10, 10, 6, 2}));
        track.addHistory(entry(11, {100, 100, 1, 1}));  // a repeated frame number
        track.addHistory(entry(14, {20, 0, 2, 8}));
    }
    TrackMetainfo track{7, 0};
};

TEST_F(TrackHistory, Accessors) {
    EXPECT_EQ(track.historySize(), 5u);
    EXPECT_FALSE(track.historyEmpty());
    EXPECT_EQ(track.getHistoryFront().frameNum, 10u);
    EXPECT_EQ(track.getHistoryBack().frameNum, 14u);
    EXPECT_EQ(track.historyAt(2).box, cv::Rect2f(10, 10, 6, 2));
    // historyAt checks its index and throws out_of_range past the last entry.
    EXPECT_THROW(track.historyAt(5), std::out_of_range);

    track.setHistoryBack(entry(15, {1, 1, 1, 1}));
    EXPECT_EQ(track.getHistoryBack().frameNum, 15u);
    track.setHistoryAt(0, entry(9, {0, 0, 1, 1}));
    EXPECT_EQ(track.getHistoryFront().frameNum, 9u);
    // setHistoryAt checks its index in the same way.
    EXPECT_THROW(track.setHistoryAt(5, entry(1, {})), std::out_of_range);
}

TEST_F(TrackHistory, AccessorsOnEmptyHistoryThrowInsteadOfReadingOutside) {
    const TrackMetainfo empty;
    EXPECT_THROW(empty.getHistoryBack(), std::out_of_range);
    EXPECT_THROW(empty.getHistoryFront(), std::out_of_range);
    EXPECT_THROW(empty.historyAt(0), std::out_of_range);
    TrackMetainfo writable;
    // setHistoryBack on an empty history also throws instead of writing.
    EXPECT_THROW(writable.setHistoryBack(entry(1, {})), std::out_of_range);
}

TEST_F(TrackHistory, FindByFrame) {
    // An empty history and a frame number absent from it both give an empty optional.
    EXPECT_FALSE(TrackMetainfo().findHistoryByFrame(10).has_value());
    EXPECT_FALSE(track.findHistoryByFrame(13).has_value());

    // Frame 11 appears twice: the scan from the oldest finds the first one.
    auto found = track.findHistoryByFrame(11);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->box, cv::Rect2f(2, 2, 4, 4));

    // The newest entry wins when it matches, even with an older duplicate.
    track.addHistory(entry(10, {50, 50, 5, 5}));
    found = track.findHistoryByFrame(10);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->box, cv::Rect2f(50, 50, 5, 5));
}

TEST_F(TrackHistory, MeanBoxOverRange) {
    expectRectEq(track.meanBoxOverRange(2, 3), {10, 10, 6, 2});  // one entry: its box
    // The range is half-open. Boxes 0 and 1 have centres (1,1) and (4,4) and sizes 2 and 4, so the
    // mean centre is (2.5,2.5) and the mean size is 3, which gives x = 2.5 - 1.5 = 1.
    expectRectEq(track.meanBoxOverRange(0, 2), {1, 1, 3, 3});    // centres (1,1), (4,4)
    // Centres (13,11), (100.5,100.5), (21,4); mean size (3, 11/3).
    const cv::Rect2f mean = track.meanBoxOverRange(2, 5);
    // Widths 6, 1 and 2 average to 3; heights 2, 1 and 8 average to 11/3.
    EXPECT_FLOAT_EQ(mean.width, 3.0f);
    EXPECT_FLOAT_EQ(mean.height, 11.0f / 3.0f);
    EXPECT_FLOAT_EQ(mean.x + mean.width / 2, (13.0f + 100.5f + 21.0f) / 3.0f);
    EXPECT_FLOAT_EQ(mean.y + mean.height / 2, (11.0f + 100.5f + 4.0f) / 3.0f);

    // An empty range gives a zero rectangle.
    expectRectEq(track.meanBoxOverRange(3, 3), {0, 0, 0, 0});
    // An empty history gives a zero rectangle even for the range 0 to 4, without throwing.
    expectRectEq(TrackMetainfo().meanBoxOverRange(0, 4), {0, 0, 0, 0});
}

TEST_F(TrackHistory, MeanBoxOverRangeOutsideHistoryThrows) {
    // The rejected ranges are a negative start, an end past the five entries, a start after the
    // end, and both bounds negative.
    const std::pair<int, int> bad[] = {{-1, 2}, {0, 6}, {3, 2}, {-105, -90}};
    for (const auto& [start, end] : bad) {
        EXPECT_THROW(track.meanBoxOverRange(start, end), std::out_of_range) << start << ", " << end;
    }
}

TEST_F(TrackHistory, CopiesAreDeep) {
    track.flowVectors = {{1, 0}, {0, 1}};
    TrackMetainfo copy = track;
    copy.setHistoryBack(entry(99, {0, 0, 1, 1}));
    copy.flowVectors[0] = {5, 5};
    // Changing the copy's history and flow vectors leaves the original unchanged.
    EXPECT_EQ(track.getHistoryBack().frameNum, 14u);
    EXPECT_EQ(track.flowVectors[0], cv::Point2f(1, 0));
}

}  // namespace
