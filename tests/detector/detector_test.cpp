// The detector on the tiny test network (one coloured rectangle on black is
// found with its class) and, through stand-in backends, its other inference
// paths and its failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detector_test_util.h"

namespace {

using an::core::Backend;
using an::core::Detection;
using an::core::Detector;
using an::core::ObjectClass;
using an::core::toInt;
using namespace an::test;

constexpr int kCols = 480;
constexpr int kRows = 270;
const cv::Rect kRect(150, 90, 120, 60);

// Compares each of the four box fields on its own with the same absolute tolerance, so a gtest
// failure names the field that is off.
void expectNear(const cv::Rect2f& box, const cv::Rect& expected, float tolerance) {
    EXPECT_NEAR(box.x, expected.x, tolerance);
    EXPECT_NEAR(box.y, expected.y, tolerance);
    EXPECT_NEAR(box.width, expected.width, tolerance);
    EXPECT_NEAR(box.height, expected.height, tolerance);
}

class DetectorLayouts : public ::testing::TestWithParam<ImageFormat> {};

// The same red scene goes through every instantiated layout, so a wrong conversion in any layout
// shows up as a lost or shifted car.
TEST_P(DetectorLayouts, FindsTheRedRectangleAsACar) {
    TestableDetector detector;
    // Frame number 12 and timestamp 480 are passed so the test can check that the detection copies
    // them from the frame.
    auto frame = makeSceneCore(GetParam(), kCols, kRows, kRect, kRed, 12, 480);
    frame->labeled_ = true;
    detector.detect(frame);

    EXPECT_TRUE(frame->metainfo_.detected_);
    EXPECT_EQ(detector.inferredFrames(), 1u);
    ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
    const Detection& found = frame->metainfo_.detections_.front();
    EXPECT_EQ(found.classId, toInt(ObjectClass::Car));
    EXPECT_GT(found.score, 0.85f);
    EXPECT_LE(found.score, 0.9f);
    EXPECT_EQ(found.frameNum, 12u);
    EXPECT_EQ(found.timestampMs, 480u);
    // A 2-pixel tolerance allows for the resize to network size and back.
    expectNear(found.box, kRect, 2.f);

    // The network input: 8-bit RGB at network size, red first.
    const cv::Mat& input = detector.input();
    ASSERT_EQ(input.type(), CV_8UC3);
    ASSERT_EQ(input.size(), cv::Size(Detector::kInputWidth, Detector::kInputHeight));
    // Maps frame point (210, 120) to network coordinates by the ratio of sizes; integer division
    // truncates, which still lands well inside the rectangle.
    const cv::Vec3b centre = input.at<cv::Vec3b>(Detector::kInputHeight * 120 / kRows,
                                                 Detector::kInputWidth * 210 / kCols);
    // Channel 0 is bright and the others dark, which proves the input is RGB and not OpenCV's
    // usual BGR.
    EXPECT_GT(centre[0], 240);
    EXPECT_LT(centre[1], 20);
    EXPECT_LT(centre[2], 20);
}

// Indexes the table by the enumerator's integer value, so the names must stay in the ImageFormat
// enum's order.
std::string layoutName(const ::testing::TestParamInfo<ImageFormat>& info) {
    static const char* names[] = {"BGR",     "RGB",     "BGRp",    "YUV420", "YUV422", "YUV444",
                                  "YUVJ420", "YUVJ422", "YUVJ444", "NV12",   "GRAY"};
    return names[static_cast<int>(info.param)];
}

// Six of the makeSceneFrame layouts run here; each becomes its own test named by layoutName.
INSTANTIATE_TEST_SUITE_P(Layouts, DetectorLayouts,
                         ::testing::Values(ImageFormat::BGR, ImageFormat::RGB, ImageFormat::BGRp, ImageFormat::YUV420,
                                           ImageFormat::YUV444, ImageFormat::NV12),
                         layoutName);

// One detector serves every case, so this also checks that earlier frames do not affect later
// ones.
TEST(Detector, TheClassFollowsTheColour) {
    TestableDetector detector;
    const struct {
        const char* name;
        cv::Scalar colour;
        int expected;  // -1: nothing found
    } cases[] = {
        {"red", kRed, toInt(ObjectClass::Car)},
        {"green", kGreen, toInt(ObjectClass::Person)},
        {"blue", kBlue, toInt(ObjectClass::Motorcycle)},
        {"yellow", kYellow, toInt(ObjectClass::Bicycle)},
        {"magenta", kMagenta, toInt(ObjectClass::Animal)},  // 0.898 passes the Animal threshold 0.7
        {"white", kWhite, -1},
    };
    // SCOPED_TRACE tags any failure with the colour name, because all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = makeSceneCore(ImageFormat::BGR, kCols, kRows, kRect, c.colour);
        frame->labeled_ = true;
        detector.detect(frame);
        EXPECT_TRUE(frame->metainfo_.detected_);
        const auto& found = frame->metainfo_.detections_;
        // White is the one case where the frame is still marked detected but nothing is appended.
        if (c.expected < 0) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found.front().classId, c.expected);
        }
    }
}

