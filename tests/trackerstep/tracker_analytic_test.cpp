// The tracker step on synthetic sequences at 25 frames per second: a red car
// on black driven through the two detector steps (the tiny test detector is
// made for such frames), and gray objects on a textured road with hand-made
// detections where the test needs several objects or classes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "optflowtracker/tracker/src/tracker.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/pipeline/pipeline_member.h"
#include "src/core/tracking/track_type_classification.h"
#include "src/core/tracking/tracker_analytic.h"
#include "trackerstep_test_util.h"

namespace {

using an::core::DetectorAnalytic;
using an::core::FrameQueue;
using an::core::ObjectClass;
using an::core::ProcessorPipelineMember;
using an::core::toInt;
using an::core::TrackerAnalytic;
using an::core::TrackMetainfo;
using an::test::CaptureSink;
using an::test::captureLogger;
using an::test::linesWith;
using an::test::TestModels;
using namespace trackerstep_test;

std::shared_ptr<DetectorAnalytic> makeDetectorStep(int32_t index) {
    const std::map<int32_t, float> classThresholds{{0, 0.75f}, {2, 0.8f}};
    return std::make_shared<DetectorAnalytic>(nullptr, TestModels::get().networksFolder(), TestModels::kDetector, 2,
                                              0, 0.36f, classThresholds, index, 2);
}

// The stream's steps called in order on the test's thread.
struct StepChain {
    std::shared_ptr<DetectorAnalytic> first = makeDetectorStep(0);
    std::shared_ptr<DetectorAnalytic> second = makeDetectorStep(1);
    std::shared_ptr<TrackerAnalytic> tracker;

