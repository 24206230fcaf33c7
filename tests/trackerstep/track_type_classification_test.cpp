// The vehicle-type vote: crowding scores, when a crop is taken, how crops are
// voted and where the votes are written. Crops are cut from uniform gray
// images whose level the tiny vehicle-type model reads as a known class.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/core/tracking/track_type_classification.h"
#include "trackerstep_test_util.h"

namespace {

using an::core::ObjectClass;
using an::core::toInt;
using an::core::TrackMetainfo;
using an::core::TrackTypeClassification;
using namespace trackerstep_test;

// Each record is cut from a 640 x 480 image, so a crop box is clipped against these bounds; the
// crowding score also takes the inner region into account.
const cv::Size kImage(640, 480);  // inner region (26, 19, 589, 442)

// One history entry of a hand-made track: the frame it belongs to and its box.
struct Entry {
    uint64_t frameNum;
    cv::Rect2f box;
};

// Builds a track of one class whose history holds the given entries in order, each with confidence
// 0.9 and the timestamp of its frame. An empty list gives a record with no history.
TrackMetainfo makeRecord(uint64_t id, ObjectClass cls, const std::vector<Entry>& entries) {
    TrackMetainfo record(id, toInt(cls));
    for (const Entry& e : entries) {
        record.addHistory(an::core::TrackHistoryEntry(e.box, centre(e.box), toInt(cls), 0.9f, e.frameNum,
                                                      msOfFrame(static_cast<int>(e.frameNum))));
    }
    return record;
}

// A frame whose vehicle list (and all-tracks list) holds the records.
FramePtr frameWithVehicles(uint64_t frameNum, const std::vector<TrackMetainfo>& vehicles) {
    // The frame's own image is black and is not cropped; crops come from the separate
    // previous-frame image handed to classify_type_cars.
    FramePtr frame = makeFrame(cv::Mat(kImage, CV_8UC1, cv::Scalar(0)), frameNum, msOfFrame(static_cast<int>(frameNum)));
    // Both lists get the same records, so a test can check that the vote reaches each of them.
    frame->metainfo_.vehicleTracks_ = vehicles;
    frame->metainfo_.allTracks_ = vehicles;
    return frame;
}

// The previous frame's gray image, read by the model as the vehicle class.
cv::Mat imageOfClass(int vehicleClass) {
    // The level is rounded because the image holds 8-bit integers.
    return cv::Mat(kImage, CV_8UC1, cv::Scalar(std::round(grayLevelOfClass(vehicleClass))));
}

class TrackTypeClassificationTest : public ::testing::Test {
protected:
    // Each test gets a new vote object, so no state carries over from another test.
    TrackTypeClassification vote{makeCarClassifier()};
};

// ---------------------------------------------------------------------------
// Crowding score
// ---------------------------------------------------------------------------

struct CrowdingCase {
    std::string name;
    std::vector<cv::Rect2f> boxes;  // one Car track each, ids 1, 2, ...
    std::vector<float> scores;
};

// Each case lists one box per track and the crowding score that track is expected to get.
class CrowdingScore : public TrackTypeClassificationTest, public ::testing::WithParamInterface<CrowdingCase> {};

// The score of each track lands in its state as the last score.
TEST_P(CrowdingScore, OfEveryVehicleOnTheFrame) {
    const CrowdingCase& c = GetParam();
    std::vector<TrackMetainfo> records;
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        // Each track has only an entry on frame 10. The previous frame, 9, has no entry, so the
        // step can only score the tracks and never crop.
        records.push_back(makeRecord(i + 1, ObjectClass::Car, {{10, c.boxes[i]}}));
    }
    FramePtr frame = frameWithVehicles(10, records);
    // Frame 9 is passed as the previous frame. The class-3 image does not matter here because no
    // crop is taken.
    vote.classify_type_cars(*frame, imageOfClass(3), 9);
    for (std::size_t i = 0; i < c.boxes.size(); ++i) {
        ASSERT_EQ(vote.states().count(i + 1), 1u);
        EXPECT_NEAR(vote.states().at(i + 1).lastScore, c.scores[i], 1e-5) << "track " << i + 1;
        EXPECT_TRUE(vote.states().at(i + 1).crops.empty());
    }
}

