// Decoding of hand-made network outputs, merging of duplicates and the class
// remap tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector_test_util.h"

namespace {

using an::core::Detection;
using an::core::Detector;
using an::core::remapClassId;
using namespace an::test;

// These are placed in box and score columns to show that a single non-finite value in a row makes
// the decoder skip that candidate.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One detection as the decoding test compares it: box in frame pixels, class id after the remap
// table, and the winning score.
struct Expected {
    cv::Rect2f box;
    int classId;
    float score;
};

// The frame size fixes the scale from network to frame coordinates: 768x448 gives a scale of 1,
// and 1920x1080 gives 2.5 by 1080/448. The detector name chooses the remap table.
struct DecodeCase {
    const char* name;
    int cols;
    int rows;
    std::vector<std::vector<float>> candidates;  // cx, cy, w, h, then the scores
    std::vector<Expected> expected;
    // Only the FireDetector case overrides this name; every other case decodes through the default
    // table.
    const char* detectorName = "VinoDetectorKT";
};

// Score columns of the default table: Person, Car, Motorcycle, Bicycle, Animal.
std::vector<float> candidate(float cx, float cy, float w, float h, std::vector<float> scores) {
    // The box comes first, so score column k sits at position 4 + k of the row.
    std::vector<float> row{cx, cy, w, h};
    row.insert(row.end(), scores.begin(), scores.end());
    return row;
}

// Expected classes follow the default remap table: the Car column gives 0, Person 2, Motorcycle 4,
// Bicycle 1, Animal 5, and an index with no entry gives 8. A score must be greater than 0.36, or
// greater than 0.7 for the Animal column. So 0.36 itself is dropped, Animal at 0.69 is dropped,
// and Person at 0.69 passes.
const std::vector<DecodeCase>& decodeCases() {
    // FullHdExample traced: x = (400 - 30) * 2.5 = 925 and w = 60 * 2.5 = 150. y = (200 - 15) *
    // 1080/448 ≈ 445.98 is kept as 445, and h = 30 * 1080/448 ≈ 72.3 is kept as 72. A box 4
    // network pixels wide is dropped while one 5 wide is kept. On equal scores the lower column
    // wins. A candidate with NaN or infinity in any of its values, even in a score column that
    // would not win, is skipped whole.
    static const std::vector<DecodeCase> cases = {
        // sx = 2.5, sy = 1080 / 448 in float.
        {"FullHdExample", 1920, 1080, {candidate(400, 200, 60, 30, {0.1f, 0.9f, 0, 0, 0})},
         {{{925, 445, 150, 72}, 0, 0.9f}}},
        {"ExactlyTheThresholdIsDropped", 768, 448, {candidate(100, 100, 20, 20, {0, 0.36f, 0, 0, 0})}, {}},
        {"CarAboveTheThresholdPasses", 768, 448, {candidate(100, 100, 20, 20, {0, 0.37f, 0, 0, 0})},
         {{{90, 90, 20, 20}, 0, 0.37f}}},
        {"AnimalBelowItsOwnThresholdIsDropped", 768, 448, {candidate(100, 100, 20, 20, {0, 0, 0, 0, 0.69f})}, {}},
        {"AnimalAboveItsOwnThresholdPasses", 768, 448, {candidate(100, 100, 20, 20, {0, 0, 0, 0, 0.71f})},
         {{{90, 90, 20, 20}, 5, 0.71f}}},
        {"PersonAt069Passes", 768, 448, {candidate(100, 100, 20, 20, {0.69f, 0, 0, 0, 0})},
         {{{90, 90, 20, 20}, 2, 0.69f}}},
        {"FirstOfEqualScoresWins", 768, 448, {candidate(100, 100, 20, 20, {0, 0, 0.5f, 0.5f, 0})},
         {{{90, 90, 20, 20}, 4, 0.5f}}},
        // x = 740 * 2.5 = 1850, W = 100: the box ends at column 1919 = cols - 1,
        // y = 430 * 2.41 = 1036, H = 48: it ends at row 1079.
        {"ClippedOneShortOfTheRightAndBottomEdges", 1920, 1080, {candidate(760, 440, 40, 20, {0, 0.9f, 0, 0, 0})},
         {{{1850, 1036, 69, 43}, 0, 0.9f}}},
        // x = -5 * 2.5 = -12.5 -> -12, right edge 38.
        {"ClippedAtTheLeftAndTopEdges", 1920, 1080, {candidate(5, 4, 20, 10, {0, 0.9f, 0, 0, 0})},
         {{{0, 0, 38, 22}, 0, 0.9f}}},
        {"FourPixelsWideIsDroppedAndTheNextStillExamined", 768, 448,
         {candidate(100, 100, 4, 20, {0, 0.9f, 0, 0, 0}), candidate(300, 100, 5, 5, {0, 0.8f, 0, 0, 0})},
         {{{297, 97, 5, 5}, 0, 0.8f}}},
        {"ClassIndexWithoutEntryGivesNone", 768, 448, {candidate(100, 100, 20, 20, {0, 0, 0, 0, 0, 0, 0, 0.5f})},
         {{{90, 90, 20, 20}, 8, 0.5f}}},
        {"FireDetectorTable", 768, 448,
         {candidate(100, 100, 20, 20, {0.5f, 0}), candidate(300, 300, 20, 20, {0, 0.6f})},
         {{{90, 90, 20, 20}, 7, 0.5f}, {{290, 290, 20, 20}, 6, 0.6f}},
         "FireDetector"},
        {"OverlappingCandidatesAreMerged", 768, 448,
         {candidate(100, 100, 20, 20, {0, 0.5f, 0, 0, 0}), candidate(102, 100, 20, 20, {0.6f, 0, 0, 0, 0})},
         {{{92, 90, 20, 20}, 2, 0.6f}}},
        {"NonFiniteCandidatesAreSkipped", 768, 448,
         {candidate(kNaN, 100, 20, 20, {0, 0.9f, 0, 0, 0}), candidate(100, 100, kInf, 20, {0, 0.9f, 0, 0, 0}),
          candidate(100, 100, 20, 20, {0, kInf, 0, 0, 0}), candidate(100, 100, 20, 20, {0, 0.9f, kNaN, 0, 0}),
          candidate(100, 100, 20, 20, {kNaN, 0.9f, 0, 0, 0}), candidate(100, 100, 20, 20, {0, 0.9f, 0, 0, -kInf}),
          candidate(400, 300, 20, 20, {0, 0.9f, 0, 0, 0})},
         {{{390, 290, 20, 20}, 0, 0.9f}}},
        // Finite but far beyond any frame: clipped to the frame, or dropped.
        {"HugeValuesAreClippedWithoutOverflow", 1920, 1080,
         {candidate(0, 0, 1e30f, 1e30f, {0, 0.9f, 0, 0, 0}), candidate(3e38f, 3e38f, 3e38f, 3e38f, {0, 0.9f, 0, 0, 0}),
          candidate(-3e38f, 100, 20, 20, {0, 0.9f, 0, 0, 0})},
         {{{0, 0, 1919, 1079}, 0, 0.9f}}},
    };
    return cases;
}

// Each DecodeCase runs against a fresh TestableDetector that carries the case's detector name.
class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheExpectedDetections) {
    const DecodeCase& c = GetParam();
    TestableDetector detector(c.detectorName);
    // Frame number 7 and timestamp 280 ms are markers that every decoded detection must carry
    // back, as checked below.
    const auto frame = makeSizedCore(c.cols, c.rows, 7, 280);
    const auto found = detector.postproc(*frame, {makeOutput(c.candidates)});