// The earlier record stands for detections already on the frame; the cases below check that detect
// keeps or appends to them and never replaces them.
TEST(Detector, OnlyLabelledFramesWithAnImageAreInferredAndRecordsAreAppended) {
    TestableDetector detector;
    const Detection earlier(cv::Rect2f(1, 2, 30, 40), toInt(ObjectClass::Person), 0.5f, 3, 120);

    // Not labelled: not inferred, the frame's records stay as they were.
    auto unlabelled = makeSceneCore(ImageFormat::BGR, kCols, kRows, kRect, kRed);
    // The earlier record and detected_ = true are set before the call so the test can see that
    // detect clears the flag but leaves the list alone.
    unlabelled->metainfo_.detections_.push_back(earlier);
    unlabelled->metainfo_.detected_ = true;
    detector.detect(unlabelled);
    EXPECT_FALSE(unlabelled->metainfo_.detected_);
    EXPECT_EQ(unlabelled->metainfo_.detections_.size(), 1u);
    EXPECT_EQ(detector.inferredFrames(), 0u);

    // Labelled but without an image.
    auto empty = an::test::FrameBuilder::fromHost(FrameApi()).build();
    empty->labeled_ = true;
    detector.detect(empty);
    EXPECT_FALSE(empty->metainfo_.detected_);
    EXPECT_EQ(detector.inferredFrames(), 0u);

    // Labelled, nothing to find: detected, nothing appended.
    auto black = makeSceneCore(ImageFormat::NV12, kCols, kRows, cv::Rect(), kRed);
    black->labeled_ = true;
    black->metainfo_.detections_.push_back(earlier);
    detector.detect(black);
    EXPECT_TRUE(black->metainfo_.detected_);
    EXPECT_EQ(black->metainfo_.detections_.size(), 1u);

    // Labelled with a rectangle: appended after the records already there.
    auto red = makeSceneCore(ImageFormat::NV12, kCols, kRows, kRect, kRed);
    red->labeled_ = true;
    red->metainfo_.detections_.push_back(earlier);
    detector.detect(red);
    ASSERT_EQ(red->metainfo_.detections_.size(), 2u);
    EXPECT_EQ(red->metainfo_.detections_[0].box, earlier.box);
    EXPECT_EQ(red->metainfo_.detections_[1].classId, toInt(ObjectClass::Car));
    // Only the black and the red frame ran the network; the unlabelled and the empty one are not
    // counted.
    EXPECT_EQ(detector.inferredFrames(), 2u);

    // A null frame must return quietly; any crash or exception fails the test.
    detector.detect(nullptr);  // nothing to do
}

// Every network type runs the network on the frame's own input; the type
// decides the decoding: YOLO for 1 and 2, none defined for 3 (an error after
// inference), nothing found for the others.
TEST(Detector, TheNetworkTypeDecidesTheDecoding) {
    const Detection earlier(cv::Rect2f(1, 2, 30, 40), toInt(ObjectClass::Person), 0.5f, 3, 120);
    enum class Outcome { Car, Nothing, NoPostproc };
    const struct {
        int type;
        Outcome outcome;
    } cases[] = {
        {2, Outcome::Car},     {1, Outcome::Car},     {3, Outcome::NoPostproc},
        {0, Outcome::Nothing}, {4, Outcome::Nothing}, {-1, Outcome::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case builds a fresh detector of the given type with confidence threshold 0.36 and
        // per-class thresholds for classes 0 and 2.
        Detector detector(TestModels::get().networksFolder(), TestModels::kDetector, c.type, 0, 0.36f,
                          "VinoDetectorKT", {{0, 0.75f}, {2, 0.8f}});
        EXPECT_EQ(detector.networkType(), c.type);
        // The first frame of the detector: no earlier input to fall back on.
        auto frame = makeSceneCore(ImageFormat::NV12, kCols, kRows, kRect, kRed);
        frame->labeled_ = true;
        frame->metainfo_.detections_.push_back(earlier);

        // For type 3 the network runs first and decoding then throws, so the frame keeps its one
        // earlier record and stays not detected.
        if (c.outcome == Outcome::NoPostproc) {
            try {
                detector.detect(frame);
                ADD_FAILURE() << "no exception";
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "No postproc defined for this network type");
            }
            EXPECT_FALSE(frame->metainfo_.detected_);
            ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
        } else {
            ASSERT_NO_THROW(detector.detect(frame));
            EXPECT_TRUE(frame->metainfo_.detected_);
            const auto& found = frame->metainfo_.detections_;
            // With the earlier record in place, a car makes 2 entries and nothing leaves 1.
            ASSERT_EQ(found.size(), c.outcome == Outcome::Car ? 2u : 1u);
            if (c.outcome == Outcome::Car) {
                EXPECT_EQ(found[1].classId, toInt(ObjectClass::Car));
                expectNear(found[1].box, kRect, 2.f);
            }
        }
        EXPECT_EQ(frame->metainfo_.detections_[0].box, earlier.box);
        // The network ran on this frame's input.
        EXPECT_EQ(detector.inferredFrames(), 1u);
        // The input still matches network size even when nothing is decoded, since inference
        // happened for every type.
        EXPECT_EQ(detector.input().size(), cv::Size(Detector::kInputWidth, Detector::kInputHeight));
    }
}

