// an-host on the real camera video with the real detector, as the demo runs
// it (the shared run of demo_run.h): the run finishes cleanly, every decoded
// frame comes back once, speeds stay in their range, cars are followed under
// one id for seconds, and the vehicle types that the demo's vehicle-type
// network votes for are those of the car and the bicycles.
//
// The detector and the video live outside the repository (AN_ASSETS, by
// default ../shared/assets beside the project); without them the test is
// skipped.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "demo_run.h"
#include "src/core/frame/frame_core.h"
#include "src/core/modules/common/geometry.h"
#include "src/core/nn/classifier.h"
#include "src/core/nn/detector.h"
#include "support/core_frames.h"
#include "support/test_models.h"
#include "support/test_support.h"

namespace {

using an::test::TestModels;
using nlohmann::json;

// Tracks followed at least this many frames (1 s at 12 fps) are looked at.
constexpr std::size_t kCandidateFrames = 12;
// Frames of such a track on which the test asks the detector itself.
constexpr std::size_t kSamples = 5;
// A car must keep its id at least this long (the video's cars cross the
// picture in about 2 s).
constexpr std::size_t kCarTrackFrames = 16;

struct TrackSighting {
    uint64_t frameNum;
    cv::Rect box;
};

TEST(RealVideo, HostFollowsCarsOverTheWholeVideo) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    const uint64_t decodedFrames = run.decodedFrames;

    // Finished without errors.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const std::string* text : {&run.out, &run.err}) {
        EXPECT_THAT(*text, testing::Not(testing::HasSubstr("[error]")));
        EXPECT_THAT(*text, testing::Not(testing::HasSubstr("[critical]")));
    }

    // Every decoded frame once, in order.
    std::vector<uint64_t> frameNums;
    std::map<uint64_t, std::vector<TrackSighting>> tracks;
    std::size_t measured = 0;
    for (const json& frame : run.frames) {
        const uint64_t frameNum = frame.at("frameNum");
        frameNums.push_back(frameNum);
        for (const auto& track : frame.at("tracks")) {
            const double speed = track.at("speedKmh");
            EXPECT_TRUE(speed == -1.0 || (speed >= 0.0 && speed <= 450.0)) << "frame " << frameNum << ": " << speed;
            if (speed > 0.0) ++measured;
            const auto& b = track.at("box");
            tracks[track.at("trackId")].push_back({frameNum, cv::Rect(b[0], b[1], b[2], b[3])});
        }
    }
    ASSERT_EQ(frameNums.size(), decodedFrames);
    for (std::size_t i = 0; i < frameNums.size(); ++i) ASSERT_EQ(frameNums[i], i);
    const json& summary = run.summary;
    EXPECT_EQ(summary.at("frames"), decodedFrames);
    EXPECT_EQ(summary.at("streams").at(0).at("totalFrames"), decodedFrames);
    EXPECT_GT(measured, 0u) << "the calibration gives ground speeds";

    // Cars followed under one id: the tracks carry no object class, so the
    // detector itself is asked on a few frames spread over each track that
    // lasted a while; a track is a car when it sees a car there on most of them.
    std::vector<uint64_t> candidates;
    std::set<uint64_t> sampleFrames;
    std::map<uint64_t, std::vector<TrackSighting>> samples;
    for (const auto& [id, sightings] : tracks) {
        if (sightings.size() < kCandidateFrames) continue;
        candidates.push_back(id);
        for (std::size_t k = 0; k < kSamples; ++k) {
            const TrackSighting& s = sightings[k * (sightings.size() - 1) / (kSamples - 1)];
            samples[id].push_back(s);
            sampleFrames.insert(s.frameNum);
        }
    }
    ASSERT_FALSE(candidates.empty()) << tracks.size() << " tracks, none followed for " << kCandidateFrames
                                     << " frames";

    // The detector is the real one, in a networks folder of this test.
    an::test::TempDir dir;
    const std::string networks = dir.file("networks");
    an::test::writeDemoNetworks(an::test::demoClassifiers(), networks);
    an::core::Detector detector(networks, TestModels::kDetector, an::core::kYoloNetworkType, 0, 0.36f, "Detector",
                                {});
    std::map<uint64_t, std::vector<cv::Rect2f>> cars;  // frame number -> car boxes the detector finds
    cv::Rect2f frameRect;
    for (const auto& [frameNum, bgr] : an::test::decodeFrames(run.videoPath, sampleFrames)) {
        frameRect = cv::Rect2f(0, 0, static_cast<float>(bgr.cols), static_cast<float>(bgr.rows));
        auto core = an::test::FrameBuilder(bgr).number(frameNum).picked().build();
        detector.detect(core);
        for (const auto& detection : core->metainfo_.detections_) {
            if (detection.classId == an::core::ObjectClass::Car) cars[frameNum].push_back(detection.box & frameRect);
        }
    }
    std::size_t longestCar = 0;
    for (uint64_t id : candidates) {
        std::size_t seen = 0;
        for (const TrackSighting& s : samples[id]) {
            // Boxes of a vehicle leaving the picture reach past its edge.
            const cv::Rect2f box = cv::Rect2f(s.box) & frameRect;
            double best = 0.0;
            for (const auto& car : cars[s.frameNum]) {
                best = std::max(best, static_cast<double>(an::core::rectIoU(box, car)));
            }
            if (best >= 0.3) ++seen;
        }
        if (seen > kSamples / 2) longestCar = std::max(longestCar, tracks[id].size());
    }
    EXPECT_GE(longestCar, kCarTrackFrames) << "no car followed under one id for " << kCarTrackFrames << " frames";
}