    void run(FramePtr frame) {
        first->process(frame);
        second->process(frame);
        tracker->process(frame);
    }
};

// The car's vehicle class, as the tiny vehicle-type model reads its gray level.
constexpr int kCarType = 4;

// A road of 38.4 m x 21.6 m seen from above (roadCalibration) in a frame of
// the given size, with a red car of 3.2 m x 4.8 m driving down. At 1920 x 1080
// the car is 160 x 240 pixels and 10 px per frame are 0.2 m: 5 m/s, 18 km/h.
Scene carScene(cv::Size size, cv::Point2d origin, double pixelsPerFrame) {
    const double f = size.width / 1920.0;
    const cv::Size car(static_cast<int>(std::lround(160 * f)), static_cast<int>(std::lround(240 * f)));
    Scene scene(cv::Mat(size, CV_8UC3, cv::Scalar::all(0)));
    scene.add(makeRedCar(car, kCarType, 7), origin, {0, pixelsPerFrame}, toInt(ObjectClass::Car));
    return scene;
}

Scene fullHdCarScene() { return carScene({1920, 1080}, {880, 100}, 10); }

std::shared_ptr<an::core::GroundCalibration> roadCalibration() { return normalisedTopDownCalibration(38.4f, 21.6f); }

// A calm textured road for hand-made detections.
Scene grayRoadScene(cv::Size size) {
    cv::Mat road;
    an::test::makeTexture(size, 11, 1.2).convertTo(road, CV_8U, 0.4, 60);
    return Scene(road);
}

// What a frame carries while the car of the scene (its only object) is
// tracked: one vehicle record, following the car, with its vote one frame
// after the track started and its speed a few frames later.
void expectTrackedCar(const FrameCore& frame, const cv::Rect& truth, uint64_t id, uint64_t trackedSince,
                      double speed) {
    SCOPED_TRACE("frame " + std::to_string(frame.frameNum_));
    const auto& meta = frame.metainfo_;
    ASSERT_EQ(meta.vehicleTracks_.size(), 1u);
    ASSERT_EQ(meta.allTracks_.size(), 1u);
    EXPECT_TRUE(meta.otherTracks_.empty());

    const TrackMetainfo& car = meta.vehicleTracks_[0];
    EXPECT_EQ(car.id, id);
    EXPECT_EQ(car.classId, toInt(ObjectClass::Car));
    EXPECT_FALSE(car.lost);
    EXPECT_FALSE(car.finished);
    EXPECT_EQ(car.analyticFlags, 0);
    EXPECT_EQ(meta.allTracks_[0].id, id);
    EXPECT_EQ(meta.allTracks_[0].speed, car.speed);

    ASSERT_FALSE(car.historyEmpty());
    const auto last = car.getHistoryBack();
    EXPECT_EQ(last.frameNum, frame.frameNum_);
    EXPECT_EQ(last.timestampMs, frame.timestampMs_);
    EXPECT_EQ(car.getHistoryFront().frameNum, trackedSince);
    EXPECT_LT(cv::norm(centre(last.box) - centre(cv::Rect2f(truth))), 4.0);
    EXPECT_NEAR(last.box.width, truth.width, 4.0);
    EXPECT_NEAR(last.box.height, truth.height, 8.0);

    ASSERT_EQ(meta.filteredDetections_.size(), 1u);
    EXPECT_EQ(meta.filteredDetections_[0].classId, toInt(ObjectClass::Car));
    EXPECT_LT(cv::norm(centre(meta.filteredDetections_[0].box) - centre(last.box)), 0.01);

    if (frame.frameNum_ > trackedSince) {
        EXPECT_EQ(car.vehicleClass, kCarType);
        EXPECT_EQ(car.category, an::core::vehicleCategoryOfClass(kCarType));
        EXPECT_GT(car.typeConfidence, 0.9f);
        EXPECT_EQ(meta.allTracks_[0].vehicleClass, kCarType);
    }
    if (frame.frameNum_ >= trackedSince + 6) { EXPECT_NEAR(car.speed, speed, 0.05 * speed); }
}

void expectUntouched(const FrameCore& frame) {
    SCOPED_TRACE("frame " + std::to_string(frame.frameNum_));
    EXPECT_TRUE(frame.metainfo_.vehicleTracks_.empty());
    EXPECT_TRUE(frame.metainfo_.otherTracks_.empty());
    EXPECT_TRUE(frame.metainfo_.allTracks_.empty());
    EXPECT_TRUE(frame.metainfo_.filteredDetections_.empty());
    EXPECT_TRUE(frame.metainfo_.calibration_.isEmpty());
}

// ---------------------------------------------------------------------------
// The stream's chain on its own threads
// ---------------------------------------------------------------------------

TEST(TrackerStepPipeline, CarThroughTheDetectorStagesCarriesTrackSpeedAndType) {
    constexpr int kFrames = 16;
    const Scene scene = fullHdCarScene();
    auto input = std::make_shared<FrameQueue>(2, "Detector 0 queue [s1]");
    auto second = std::make_shared<FrameQueue>(2, "Detector 1 queue [s1]");
    auto tracking = std::make_shared<FrameQueue>(2, "Tracker queue [s1]");
    auto output = std::make_shared<FrameQueue>(kFrames, "Analytics queue [s1]");
    const std::vector<std::shared_ptr<ProcessorPipelineMember>> stages = {
        std::make_shared<ProcessorPipelineMember>(input, second, makeDetectorStep(0)),
        std::make_shared<ProcessorPipelineMember>(second, tracking, makeDetectorStep(1)),
        std::make_shared<ProcessorPipelineMember>(
            tracking, output, std::make_shared<TrackerAnalytic>(nullptr, makeCarClassifier(), roadCalibration())),
    };
    for (const auto& stage : stages) stage->start();

    for (int i = 0; i < kFrames; ++i) input->pushBlocking(makeFrame(scene.render(i), i, msOfFrame(i)));
    std::vector<FramePtr> frames;
    for (int i = 0; i < kFrames; ++i) {
        std::optional<FramePtr> frame = output->popWithTimeout(120000);
        ASSERT_TRUE(frame.has_value()) << "frame " << i;
        frames.push_back(*frame);
    }
    for (const auto& stage : stages) stage->stop();

    // Frames 3, 6, 9, ... are the detected ones (more than 0.09 s apart); the
    // car's track starts on frame 3.
    for (int i = 0; i < kFrames; ++i) {
        const FrameCore& frame = *frames[static_cast<std::size_t>(i)];
        ASSERT_EQ(frame.frameNum_, static_cast<uint64_t>(i));
        EXPECT_EQ(frame.metainfo_.detected_, i > 0 && i % 3 == 0) << i;
        if (i == 0) {
            expectUntouched(frame);
            continue;
        }
        EXPECT_NEAR(metresPerPixelX(frame.metainfo_.calibration_), 0.02, 1e-6) << i;
        EXPECT_EQ(frame.metainfo_.calibration_.frameSize(), cv::Size(1920, 1080)) << i;
        if (i < 3) {
            EXPECT_TRUE(frame.metainfo_.allTracks_.empty()) << i;
            continue;
        }
        expectTrackedCar(frame, scene.movers()[0].boxAt(i), 1, 3, 18.0);
    }
}

// ---------------------------------------------------------------------------
// Working scale and the first frame
// ---------------------------------------------------------------------------

TEST(TrackerStep, TheFirstFrameMakesTheTrackerForItsWidthAndIsOnlyRemembered) {
    const std::vector<std::pair<int, float>> cases = {{320, 1.0f},   {500, 1.0f},   {501, 1.0f},       {1000, 1.0f},
                                                      {1001, 0.5f},  {1280, 0.5f},  {1920, 1.0f / 3}, {2000, 1.0f / 3},
                                                      {2001, 0.25f}, {3840, 1.0f / 7}};
    for (const auto& [width, scale] : cases) {
        SCOPED_TRACE(width);
        EXPECT_FLOAT_EQ(TrackerAnalytic::workingScale(width), scale);

        TrackerAnalytic step(nullptr, nullptr, roadCalibration());
        EXPECT_EQ(step.tracker(), nullptr);
        FramePtr frame = makeFrame(cv::Mat(8, width, CV_8UC1, cv::Scalar(90)), 1, 40);
        setDetections(*frame, {Detection({2, 1, 4, 4}, toInt(ObjectClass::Car), 0.9f, 1, 40)});
        step.process(frame);

        ASSERT_NE(step.tracker(), nullptr);
        EXPECT_FLOAT_EQ(step.scale(), scale);
        EXPECT_FLOAT_EQ(step.tracker()->settings().scale, scale);
        EXPECT_EQ(step.trackedClasses(), (std::unordered_set<int32_t>{0, 1, 2, 4, 5}));
        EXPECT_EQ(step.previousFrame(), frame);
        // Not tracked: no records, no calibration copy; the stream's
        // calibration is adapted to the frame nevertheless.
        expectUntouched(*frame);
        EXPECT_EQ(step.ground()->frameSize(), cv::Size(width, 8));
    }
}

TEST(TrackerStep, GroundOfTheTrackerCanBeReplaced) {
    TrackerAnalytic step(nullptr, nullptr, roadCalibration());
    const cv::Mat image(360, 640, CV_8UC1, cv::Scalar(90));
    for (int i = 0; i < 2; ++i) {
        FramePtr frame = makeFrame(image, i, msOfFrame(i));
        step.process(frame);
    }
    ASSERT_TRUE(step.tracker()->has_ground());

    step.setGround(nullptr);
    EXPECT_FALSE(step.tracker()->has_ground());
    FramePtr without = makeFrame(image, 2, msOfFrame(2));
    step.process(without);
    EXPECT_TRUE(without->metainfo_.calibration_.isEmpty());

    // A normalised calibration is brought to the tracker's frame size first.
    step.setGround(normalisedTopDownCalibration(64.0f, 36.0f));
    EXPECT_TRUE(step.tracker()->has_ground());
    EXPECT_EQ(step.ground()->frameSize(), cv::Size(640, 360));
    FramePtr with = makeFrame(image, 3, msOfFrame(3));
    step.process(with);
    EXPECT_NEAR(metresPerPixelX(with->metainfo_.calibration_), 0.1, 1e-6);
}

// ---------------------------------------------------------------------------
// Frames that cannot be tracked and frame size changes
// ---------------------------------------------------------------------------

TEST(TrackerStep, FramesWithoutImageAreLoggedAndTrackingGoesOn) {
    const Scene scene = fullHdCarScene();
    auto sink = std::make_shared<CaptureSink>();
    StepChain chain;
    chain.tracker =
        std::make_shared<TrackerAnalytic>(captureLogger(sink, "Tracker"), makeCarClassifier(), roadCalibration());

    const std::set<int> device = {0, 8};
    const std::set<int> empty = {11};
    FramePtr lastGood;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        FramePtr frame = device.count(i) ? makeDeviceCore(1920, 1080, i, msOfFrame(i))
                         : empty.count(i) ? makeEmptyCore(i, msOfFrame(i))
                                          : makeFrame(scene.render(i), i, msOfFrame(i));
        ASSERT_NO_THROW(chain.run(frame));
        if (device.count(i) || empty.count(i)) {
            expectUntouched(*frame);
            // The frame before stays the one the next frame is tracked against.
            EXPECT_EQ(chain.tracker->previousFrame(), lastGood);
            const std::string text = "frame " + std::to_string(i) + " of stream \"s1\" is not tracked";
            EXPECT_EQ(linesWith(*sink, spdlog::level::warn, text).size(), 1u);
            continue;
        }
        EXPECT_EQ(chain.tracker->previousFrame(), frame);
        lastGood = frame;
        if (i == 1) {
            // The first frame with an image starts the stream.
            expectUntouched(*frame);
        } else if (i >= 3) {
            expectTrackedCar(*frame, scene.movers()[0].boxAt(i), 1, 3, 18.0);
        }
    }
    EXPECT_TRUE(linesWith(*sink, spdlog::level::err, "").empty());
}

