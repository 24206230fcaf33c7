// FrameCore track queries and text form: the filter bits of getTracks and
// trackFilterFlags, findTrack, the rounded history boxes and toString.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "src/core/frame/frame_core.h"
#include "support/log_capture.h"

namespace an::test {
namespace {

using an::core::FrameCore;
using an::core::ObjectClass;
using an::core::TrackHistoryEntry;
using an::core::TrackMetainfo;

// Builds a small 4x2 gray frame; only the stream id matters, since the tests fill metainfo_
// directly.
std::unique_ptr<FrameCore> makeCore(const std::string& streamId = "s1") {
    an::v1::FrameApi frame(4, 2, an::v1::ImageFormat::GRAY);
    frame.streamId = streamId;
    return std::make_unique<FrameCore>(std::move(frame));
}

// LostAndFinished sets both the lost and the finished flag, so such a track counts as lost and as
// ended.
enum class State { Active, Lost, Finished, LostAndFinished };

// The class is stored as its integer code through toInt, which is what trackFilterFlags and the
// filter bits work on.
TrackMetainfo track(uint64_t id, ObjectClass cls, State state) {
    TrackMetainfo t(id, an::core::toInt(cls));
    t.lost = state == State::Lost || state == State::LostAndFinished;
    t.finished = state == State::Finished || state == State::LostAndFinished;
    return t;
}

// Ids are kept in list order, so comparing them also checks that getTracks keeps the stored order.
std::vector<uint64_t> ids(const std::vector<TrackMetainfo>& tracks) {
    std::vector<uint64_t> out;
    for (const auto& t : tracks) out.push_back(t.id);
    return out;
}

// One track per interesting class and state, in a deliberately unsorted id order.
class TrackQueries : public ::testing::Test {
protected:
    // Every class with a filter bit appears at least once, and the road sign, which has none, is
    // included too.
    void SetUp() override {
        core_ = makeCore();
        core_->metainfo_.allTracks_ = {
            track(11, ObjectClass::Car, State::Active),
            track(2, ObjectClass::Car, State::Lost),
            track(3, ObjectClass::Car, State::Finished),
            track(4, ObjectClass::Bicycle, State::Active),
            track(5, ObjectClass::Bicycle, State::Lost),
            track(6, ObjectClass::Person, State::Active),
            track(7, ObjectClass::Motorcycle, State::Active),
            track(8, ObjectClass::Animal, State::Active),
            track(9, ObjectClass::Animal, State::Finished),
            track(10, ObjectClass::Roadsign, State::Active),
            track(12, ObjectClass::Person, State::LostAndFinished),
        };
    }
    std::unique_ptr<FrameCore> core_;
};

// The bits read as car 0x01, person 0x02, active 0x04, ended 0x08, lost 0x10, motorcycle 0x20,
// bicycle 0x40 and animal 0x80. Class bits are ORed among themselves, state bits likewise, and the
// two groups must both match. For example, 0x51 takes cars {11, 2, 3} and bicycles {4, 5}, then
// keeps only the lost ones, giving {2, 5}. With no bit of a group set, that group does not filter.
TEST_F(TrackQueries, FilterBitsSelectByClassAndState) {
    struct Case {
        uint32_t filter;
        std::vector<uint64_t> expected;
    };
    const std::vector<uint64_t> all{11, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
    const Case cases[] = {
        {0x00, all},
        {0x80, {8, 9}},                       // animals
        {0x21, {11, 2, 3, 7}},                // cars and motorcycles
        {0x14, {11, 2, 4, 5, 6, 7, 8, 10, 12}},  // active and lost, not the ended ones
        {0x51, {2, 5}},                       // lost cars and bicycles
        {0x01, {11, 2, 3}},                   // cars of any state
        {0x04, {11, 4, 6, 7, 8, 10}},         // active tracks of every class
        {0x08, {3, 9, 12}},                   // ended tracks
        {0x10, {2, 5, 12}},                   // lost tracks
        {0x02, {6, 12}},                      // persons
        {0x0A, {12}},                         // ended persons
        {0x1C, all},                          // every state bit: every track
        {0xE3, {11, 2, 3, 4, 5, 6, 7, 8, 9, 12}},  // every class bit: no road sign
        {0x100, all},                         // unknown bits are ignored
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(core_->getTracks(c.filter)), c.expected) << std::hex << "filter 0x" << c.filter;
    }
}

TEST_F(TrackQueries, GetTracksReturnsCopies) {
    auto tracks = core_->getTracks(0x01);
    ASSERT_FALSE(tracks.empty());
    tracks[0].speed = 99.0;
    // A new track's speed is -1.0, so the change to 99.0 was made only to the returned copy.
    EXPECT_EQ(core_->metainfo_.allTracks_[0].speed, -1.0);
    core_->metainfo_.allTracks_.clear();
    // With no tracks stored, even the match-all filter 0 gives nothing.
    EXPECT_TRUE(core_->getTracks(0).empty());
}

TEST(TrackFilterFlags, ClassCodesToBits) {
    struct Case {
        std::unordered_set<int32_t> classes;
        uint32_t bits;
    };
    // Only codes 0, 1, 2, 4 and 5 map to bits; the result is the OR of the bits of every listed
    // code.
    const Case cases[] = {
        {{}, 0x00},
        {{0}, 0x01},
        {{1}, 0x40},
        {{2}, 0x02},
        {{4}, 0x20},
        {{5}, 0x80},
        {{0, 4, 7}, 0x21},
        {{0, 1, 2, 4, 5}, 0xE3},
        {{3, 6, 7, 8, -1, 100}, 0x00},  // classes without a bit add nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrameCore::trackFilterFlags(c.classes), c.bits) << "expected 0x" << std::hex << c.bits;
    }
}

// Codes 1 and 5 give 0x40 | 0x80 = 0xC0, which selects the bicycles 4 and 5 and the animals 8 and
// 9.
TEST_F(TrackQueries, FlagsOfAClassListSelectThoseClasses) {
    EXPECT_EQ(ids(core_->getTracks(core_->trackFilterFlags({1, 5}))),
              (std::vector<uint64_t>{4, 5, 8, 9}));
}

TEST_F(TrackQueries, FindTrackGivesTheFirstRecordOrNull) {
    core_->metainfo_.allTracks_.push_back(track(7, ObjectClass::Car, State::Lost));  // duplicate id
    TrackMetainfo* found = core_->findTrack(7);
    ASSERT_NE(found, nullptr);
    // Index 6 holds the original track 7; the duplicate appended at index 11 is not returned.
    EXPECT_EQ(found, &core_->metainfo_.allTracks_[6]);
    found->analyticFlags = TrackMetainfo::FLAG_STOPPED;  // written in place
    const FrameCore& constCore = *core_;
    ASSERT_NE(constCore.findTrack(7), nullptr);
    EXPECT_EQ(constCore.findTrack(7)->analyticFlags, TrackMetainfo::FLAG_STOPPED);
    // Id 0 is in no record, so it is not found either.
    EXPECT_EQ(core_->findTrack(999), nullptr);
    EXPECT_EQ(constCore.findTrack(0), nullptr);
}

// Coordinates are rounded to the nearest integer, halves to the even neighbour.
TEST(TrackRects, HistoryBoxesRoundHalvesToEven) {
    auto core = makeCore();
    TrackMetainfo t(42, 0);
    for (const cv::Rect2f& box : {cv::Rect2f(0.5f, 1.5f, 2.5f, 3.5f), cv::Rect2f(-0.5f, -1.5f, 10.49f, 10.51f),
                                  cv::Rect2f(100.f, 200.25f, 4.75f, 5.5f)}) {
        t.addHistory(TrackHistoryEntry(box, cv::Point2f(), 0, 1.0f, 1, 0));
    }
    // Only the first record with id 42 supplies the boxes.
    TrackMetainfo other(42, 0);  // a later record with the same id is not used
    other.addHistory(TrackHistoryEntry(cv::Rect2f(1, 1, 1, 1), cv::Point2f(), 0, 1.0f, 1, 0));
    // Track 1 comes first and has no history, so the lookup must skip it and go on to id 42.
    core->metainfo_.allTracks_ = {TrackMetainfo(1, 0), t, other};

    // Traced: 0.5→0, 1.5→2, 2.5→2, 3.5→4; -0.5→0, -1.5→-2, 10.49→10, 10.51→11; 200.25→200, 4.75→5,
    // 5.5→6.
    const std::vector<cv::Rect> expected{cv::Rect(0, 2, 2, 4), cv::Rect(0, -2, 10, 11),
                                         cv::Rect(100, 200, 5, 6)};
    EXPECT_EQ(core->getRectByTrackId(42), expected);
    EXPECT_TRUE(core->getRectByTrackId(1).empty());  // a track without history
}

TEST(TrackRects, UnknownTrackLogsAWarning) {
    auto core = makeCore();
    LogCapture log;
    // The largest uint64 id must appear in the warning as an unsigned number, not a negative one.
    EXPECT_TRUE(core->getRectByTrackId(18446744073709551615ull).empty());
    EXPECT_EQ(log.text(), "[warning] No rect found for trackID: 18446744073709551615\n");
}

TEST(FrameCoreText, ToStringListsAnalyticsInSetOrder) {
    auto core = makeCore("s1");
    EXPECT_EQ(core->toString(), "stream_id is s1, analytics_passed:{ }.");
    // "b" is inserted before "a", yet the text lists a before b: the set's order is used, not the
    // order of insertion.
    core->analyticsPassed_.insert("b");
    core->analyticsPassed_.insert("a");
    // Each name is followed by ", ", including the last one.
    EXPECT_EQ(core->toString(), "stream_id is s1, analytics_passed:{ a, b, }.");
    // An empty stream id leaves nothing between "is " and the comma.
    EXPECT_EQ(makeCore("")->toString(), "stream_id is , analytics_passed:{ }.");
}

}  // namespace
}  // namespace an::test