// Worked scores: a lone box of height h scores min(h, 100) / max(h, 100), so 50 and 200 both give
// 0.5. A box starting one pixel left of the region's left edge (25 against 26) scores 0. Two 100 x
// 100 boxes offset by 100/3 overlap by 200/3 x 100, which is half their union, and score 0.6. The
// same overlap at 50 x 50 scores 0.6 x 0.5 = 0.3, because the size factor multiplies in.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CrowdingScore,
    ::testing::Values(CrowdingCase{"Height100Alone", {{200, 150, 60, 100}}, {1.0f}},
                      CrowdingCase{"Height50Alone", {{200, 150, 30, 50}}, {0.5f}},
                      CrowdingCase{"Height200Alone", {{200, 150, 60, 200}}, {0.5f}},
                      CrowdingCase{"EdgesOnTheInnerRegionCount", {{26, 19, 60, 100}}, {1.0f}},
                      CrowdingCase{"LeftOfTheInnerRegion", {{25, 150, 60, 100}}, {0.0f}},
                      CrowdingCase{"BelowTheInnerRegion", {{200, 362, 60, 100}}, {0.0f}},
                      CrowdingCase{"OverlapOfHalfIoU", {{200, 150, 100, 100}, {200 + 100.0f / 3, 150, 100, 100}},
                                   {0.6f, 0.6f}},
                      CrowdingCase{"OverlapTimesSizeFactor", {{200, 150, 50, 50}, {200 + 50.0f / 3, 150, 50, 50}},
                                   {0.3f, 0.3f}},
                      CrowdingCase{"ApartBoxesDoNotCrowd", {{100, 150, 50, 100}, {300, 150, 50, 100}}, {1.0f, 1.0f}},
                      CrowdingCase{"ZeroHeight", {{200, 150, 60, 0}}, {0.0f}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The first vote
// ---------------------------------------------------------------------------

TEST_F(TrackTypeClassificationTest, FirstCropIsTheEntryOfTheFrameBeforeWithItsScore) {
    const cv::Rect2f onFrame9(200, 150, 30, 50);  // score 0.5
    const cv::Rect2f onFrame10(200, 160, 60, 100);  // score 1

    FramePtr frame9 = frameWithVehicles(9, {makeRecord(1, ObjectClass::Car, {{9, onFrame9}})});
    vote.classify_type_cars(*frame9, imageOfClass(2), 8);
    // On frame 9 there is no earlier entry to crop, so the record keeps the class it has when no
    // vote is written.
    EXPECT_EQ(frame9->metainfo_.vehicleTracks_[0].vehicleClass, 100) << "one entry: nothing to crop yet";

    // The track's history holds both entries, as the tracker would give it on frame 10.
    FramePtr frame10 = frameWithVehicles(10, {makeRecord(1, ObjectClass::Car, {{9, onFrame9}, {10, onFrame10}})});
    // The class-6 image is the image of frame 9, and the crop is cut from it at the box of frame
    // 9.
    vote.classify_type_cars(*frame10, imageOfClass(6), 9);

    const auto& state = vote.states().at(1);
    ASSERT_EQ(state.crops.size(), 1u);
    ASSERT_EQ(state.crops.count(9), 1u);
    // The crop keeps the score of the frame it was cut from (0.5, height 50), not the score of
    // frame 10.
    EXPECT_FLOAT_EQ(state.crops.at(9).score, 0.5f);
    EXPECT_FLOAT_EQ(state.lastScore, 1.0f);
    EXPECT_EQ(state.vehicleClass, 6);
    // bestScore comes from the crops, so it is 0.5 even though lastScore is already 1.
    EXPECT_FLOAT_EQ(state.bestScore, 0.5f);
    for (const auto* list : {&frame10->metainfo_.vehicleTracks_, &frame10->metainfo_.allTracks_}) {
        const TrackMetainfo& r = list->front();
        EXPECT_EQ(r.vehicleClass, 6);
        EXPECT_EQ(r.category, an::core::vehicleCategoryOfClass(6));
        EXPECT_GT(r.typeConfidence, 0.9f);
    }
}

// A track without an entry on the frame before (a gap in its history) is not
// cropped from that frame's image: its box would frame something else.
TEST_F(TrackTypeClassificationTest, NoCropFromAFrameTheEntryDoesNotBelongTo) {
    const cv::Rect2f box(200, 150, 60, 100);
    // The history jumps from frame 8 to frame 10. Frame 9, whose image is passed, has no entry for
    // this track.
    FramePtr frame10 = frameWithVehicles(10, {makeRecord(1, ObjectClass::Car, {{8, box}, {10, box}})});
    vote.classify_type_cars(*frame10, imageOfClass(6), 9);
    EXPECT_TRUE(vote.states().at(1).crops.empty());
    EXPECT_EQ(frame10->metainfo_.vehicleTracks_[0].vehicleClass, 100);

    // Now frame 10 is the previous frame and the track has an entry there, so the first crop is
    // taken and the vote written.
    FramePtr frame11 = frameWithVehicles(11, {makeRecord(1, ObjectClass::Car, {{8, box}, {10, box}, {11, box}})});
    vote.classify_type_cars(*frame11, imageOfClass(6), 10);
    EXPECT_EQ(vote.states().at(1).crops.count(10), 1u);
    EXPECT_EQ(frame11->metainfo_.vehicleTracks_[0].vehicleClass, 6);
}

// A vehicle-type network that fails on a crop (its outputs are NaN on any
// picture that is not black) gives that track's vote nothing on that frame
// and throws nothing; the track beside it, whose crop is black and answered,
// gets its vote, and both crops are counted in the frame's results, the
// failed one as failed.
TEST(TrackTypeClassificationFailure, AFailedCropGivesItsTrackNothingAndIsCounted) {
    an::test::TempDir dir;
    an::test::TestModels::get().writeModel(dir.path(), an::test::TestModels::kVehicleType, "vehicle_type_overflow");
    // This classifier loads the "vehicle_type_overflow" model from the temporary directory at an
    // input size of 128 x 128, not the usual test classifier.
    TrackTypeClassification vote(std::make_shared<an::core::CarClassifier>(
        an::core::makeNetworkSettings(dir.path(), an::test::TestModels::kVehicleType, 128, 128)));
    const cv::Rect2f dark(100, 150, 60, 100);
    const cv::Rect2f grey(300, 150, 60, 100);
    cv::Mat image = imageOfClass(6);
    // Only track 1's box is blacked out; track 2's box keeps the gray level of class 6, on which
    // this network fails.
    image(cv::Rect(dark)).setTo(0);  // class 0, and a crop the network answers

    for (const uint64_t frameNum : {uint64_t{10}, uint64_t{11}}) {
        SCOPED_TRACE(frameNum);
        FramePtr frame =
            frameWithVehicles(frameNum, {makeRecord(1, ObjectClass::Car, {{frameNum - 1, dark}, {frameNum, dark}}),
                                         makeRecord(2, ObjectClass::Car, {{frameNum - 1, grey}, {frameNum, grey}})});
        ASSERT_NO_THROW(vote.classify_type_cars(*frame, image, frameNum - 1));
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].vehicleClass, 0);
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[1].vehicleClass, 100);
        // The failed crop is not stored, so track 2 has no crops and is tried again on the next
        // frame.
        EXPECT_TRUE(vote.states().at(2).crops.empty());
        const auto& counts = frame->metainfo_.classifications_;
        ASSERT_EQ(counts.count(an::test::TestModels::kVehicleType), 1u);
        // Frame 11: track 1 has its vote, and no crowding peak asks again.
        EXPECT_EQ(counts.at(an::test::TestModels::kVehicleType).crops, frameNum == 10 ? 2u : 1u);
        // One failure per frame: track 2's crop fails on both frames.
        EXPECT_EQ(counts.at(an::test::TestModels::kVehicleType).failed, 1u);
    }
}