    // The size is asserted first so the loop never indexes past either vector; the detections must
    // also come out in the expected order.
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].box, c.expected[i].box);
        EXPECT_EQ(found[i].classId, c.expected[i].classId);
        // Scores compare exactly because the winning score is passed through without rescaling.
        EXPECT_EQ(found[i].score, c.expected[i].score);
        EXPECT_EQ(found[i].frameNum, 7u);
        EXPECT_EQ(found[i].timestampMs, 280u);
    }
}

// Test names come from the case names, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, Decoding, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Class scores are read as probabilities. Scores clearly outside 0 to 1
// (logits, scaled scores) are decoded as they are, with one warning per model
// file; a rounding step past 0 or 1 is no such score.
TEST(Decoding, ClassScoresOutsideZeroToOneAreWarnedOfOnce) {
    const struct {
        const char* what;
        std::vector<float> scores;
        // A step of 0.009 past either end is taken as rounding and gives no warning, while 0.02
        // past it does.
        const char* range;  // the range the warning gives; nullptr: no warning
    } cases[] = {
        {"probabilities", {0, 0.9f, 0.1f, 0, 1}, nullptr},
        {"a rounding step above 1", {0, 1.009f, 0, 0, 0}, nullptr},
        {"a rounding step below 0", {-0.009f, 0.9f, 0, 0, 0}, nullptr},
        {"above 1", {0, 1.02f, 0, 0, 0}, "from 0 to 1.02"},
        {"below 0", {-0.02f, 0.9f, 0, 0, 0}, "from -0.02 to 0.9"},
        {"logits", {-7.5f, 3.25f, -20, -20, -20}, "from -20 to 3.25"},
    };
    // Each case gets its own fake model file, which the warning also quotes, since the warning is
    // given once per model file.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestableDetector detector;
        auto backend = std::make_shared<FakeBackend>(an::core::OPENCV, true);
        backend->file = "fake/scores-" + std::to_string(index++);
        detector.useBackend(backend);
        const auto frame = makeSizedCore(768, 448, 7, 280);
        // A candidate that is not decoded (its box is no number) counts for nothing.
        const cv::Mat output = makeOutput({candidate(100, 100, 20, 20, c.scores),
                                           candidate(kNaN, 100, 20, 20, {0, 50, 0, 0, 0})});
        LogCapture log;
        // Decoding the same output twice checks that the second pass stays silent and still
        // returns the same detection.
        for (int i = 0; i < 2; ++i) {
            const auto found = detector.postproc(*frame, {output});
            ASSERT_EQ(found.size(), 1u);
            // The detection keeps the largest raw score unchanged, even a logit such as 3.25 that
            // is above every threshold.
            EXPECT_EQ(found.front().score, *std::max_element(c.scores.begin(), c.scores.end()));
        }
        // The range quoted is the lowest and highest score of decoded candidates only, so the 50
        // of the NaN-box row never appears in it.
        const auto warnings = linesWith(*log.sink(), spdlog::level::warn, "outside 0 to 1");
        if (c.range == nullptr) {
            EXPECT_TRUE(warnings.empty()) << log.text();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << log.text();
        EXPECT_EQ(warnings.front(),
                  "Network yolov8n_2025_05_26 (" + backend->file + ") gives class scores " + c.range +
                      " on frame 7, outside 0 to 1: the library reads class probabilities (0 to 1) and compares "
                      "them with its thresholds (0.36, 0.7 for animals). A model that gives logits needs its last "
                      "sigmoid (export it with the sigmoid). Its scores are used as they are; this is said once");
    }
}