// The types in tracks.jsonl: the car that leaves through the aisle on the
// left (frames 382-405) is a "Car" (vehicle class 0, category 0 "Light") on
// every frame once it has a vote; the cyclists on the right (frames 130-170
// and 370-410), whose type the vote takes anew from one crop on every frame,
// are a "Bicycle" (class 16, category 5) on most frames.
TEST(RealVideo, TracksCarryTheTypesOfTheCarAndTheBicycles) {
    const an::test::DemoRun& run = an::test::demoRun();
    if (!run.available) GTEST_SKIP() << run.skipReason;
    ASSERT_EQ(run.exitCode, 0) << run.err;

    constexpr int kCar = 0;
    constexpr int kBicycle = 16;
    constexpr double kAisleRightEdge = 320.0;
    struct Typed {
        std::size_t frames = 0;
        double centreX = 0.0;                // summed over the frames
        std::map<int, std::size_t> classes;  // voted vehicle class -> frames
        std::size_t voted = 0;
    };
    std::map<uint64_t, Typed> tracks;
    for (const json& frame : run.frames) {
        for (const json& track : frame.at("tracks")) {
            const int vehicleClass = track.at("vehicleClass");
            const int category = track.at("vehicleCategory");
            const json& box = track.at("box");
            Typed& typed = tracks[track.at("trackId").get<uint64_t>()];
            ++typed.frames;
            typed.centreX += box.at(0).get<double>() + box.at(2).get<double>() / 2.0;
            EXPECT_EQ(category, an::core::vehicleCategoryOfClass(vehicleClass)) << track;
            if (vehicleClass == an::core::kNoVehicleClass) continue;
            ++typed.classes[vehicleClass];
            ++typed.voted;
        }
    }
    std::size_t cars = 0;
    std::size_t cyclists = 0;
    for (auto& [id, typed] : tracks) {
        SCOPED_TRACE("track " + std::to_string(id));
        EXPECT_GE(typed.voted + 1, typed.frames) << "typed from its second frame on";
        if (typed.centreX / static_cast<double>(typed.frames) < kAisleRightEdge) {
            ++cars;
            EXPECT_EQ(typed.classes[kCar], typed.voted) << "a car on every frame";
        } else {
            ++cyclists;
            EXPECT_GE(typed.classes[kBicycle] * 5, typed.voted * 4) << "a bicycle on at least 4 frames in 5";
        }
    }
    EXPECT_EQ(cars, 1u);
    EXPECT_GE(cyclists, 1u);
}

}  // namespace