TEST(TrackerStep, SizeChangeEndsTheTracksAndTrackingResumesOnTheNewSize) {
    // Frames 0 to 11 at 1920 x 1080, then the same road at 1280 x 720, where
    // the car moves 10 px (0.3 m) per frame: 27 km/h.
    const Scene large = fullHdCarScene();
    const Scene small = carScene({1280, 720}, {587, 60}, 10);
    constexpr int kChange = 12;
    StepChain chain;
    chain.tracker = std::make_shared<TrackerAnalytic>(nullptr, makeCarClassifier(), roadCalibration());

    std::vector<FramePtr> frames;
    for (int i = 0; i < 30; ++i) {
        FramePtr frame = i < kChange ? makeFrame(large.render(i), i, msOfFrame(i))
                                     : makeFrame(small.render(i - kChange), i, msOfFrame(i));
        ASSERT_NO_THROW(chain.run(frame));
        frames.push_back(frame);
    }

    // Before the change: the car at 0.02 m per pixel, 18 km/h.
    for (int i = 3; i < kChange; ++i) {
        expectTrackedCar(*frames[i], large.movers()[0].boxAt(i), 1, 3, 18.0);
        // The copies in the frames kept the matrices they were given.
        EXPECT_NEAR(metresPerPixelX(frames[i]->metainfo_.calibration_), 0.02, 1e-6);
    }

    // The first frame of the new size reports the car's track as ended.
    const auto& changed = frames[kChange]->metainfo_;
    EXPECT_TRUE(changed.vehicleTracks_.empty());
    EXPECT_TRUE(changed.filteredDetections_.empty());
    ASSERT_EQ(changed.allTracks_.size(), 1u);
    EXPECT_EQ(changed.allTracks_[0].id, 1u);
    EXPECT_TRUE(changed.allTracks_[0].finished);
    EXPECT_FALSE(changed.allTracks_[0].lost);
    EXPECT_EQ(changed.allTracks_[0].vehicleClass, kCarType);
    EXPECT_NEAR(changed.allTracks_[0].speed, 18.0, 0.9);
    EXPECT_NEAR(metresPerPixelX(changed.calibration_), 0.03, 1e-6);

    EXPECT_FLOAT_EQ(chain.tracker->scale(), 0.5f);
    EXPECT_FLOAT_EQ(chain.tracker->tracker()->settings().scale, 0.5f);

    // Tracking resumes from the next detected frame (15) under a new id.
    for (int i = kChange + 1; i < 30; ++i) {
        EXPECT_NEAR(metresPerPixelX(frames[i]->metainfo_.calibration_), 0.03, 1e-6) << i;
        if (i < 15) {
            EXPECT_TRUE(frames[i]->metainfo_.allTracks_.empty()) << i;
            continue;
        }
        expectTrackedCar(*frames[i], small.movers()[0].boxAt(i - kChange), 2, 15, 27.0);
    }
}