// Networks whose class scores are no probabilities run in both builds: the
// detections are decoded from their scores as they are, and one warning,
// the first time, names the network and its files and says what the library
// reads.
TEST(Detector, ClassScoresThatAreNoProbabilitiesAreUsedAsTheyAreWithOneWarning) {
    const struct {
        const char* model;
        float score;  // of the car found on each frame; 0: nothing found
        bool warns;
    } cases[] = {
        {TestModels::kDetector, 0.898f, false},
        {"detector_logits", 5.39f, true},
        {"detector_scaled", 89.8f, true},
        {"detector_negative", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Each case writes its model variant under the standard detector name into its own
        // temporary folder.
        TempDir dir;
        TestModels::get().writeModel(dir.path(), TestModels::kDetector, c.model);
        // Logs are captured before the detector is built, so anything it logs while loading or
        // detecting is caught.
        LogCapture log;
        Detector detector(dir.path(), TestModels::kDetector, an::core::kYoloNetworkType, 0, 0.36f, "VinoDetectorKT",
                          {});
        // Two frames are run so the test can check the warning appears once, for frame 1, and not
        // again for frame 2.
        for (uint64_t number = 1; number <= 2; ++number) {
            auto frame = makeSceneCore(ImageFormat::BGR, kCols, kRows, kRect, kRed, number);
            frame->labeled_ = true;
            detector.detect(frame);
            EXPECT_TRUE(frame->metainfo_.detected_);
            const auto& found = frame->metainfo_.detections_;
            if (c.score == 0) {
                EXPECT_TRUE(found.empty());
                continue;
            }
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found.front().classId, toInt(ObjectClass::Car));
            // The tolerance is 1% of the expected score, e.g. plus or minus 0.898 for a score of
            // 89.8.
            EXPECT_NEAR(found.front().score, c.score, 0.01f * c.score);
            expectNear(found.front().box, kRect, 2.f);
        }
        const auto warnings = linesWith(*log.sink(), spdlog::level::warn, "outside 0 to 1");
        if (!c.warns) {
            EXPECT_TRUE(warnings.empty()) << log.text();
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << log.text();
        EXPECT_THAT(warnings.front(), ::testing::StartsWith("Network yolov8n_2025_05_26 (" +
                                                            TestModels::modelFilesOf(dir.path(), TestModels::kDetector) +
                                                            ") gives class scores from "));
        EXPECT_THAT(warnings.front(), ::testing::HasSubstr(" on frame 1, outside 0 to 1: the library reads class "
                                                           "probabilities (0 to 1)"));
        EXPECT_THAT(warnings.front(), ::testing::HasSubstr("A model that gives logits needs its last sigmoid"));
    }
}

TEST(Detector, ModelErrorsPassThrough) {
    // The test models are prepared outside the try, so a failure there is not mistaken for the
    // expected missing-model error.
    TestModels::get();
    try {
        Detector detector(TestModels::get().networksFolder(), "no_such_model", 2, 0, 0.36f, "VinoDetectorKT", {});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Fail to find files for"), std::string::npos) << e.what();
    }
}

// ---------------------------------------------------------------------------
// Other backends, through stand-ins

TEST(DetectorBackends, OpenVinoTakesTheRgbImageAndItsOutputIsDecoded) {
    TestableDetector detector;
    auto backend = std::make_shared<FakeBackend>(an::core::OPENVINO, true);
    // One candidate in network coordinates: centre (384, 224), size 100x50, score 0.9 in the
    // second class slot.
    backend->outputsToGive = {makeOutput({{384, 224, 100, 50, 0, 0.9f, 0, 0, 0}})};
    detector.useBackend(backend);

    auto frame = makeSceneCore(ImageFormat::NV12, 384, 224, kRect, kRed, 5, 200);
    frame->labeled_ = true;
    detector.detect(frame);

    EXPECT_EQ(backend->lastInput.type(), CV_8UC3);
    EXPECT_EQ(backend->lastInput.size(), cv::Size(768, 448));
    EXPECT_TRUE(frame->metainfo_.detected_);
    ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
    // Network to frame halves every value: centre (192, 112), size 50x25, so x = 192 - 25 = 167
    // and y = 112 - 12.5, kept as 99.
    EXPECT_EQ(frame->metainfo_.detections_[0].box, cv::Rect2f(167, 99, 50, 25));
}

TEST(DetectorBackends, OneStepDetectionsAreScaledToTheFrameAndClipped) {
    TestableDetector detector;
    auto backend = std::make_shared<FakeBackend>(an::core::RKNN, true);
    backend->detectionsToGive = {
        Detection(cv::Rect2f(100, 50, 20, 20), 0, 0.9f, 0),
        Detection(cv::Rect2f(100, 50, 20, 8), 0, 0.9f, 0),      // 4 rows high in the frame: dropped
        Detection(cv::Rect2f(700, 400, 100, 100), 2, 0.8f, 0),  // past the right and bottom edges
    };
    detector.useBackend(backend);

    auto frame = makeSceneCore(ImageFormat::BGR, 384, 224, kRect, kRed, 9, 360);
    frame->labeled_ = true;
    detector.detect(frame);

    EXPECT_EQ(backend->lastInput.size(), cv::Size(768, 448));
    const auto& found = frame->metainfo_.detections_;
    ASSERT_EQ(found.size(), 2u);
    // With a 768x448 input on a 384x224 frame, everything halves: (100, 50, 20, 20) becomes (50,
    // 25, 10, 10).
    EXPECT_EQ(found[0].box, cv::Rect2f(50, 25, 10, 10));
    // (700, 400, 100, 100) halves to (350, 200, 50, 50), then is clipped to the last column 383
    // and row 223, giving 33 by 23.
    EXPECT_EQ(found[1].box, cv::Rect2f(350, 200, 33, 23));
    EXPECT_EQ(found[1].classId, 2);
    for (const auto& d : found) {
        EXPECT_EQ(d.frameNum, 9u);
        EXPECT_EQ(d.timestampMs, 360u);
    }
    EXPECT_TRUE(frame->metainfo_.detected_);
}

TEST(DetectorBackends, AFailedInferenceLeavesTheFrameNotDetectedAndUnchanged) {
    const Detection earlier(cv::Rect2f(1, 2, 30, 40), toInt(ObjectClass::Person), 0.5f, 3, 120);
    const struct {
        const char* name;
        std::shared_ptr<FakeBackend> backend;
        const char* message;
    } cases[] = {
        {"not loaded", std::make_shared<FakeBackend>(an::core::OPENCV, false), "Backend not loaded!"},
        {"forward fails", std::make_shared<FakeBackend>(an::core::OPENCV, true), "inference failed"},
        {"malformed output", std::make_shared<FakeBackend>(an::core::OPENCV, true), "unexpected network output"},
    };
    // Forward throws after recording the input, so inference itself fails.
    cases[1].backend->onForward = [] { throw std::runtime_error("inference failed"); };
    // A 2-D 9x16 matrix instead of the 3-D [1, 4 + nc, N] layout that makeOutput builds, so
    // decoding rejects it.
    cases[2].backend->outputsToGive = {cv::Mat(9, 16, CV_32F, cv::Scalar(0))};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh detector per case, so a failure in one case cannot leave state behind for the
        // next.
        TestableDetector detector;
        detector.useBackend(c.backend);
        auto frame = makeSceneCore(ImageFormat::BGR, kCols, kRows, kRect, kRed);
        frame->labeled_ = true;
        frame->metainfo_.detections_.push_back(earlier);
        try {
            detector.detect(frame);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(frame->metainfo_.detected_);
        ASSERT_EQ(frame->metainfo_.detections_.size(), 1u);
        EXPECT_EQ(frame->metainfo_.detections_[0].box, earlier.box);
    }
}

}  // namespace