struct CropSizeCase {
    std::string name;
    cv::Rect2f box;
    bool classified;
};

class CropSize : public TrackTypeClassificationTest, public ::testing::WithParamInterface<CropSizeCase> {};

// The box on frame 9 is the one cropped. The fixed frame-10 box keeps the current score the same
// in every case.
TEST_P(CropSize, CropsOfFivePixelsOrLessAreSkipped) {
    const CropSizeCase& c = GetParam();
    FramePtr frame = frameWithVehicles(
        10, {makeRecord(1, ObjectClass::Car, {{9, c.box}, {10, cv::Rect2f(200, 150, 60, 100)}})});
    vote.classify_type_cars(*frame, imageOfClass(6), 9);
    EXPECT_EQ(vote.states().at(1).crops.size(), c.classified ? 1u : 0u);
    EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].vehicleClass, c.classified ? 6 : 100);
}

// Worked sizes: 5.4 rounds to 5 and is skipped, while 5.6 rounds to 6 and is kept. A box at x =
// -35 that is 40 wide keeps 5 pixels inside the image, and one at -34 keeps 6. A box at y = 475
// that is 40 high is clipped at row 480 to 5 rows. A box at x = 700 lies wholly outside the
// 640-wide image, and a negative width leaves nothing to crop.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CropSize,
    ::testing::Values(CropSizeCase{"FiveByForty", {100, 100, 5, 40}, false},
                      CropSizeCase{"SixByForty", {100, 100, 6, 40}, true},
                      CropSizeCase{"FortyByFive", {100, 100, 40, 5}, false},
                      CropSizeCase{"RoundsToFive", {100, 100, 5.4f, 40}, false},
                      CropSizeCase{"RoundsToSix", {100, 100, 5.6f, 40}, true},
                      CropSizeCase{"ClippedAtTheLeftToFive", {-35, 100, 40, 40}, false},
                      CropSizeCase{"ClippedAtTheLeftToSix", {-34, 100, 40, 40}, true},
                      CropSizeCase{"ClippedAtTheBottomToFive", {100, 475, 40, 40}, false},
                      CropSizeCase{"OutsideTheImage", {700, 100, 40, 40}, false},
                      CropSizeCase{"NegativeSize", {100, 100, -40, 40}, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Revisions of a vote
// ---------------------------------------------------------------------------

struct RevisionCase {
    std::string name;
    std::vector<uint64_t> crops;  // frames of the crops the vote was made from
    uint64_t frameNum;            // the frame being processed
    float previousScore;          // score on the frame before
    float currentHeight;          // box height on this frame: score min(h, 100) / max(h, 100)
    float confidence;
    float bestScore;
    bool cropped;
};

class Revision : public TrackTypeClassificationTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(Revision, NewCropOnlyAfterAPeakAndWithSpacing) {
    const RevisionCase& c = GetParam();
    // The state is filled in by hand before any frame, so each case begins with a vote already
    // made.
    auto& state = vote.state(1);
    for (uint64_t f : c.crops) {
        std::vector<float> p(an::core::kVehicleClassCount, 0.0f);
        // Every stored crop votes fully for class 3, matching the vehicleClass set below.
        p[3] = 1.0f;
        state.crops[f] = {p, c.bestScore};
    }
    state.vehicleClass = 3;
    state.category = an::core::vehicleCategoryOfClass(3);
    state.confidence = c.confidence;
    state.bestScore = c.bestScore;
    state.lastScore = c.previousScore;

    const uint64_t before = c.frameNum - 1;
    FramePtr frame = frameWithVehicles(
        c.frameNum, {makeRecord(1, ObjectClass::Car,
                                {{before, {200, 150, 60, 100}}, {c.frameNum, {200, 150, 60, c.currentHeight}}})});
    // The box of the previous frame has height 100. Only lastScore, set above, stands for its
    // score, so each case controls whether that frame was a peak.
    vote.classify_type_cars(*frame, imageOfClass(6), before);

    const auto& after = vote.states().at(1);
    EXPECT_EQ(after.crops.size(), c.crops.size() + (c.cropped ? 1 : 0));
    EXPECT_EQ(after.crops.count(before), c.cropped ? 1u : 0u);
    // A new crop stores the previous frame's score as its own.
    if (c.cropped) { EXPECT_FLOAT_EQ(after.crops.at(before).score, c.previousScore); }
    EXPECT_FLOAT_EQ(after.lastScore, std::min(c.currentHeight, 100.0f) / std::max(c.currentHeight, 100.0f));
}

// Worked cases: with one crop at frame 100, processing frame 105 may crop but 104 may not. With
// crops at 100 and 90, frame 115 may crop but 114 may not. At height 40 the current score is 0.4,
// so a previous 0.3 is still rising, while 0.4 is a flat peak. A peak of 0.09 is too low. A vote
// with confidence 0.9 and best 0.5 rejects a peak of 0.6 and takes 0.7. A vote with confidence
// 0.25 takes 0.6 even below a best of 0.9.
INSTANTIATE_TEST_SUITE_P(
    Cases, Revision,
    ::testing::Values(
        RevisionCase{"OneCropFiveFramesLater", {100}, 105, 0.9f, 40, 0.2f, 0.9f, true},
        RevisionCase{"OneCropFourFramesLater", {100}, 104, 0.9f, 40, 0.2f, 0.9f, false},
        RevisionCase{"TwoCropsFifteenFramesAfterBoth", {100, 90}, 115, 0.9f, 40, 0.2f, 0.9f, true},
        RevisionCase{"TwoCropsFourteenFramesAfterOne", {100, 90}, 114, 0.9f, 40, 0.2f, 0.9f, false},
        RevisionCase{"ScoreStillRising", {100}, 120, 0.3f, 40, 0.2f, 0.9f, false},
        RevisionCase{"ScoreFlatAtThePeak", {100}, 120, 0.4f, 40, 0.2f, 0.9f, true},
        RevisionCase{"PeakBelowOneTenth", {100}, 120, 0.09f, 5, 0.2f, 0.9f, false},
        RevisionCase{"ConfidentVoteAndAWeakerPeak", {100}, 120, 0.6f, 40, 0.9f, 0.5f, false},
        RevisionCase{"ConfidentVoteAndAClearlyBetterPeak", {100}, 120, 0.7f, 40, 0.9f, 0.5f, true},
        RevisionCase{"UnsureVoteAndAWeakerPeak", {100}, 120, 0.6f, 40, 0.25f, 0.9f, true}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The vote and where it is written
// ---------------------------------------------------------------------------

TEST_F(TrackTypeClassificationTest, VoteSumsTheProbabilitiesOfAllCrops) {
    const TrackMetainfo record = makeRecord(1, ObjectClass::Car, {{10, {200, 150, 60, 100}}});
    std::vector<float> first(an::core::kVehicleClassCount, 0.0f);
    std::vector<float> second(an::core::kVehicleClassCount, 0.0f);
    first[0] = 0.6f;
    first[1] = 0.4f;
    second[0] = 0.2f;
    second[1] = 0.8f;
    // Crops are keyed by the frame they came from and carry their class probabilities and score.
    vote.state(1).crops[5] = {first, 0.3f};
    vote.state(1).crops[9] = {second, 0.7f};
    // updateVote reads the track's stored crops; the record's own history does not enter into it.
    vote.updateVote(record);

    const auto& state = vote.states().at(1);
    // The sums are 0.8 for class 0 and 1.2 for class 1, so class 1 wins. Its confidence is 1.2
    // over 2 crops, which is 0.6.
    EXPECT_EQ(state.vehicleClass, 1);
    EXPECT_EQ(state.category, 0);
    EXPECT_NEAR(state.confidence, 0.6f, 1e-6);
    // bestScore is the higher of the two crop scores, 0.3 and 0.7.
    EXPECT_FLOAT_EQ(state.bestScore, 0.7f);

    // Without crops the vote stays.
    vote.state(2).vehicleClass = 17;
    // A track with no crops leaves whatever class was already in its state.
    vote.updateVote(makeRecord(2, ObjectClass::Car, {}));
    EXPECT_EQ(vote.states().at(2).vehicleClass, 17);
}

TEST_F(TrackTypeClassificationTest, VotesGoToVehiclesAndCarRecordsAndStatesEndWithTheCar) {
    const cv::Rect2f box(200, 150, 60, 100);
    const TrackMetainfo car = makeRecord(1, ObjectClass::Car, {{10, box}});
    TrackMetainfo lostCar = makeRecord(2, ObjectClass::Car, {{8, box}});
    lostCar.lost = true;
    const TrackMetainfo bicycle = makeRecord(3, ObjectClass::Bicycle, {{10, box}});
    const TrackMetainfo person = makeRecord(4, ObjectClass::Person, {{10, box}});
    // Each track is given a distinct class, so the test can tell which vote ended up in which
    // record.
    const std::vector<std::pair<uint64_t, int>> votes = {{1, 5}, {2, 7}, {3, 9}, {4, 11}};
    for (const auto& [id, k] : votes) {
        vote.state(id).vehicleClass = k;
        vote.state(id).category = an::core::vehicleCategoryOfClass(k);
        vote.state(id).confidence = 0.5f;
    }

    // The bicycle is in the vehicle list, so it receives its vote there even though it is not a
    // car.
    FramePtr frame = frameWithVehicles(10, {car, bicycle});
    frame->metainfo_.otherTracks_ = {person};
    // The lost car exists only in the all-tracks list and still gets its vote there.
    frame->metainfo_.allTracks_ = {car, bicycle, person, lostCar};
    vote.writeResults(*frame);

    const auto& meta = frame->metainfo_;
    EXPECT_EQ(meta.vehicleTracks_[0].vehicleClass, 5);
    EXPECT_EQ(meta.vehicleTracks_[0].category, an::core::vehicleCategoryOfClass(5));
    EXPECT_FLOAT_EQ(meta.vehicleTracks_[0].typeConfidence, 0.5f);
    EXPECT_EQ(meta.vehicleTracks_[1].vehicleClass, 9);
    EXPECT_EQ(meta.otherTracks_[0].vehicleClass, 100);
    // All tracks: only cars get the vote, a lost car too.
    EXPECT_EQ(meta.allTracks_[0].vehicleClass, 5);
    EXPECT_EQ(meta.allTracks_[1].vehicleClass, 100);
    // A record that gets no vote keeps class 100, category 8 and confidence 0.
    EXPECT_EQ(meta.allTracks_[1].category, 8);
    EXPECT_FLOAT_EQ(meta.allTracks_[1].typeConfidence, 0.0f);
    EXPECT_EQ(meta.allTracks_[2].vehicleClass, 100);
    EXPECT_EQ(meta.allTracks_[3].vehicleClass, 7);

    // Only tracks with a Car record in the all-tracks list keep their state.
    EXPECT_EQ(vote.states().size(), 2u);
    EXPECT_EQ(vote.states().count(1), 1u);
    EXPECT_EQ(vote.states().count(2), 1u);

    // On frame 11, only car 1 is in the all-tracks list, so the lost car's state is dropped.
    FramePtr next = frameWithVehicles(11, {makeRecord(1, ObjectClass::Car, {{10, box}, {11, box}})});
    vote.writeResults(*next);
    EXPECT_EQ(vote.states().size(), 1u);
    EXPECT_EQ(next->metainfo_.allTracks_[0].vehicleClass, 5);
}

TEST(TrackTypeClassificationWithoutClassifier, ClassifiesAndWritesNothing) {
    // Without a classifier, the step neither scores tracks nor keeps any state.
    TrackTypeClassification vote(nullptr);
    const cv::Rect2f box(200, 150, 60, 100);
    FramePtr frame = frameWithVehicles(10, {makeRecord(1, ObjectClass::Car, {{9, box}, {10, box}})});
    vote.classify_type_cars(*frame, imageOfClass(6), 9);
    vote.writeResults(*frame);
    EXPECT_TRUE(vote.states().empty());
    EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].vehicleClass, 100);
    // The records keep the values they have when no vote is written.
    EXPECT_EQ(frame->metainfo_.allTracks_[0].category, 8);
}

}  // namespace