// The output still has 9 rows per candidate, the 4 box values plus 5 default-table scores, so its
// shape is valid and only the candidate count is zero.
TEST(Decoding, NoCandidatesGiveNoDetections) {
    TestableDetector detector;
    const auto frame = makeSizedCore(768, 448);
    EXPECT_TRUE(detector.postproc(*frame, {makeOutput({}, 9)}).empty());
}

TEST(Decoding, MalformedOutputsAreRefused) {
    TestableDetector detector;
    const auto frame = makeSizedCore(768, 448);
    // An accepted output is a single 3-dimensional float32 tensor of shape {1, rows, candidates}.
    // Each case below breaks exactly one of these: output count, rank, batch size, row count,
    // element type or emptiness.
    const int tooFewRows[] = {1, 4, 16};
    const int batchOfTwo[] = {2, 9, 16};
    const int fourDims[] = {1, 9, 16, 1};
    const int rightShape[] = {1, 9, 16};
    const struct {
        const char* name;
        std::vector<cv::Mat> outputs;
    } cases[] = {
        {"no output", {}},
        {"two dimensions", {cv::Mat(9, 16, CV_32F, cv::Scalar(0))}},
        {"batch of two", {cv::Mat(3, batchOfTwo, CV_32F, cv::Scalar(0))}},
        {"four rows per candidate", {cv::Mat(3, tooFewRows, CV_32F, cv::Scalar(0))}},
        {"four dimensions", {cv::Mat(4, fourDims, CV_32F, cv::Scalar(0))}},
        {"64-bit floats", {cv::Mat(3, rightShape, CV_64F, cv::Scalar(0))}},
        {"empty", {cv::Mat()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any refusal must be a std::runtime_error whose message names the Detector; other
        // exception types escape and fail the test.
        try {
            detector.postproc(*frame, c.outputs);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Detector"), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------
// Merging of duplicates

struct MergeCase {
    const char* name;
    std::vector<Detection> input;
    std::vector<Detection> expected;
};

// Frame 1 and timestamp 40 are fixed, since the merge test compares only box, score and class.
Detection det(float x, float y, float w, float h, float score, int classId = 0) {
    return Detection(cv::Rect2f(x, y, w, h), classId, score, 1, 40);
}

// Rules these cases show: two boxes that overlap enough become one record, whatever their classes.
// The higher score takes the earlier slot, while on equal scores the later record wins. The
// survivor can then merge again with a box further on, and records that merge with nothing keep
// their order.
const std::vector<MergeCase>& mergeCases() {
    static const std::vector<MergeCase> cases = {
        {"Empty", {}, {}},
        {"Single", {det(0, 0, 10, 10, 0.5f)}, {det(0, 0, 10, 10, 0.5f)}},
        // Overlap 50, areas 100 and 100: 100 is not greater than 100.
        {"HalfOverlapStays", {det(0, 0, 10, 10, 0.5f), det(5, 0, 10, 10, 0.5f)},
         {det(0, 0, 10, 10, 0.5f), det(5, 0, 10, 10, 0.5f)}},
        // Overlap 60: the better later box takes the first slot.
        {"HigherLaterScoreTakesTheFirstSlot", {det(0, 0, 10, 10, 0.5f), det(4, 0, 10, 10, 0.6f)},
         {det(4, 0, 10, 10, 0.6f)}},
        {"LowerLaterScoreIsDropped", {det(0, 0, 10, 10, 0.7f), det(4, 0, 10, 10, 0.6f)},
         {det(0, 0, 10, 10, 0.7f)}},
        {"EqualScoresKeepTheLaterRecordWhateverItsClass",
         {det(0, 0, 10, 10, 0.5f, 0), det(4, 0, 10, 10, 0.5f, 2)}, {det(4, 0, 10, 10, 0.5f, 2)}},
        // The survivor of the first merge overlaps the third box, which the
        // first did not.
        {"ChainMergesIntoTheLastSurvivor",
         {det(0, 0, 10, 10, 0.5f), det(4, 0, 10, 10, 0.6f), det(8, 0, 10, 10, 0.7f)},
         {det(8, 0, 10, 10, 0.7f)}},
        {"UnrelatedRecordsKeepTheirOrder",
         {det(0, 0, 10, 10, 0.5f), det(100, 100, 10, 10, 0.9f), det(4, 0, 10, 10, 0.6f)},
         {det(4, 0, 10, 10, 0.6f), det(100, 100, 10, 10, 0.9f)}},
        // 5.5 rounds to 6 (overlap 40), 4.5 to 4 (overlap 60).
        {"BoxesAreRoundedHalfToEven",
         {det(0, 0, 10, 10, 0.5f), det(5.5f, 0, 10, 10, 0.6f), det(100, 0, 10, 10, 0.5f),
          det(104.5f, 0, 10, 10, 0.6f)},
         {det(0, 0, 10, 10, 0.5f), det(5.5f, 0, 10, 10, 0.6f), det(104.5f, 0, 10, 10, 0.6f)}},
        // Areas beyond the range of a 32-bit int.
        {"LargeBoxesDoNotOverflow", {det(0, 0, 50000, 50000, 0.5f), det(0, 0, 50000, 50000, 0.6f)},
         {det(0, 0, 50000, 50000, 0.6f)}},
        {"WildValuesDoNotOverflow", {det(-3e38f, -3e38f, -3e38f, -3e38f, 0.5f), det(-3e38f, -3e38f, -3e38f, -3e38f, 0.6f)},
         {det(-3e38f, -3e38f, -3e38f, -3e38f, 0.5f), det(-3e38f, -3e38f, -3e38f, -3e38f, 0.6f)}},
    };
    return cases;
}

// Each case copies its input and lets removeDuplicates edit the copy in place.
class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, LeavesTheExpectedRecords) {
    std::vector<Detection> detections = GetParam().input;
    // The function is static and needs no detector; it shortens the vector by the records merged
    // away.
    Detector::removeDuplicates(detections);
    const auto& expected = GetParam().expected;
    ASSERT_EQ(detections.size(), expected.size());
    for (size_t i = 0; i < detections.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(detections[i].box, expected[i].box);
        EXPECT_EQ(detections[i].score, expected[i].score);
        EXPECT_EQ(detections[i].classId, expected[i].classId);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Merging, ::testing::ValuesIn(mergeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The table is chosen by exact name. Near misses such as FireDetectorX and FireDetecto, and the
// empty name, fall back to the default table. Any index with no entry, -1 included, maps to 8.
TEST(RemapClassId, DefaultAndFireTables) {
    const struct {
        const char* name;
        int index;
        int expected;
    } cases[] = {
        {"VinoDetectorKT", 0, 2}, {"VinoDetectorKT", 1, 0}, {"VinoDetectorKT", 2, 4}, {"VinoDetectorKT", 3, 1},
        {"VinoDetectorKT", 4, 5}, {"VinoDetectorKT", 5, 8}, {"VinoDetectorKT", -1, 8}, {"", 1, 0},
        {"FireDetector", 0, 7},   {"FireDetector", 1, 6},   {"FireDetector", 2, 8},   {"FireDetectorX", 0, 2},
        {"FireDetecto", 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remapClassId(c.index, c.name), c.expected) << c.name << " " << c.index;
    }
}

}  // namespace