// ---------------------------------------------------------------------------
// Detections, lists and speeds
// ---------------------------------------------------------------------------

class UntrackedClasses : public ::testing::TestWithParam<bool> {};

// A detected frame whose detections are all of classes the tracker does not
// follow is still a detection round: tracks missing from it are lost after
// three such rounds. An undetected frame is no round at all.
TEST_P(UntrackedClasses, DetectedFrameCountsAsARoundEvenWithoutTrackedClasses) {
    const bool detected = GetParam();
    Scene scene = grayRoadScene({480, 320});
    scene.add(makeGrayObject({60, 90}, 9, 21), {200, 20}, {0, 6}, toInt(ObjectClass::Car));
    auto sink = std::make_shared<CaptureSink>();
    TrackerAnalytic step(captureLogger(sink, "Tracker"), nullptr, nullptr);
    EXPECT_EQ(linesWith(*sink, spdlog::level::info, "an::core::TrackerAnalytic::TrackerAnalytic: ground is not provided")
                  .size(),
              1u);

    const std::vector<Detection> others = {
        Detection({20, 200, 30, 30}, toInt(ObjectClass::Roadsign), 0.9f, 0),
        Detection({60, 200, 30, 30}, toInt(ObjectClass::Fire), 0.9f, 0),
        Detection({100, 200, 30, 30}, toInt(ObjectClass::Smoke), 0.9f, 0),
    };
    FramePtr frame;
    for (int i = 0; i < 15; ++i) {
        frame = makeFrame(scene.render(i), i, msOfFrame(i));
        if (i <= 6) {
            setDetections(*frame, scene.detections(i));
        } else if (detected) {
            setDetections(*frame, others);
        }
        ASSERT_NO_THROW(step.process(frame));
        for (const TrackMetainfo& t : frame->metainfo_.allTracks_) {
            EXPECT_EQ(t.classId, toInt(ObjectClass::Car)) << "frame " << i;
            EXPECT_EQ(t.speed, -1.0) << "no ground, no speed";
        }
        if (i > 0) { EXPECT_TRUE(frame->metainfo_.calibration_.isEmpty()); }
        if (i >= 1 && i <= 6) { ASSERT_EQ(frame->metainfo_.vehicleTracks_.size(), 1u) << "frame " << i; }
    }
    EXPECT_TRUE(step.tracker()->settings().ground.empty());

    const auto& meta = frame->metainfo_;
    if (detected) {
        EXPECT_TRUE(meta.vehicleTracks_.empty());
        ASSERT_EQ(meta.allTracks_.size(), 1u);
        EXPECT_TRUE(meta.allTracks_[0].lost);
        EXPECT_FALSE(meta.allTracks_[0].finished);
    } else {
        ASSERT_EQ(meta.vehicleTracks_.size(), 1u);
        EXPECT_EQ(meta.vehicleTracks_[0].id, 1u);
        EXPECT_EQ(meta.vehicleTracks_[0].historySize(), 14u);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, UntrackedClasses, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Detected" : "Undetected"; });

// A road of 0.05 m per pixel across and 1.5 m per pixel along: 8 px per frame
// down the image is 300 m/s, 1080 km/h.
TEST(TrackerStep, VehicleSpeedsAreLimitedAndOtherRoadUsersKeepTheirs) {
    Scene scene = grayRoadScene({480, 320});
    scene.add(makeGrayObject({60, 90}, 9, 21), {100, 10}, {0, 8}, toInt(ObjectClass::Car));
    scene.add(makeGrayObject({30, 60}, 15, 22), {300, 10}, {0, 8}, toInt(ObjectClass::Person));
    TrackerAnalytic step(nullptr, nullptr, topDownCalibration(0.05f, 1.5f));

    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        FramePtr frame = makeFrame(scene.render(i), i, msOfFrame(i));
        setDetections(*frame, scene.detections(i));
        step.process(frame);
        if (i < 4) continue;

        const auto& meta = frame->metainfo_;
        ASSERT_EQ(meta.vehicleTracks_.size(), 1u);
        ASSERT_EQ(meta.otherTracks_.size(), 1u);
        ASSERT_EQ(meta.allTracks_.size(), 2u);
        ASSERT_EQ(meta.filteredDetections_.size(), 2u);
        const TrackMetainfo& car = meta.vehicleTracks_[0];
        const TrackMetainfo& person = meta.otherTracks_[0];
        EXPECT_EQ(car.classId, toInt(ObjectClass::Car));
        EXPECT_EQ(person.classId, toInt(ObjectClass::Person));
        EXPECT_EQ(car.speed, 450.0);
        EXPECT_NEAR(person.speed, 1080.0, 54.0);
        for (const TrackMetainfo& t : meta.allTracks_) {
            EXPECT_EQ(t.speed, t.classId == toInt(ObjectClass::Car) ? car.speed : person.speed);
            EXPECT_EQ(t.analyticFlags, 0);
            EXPECT_GT(t.meanScore, 0.89f);
            EXPECT_FALSE(t.flowVectors.empty());
        }
        // Flow vectors stay in working-scale pixels (scale 1 here): the motion of the frame.
        for (const cv::Point2f& v : car.flowVectors) EXPECT_LT(cv::norm(v - cv::Point2f(0, 8)), 1.5);
    }
}

// A car that disappears is lost and, after 50 detection rounds, ends: the
// ended record is listed once, and its vote goes with it until then.
TEST(TrackerStep, EndedTrackIsListedOnceAndCarriesItsVoteUntilThen) {
    Scene scene = grayRoadScene({480, 320});
    scene.add(makeGrayObject({60, 90}, 9, 21), {200, 20}, {0, 4}, toInt(ObjectClass::Car)).visibleUntil = 10;
    TrackerAnalytic step(nullptr, makeCarClassifier(), nullptr);

    int lostFrames = 0;
    int finishedFrame = -1;
    for (int i = 0; i < 80; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        FramePtr frame = makeFrame(scene.render(i), i, msOfFrame(i));
        setDetections(*frame, scene.detections(i));
        step.process(frame);
        const auto& all = frame->metainfo_.allTracks_;
        if (i < 1) continue;
        if (finishedFrame >= 0) {
            EXPECT_TRUE(all.empty());
            continue;
        }
        ASSERT_EQ(all.size(), 1u);
        const TrackMetainfo& car = all[0];
        EXPECT_EQ(car.id, 1u);
        if (i >= 2) { EXPECT_EQ(car.vehicleClass, 9); }
        if (car.finished) {
            EXPECT_FALSE(car.lost);
            EXPECT_TRUE(frame->metainfo_.vehicleTracks_.empty());
            finishedFrame = i;
        } else if (car.lost) {
            EXPECT_TRUE(frame->metainfo_.vehicleTracks_.empty());
            ++lostFrames;
        } else {
            EXPECT_EQ(frame->metainfo_.vehicleTracks_.size(), 1u);
        }
    }
    EXPECT_GT(lostFrames, 0);
    ASSERT_GT(finishedFrame, 0);
    EXPECT_TRUE(step.typeClassification()->states().empty());
}

// ---------------------------------------------------------------------------
// Classifier errors
// ---------------------------------------------------------------------------

// The vehicle-type network whose backend went away: every classification
// throws "Backend not loaded!".
class UnloadedCarClassifier : public an::core::CarClassifier {
public:
    UnloadedCarClassifier()
        : CarClassifier(an::core::makeNetworkSettings(TestModels::get().networksFolder(), TestModels::kVehicleType,
                                                      128, 128)) {
        backend_.reset();
    }
};

// Each crop it fails on is a failed classification, counted in its frame's
// results: the track stays without a type, the frame is tracked as ever, and
// the error is said once, not on every frame.
TEST(TrackerStep, ClassifierErrorsAreCountedAndTheRecordsStay) {
    Scene scene = grayRoadScene({480, 320});
    scene.add(makeGrayObject({60, 90}, 9, 21), {200, 20}, {0, 4}, toInt(ObjectClass::Car));
    an::test::LogCapture log;
    auto sink = std::make_shared<CaptureSink>();
    TrackerAnalytic step(captureLogger(sink, "Tracker"), std::make_shared<UnloadedCarClassifier>(), nullptr);

    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        FramePtr frame = makeFrame(scene.render(i), i, msOfFrame(i));
        setDetections(*frame, scene.detections(i));
        ASSERT_NO_THROW(step.process(frame));
        EXPECT_EQ(step.previousFrame(), frame);
        if (i < 1) continue;
        ASSERT_EQ(frame->metainfo_.vehicleTracks_.size(), 1u);
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].id, 1u);
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].historySize(), static_cast<std::size_t>(i));
        EXPECT_EQ(frame->metainfo_.vehicleTracks_[0].vehicleClass, 100);
        // The first crop is tried once the track has two entries.
        const auto& counts = frame->metainfo_.classifications_;
        if (i < 2) {
            EXPECT_TRUE(counts.empty());
            continue;
        }
        ASSERT_EQ(counts.count(TestModels::kVehicleType), 1u);
        EXPECT_EQ(counts.at(TestModels::kVehicleType).crops, 1u);
        EXPECT_EQ(counts.at(TestModels::kVehicleType).failed, 1u);
    }
    EXPECT_TRUE(linesWith(*sink, spdlog::level::err, "").empty()) << "no error line of the step";
    const auto warnings = linesWith(*log.sink(), spdlog::level::warn, "failed to classify a crop");
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("Network vehicle_type_analytics_2025_04_11 (no model loaded) failed to classify a "
                               "crop: Backend not loaded!"),
              std::string::npos)
        << warnings[0];
}

}  // namespace
