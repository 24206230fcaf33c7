// How the demo's classifier networks judge the crops of the demo video, each
// asked through the library's Classifier or CarClassifier as the code that
// owns it asks:
// - the person check of the sterile-area analytic (64 x 64, BGR crop with
//   red and blue swapped, class 1 at 0.5 or more);
// - the vehicle check of the vehicle-stop analytic (128 x 128, the same,
//   class 1 at 0.6 or more);
// - the vehicle-type vote (128 x 128, the gray crop in three channels): the
//   vehicle class it gives;
// - the cargo stand-in (80 x 80, no swap) on three gray half-size crops of
//   one place at three moments, as the lost-cargo analytic merges them.
// The crops are the real detector's boxes (the library's Detector on every
// frame, or every --every-th) clipped to the frame and rounded, as the
// analytics cut them, and background crops of the same sizes at random places
// of the same frame that overlap no detection of that frame (--backgrounds
// per box). The cargo triples are background places at frames f - 60, f and
// f + 30 that overlap no detection of any of the three.
//
//   build/bench/classifier_quality_bench [--every=1] [--backgrounds=3] [--seed=1] [--video=PATH]
//
// The detector, its 80-class source and the video are read from the assets
// folder (AN_ASSETS, or the default next to the repository); the classifiers
// are made from the source with the project's model generator and, with the
// detector, encrypted for the run under a fresh random key.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "api/detail/core_aliases.h"
#include "bench/bench_classifiers.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/mat_core.h"
#include "src/core/modules/sterile_area/sterile_area_analytic.h"
#include "src/core/modules/vehicle_stop/vehicle_stop_analytic.h"
#include "src/core/nn/detector.h"
#include "src/core/pipeline/analytic_factory.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"
#include "support/test_models.h"

namespace {

using an::core::ObjectClass;
using an::core::SterileAreaAnalytic;
using an::core::toInt;
using an::core::VehicleStopAnalytic;

constexpr float kDetectorThreshold = 0.36f;
// The cargo triple: frames before and after the middle one.
constexpr int kCargoBefore = 60;
constexpr int kCargoAfter = 30;
// Random places tried per background crop before giving up.
constexpr int kPlaceTries = 200;

struct Options {
    int every = 1;
    int backgrounds = 3;
    unsigned seed = 1;
    std::string video;
};

bool parseInt(const std::string& arg, const char* name, int& value, int least) {
    const std::string prefix = std::string("--") + name + "=";
    if (arg.compare(0, prefix.size(), prefix) != 0) return false;
    char* end = nullptr;
    const long parsed = std::strtol(arg.c_str() + prefix.size(), &end, 10);
    if (end == arg.c_str() + prefix.size() || *end != '\0' || parsed < least || parsed > 1000000) {
        throw std::runtime_error("bad value in " + arg);
    }
    value = static_cast<int>(parsed);
    return true;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int seed = 0;
        if (parseInt(arg, "every", options.every, 1) || parseInt(arg, "backgrounds", options.backgrounds, 0)) continue;
        if (parseInt(arg, "seed", seed, 0)) {
            options.seed = static_cast<unsigned>(seed);
        } else if (arg.compare(0, 8, "--video=") == 0 && arg.size() > 8) {
            options.video = arg.substr(8);
        } else {
            throw std::runtime_error("unknown argument " + arg +
                                     " (--every=N, --backgrounds=N, --seed=N, --video=PATH)");
        }
    }
    return options;
}

struct Box {
    int classId;
    cv::Rect rect;  // clipped to the frame and rounded
};

// Accepted crops out of all, per row of the table, and the largest class-1
// probability among them.
struct Tally {
    std::size_t crops = 0;
    std::size_t accepted = 0;
    float largest = 0.0f;
    void add(bool yes, float probability) {
        ++crops;
        accepted += yes ? 1 : 0;
        largest = std::max(largest, probability);
    }
};

bool overlapsAny(const cv::Rect& rect, const std::vector<Box>& boxes) {
    for (const Box& box : boxes) {
        if ((rect & box.rect).area() > 0) return true;
    }
    return false;
}

const char* className(ObjectClass objectClass) {
    switch (objectClass) {
        case ObjectClass::Car: return "Car";
        case ObjectClass::Person: return "Person";
        case ObjectClass::Motorcycle: return "Motorcycle";
        case ObjectClass::Bicycle: return "Bicycle";
        default: return "other";
    }
}

// One row: crops, the share accepted and, for background rows, the share
// refused and the largest probability.
void printRow(const char* what, const Tally& tally, bool background = false) {
    if (tally.crops == 0) {
        std::printf("  %-44s %6zu\n", what, tally.crops);
        return;
    }
    const double share = 100.0 * static_cast<double>(tally.accepted) / static_cast<double>(tally.crops);
    std::printf("  %-44s %6zu  accepted %5.1f %%", what, tally.crops, share);
    if (background) {
        std::printf("  refused %5.1f %%  largest p1 %.4f", 100.0 - share, static_cast<double>(tally.largest));
    }
    std::printf("\n");
}

int run(const Options& options) {
    const std::string assets = an::bench::assetsDir();
    const std::string video = options.video.empty() ? assets + "/videos/person-bicycle-car-detection.mp4" : options.video;
    const std::string detectorPath = assets + "/models/yolox_nano_768x448.onnx";

    an::bench::EncryptedNetworks networks;
    networks.add(detectorPath, an::bench::kDetectorModelName);
    an::bench::addDemoClassifiers(networks);
    an::core::Detector detector(networks.networksFolder(), an::bench::kDetectorModelName,
                                an::core::kYoloNetworkType, 0, kDetectorThreshold, "Detector", {});
    an::test::AnalyticClassifiers classifiers(networks.networksFolder());

    cv::VideoCapture capture(video);
    if (!capture.isOpened()) throw std::runtime_error("cannot open the video " + video);
    std::mt19937 rng(options.seed);
    std::map<int, Tally> personByClass;
    std::map<int, Tally> vehicleByClass;
    std::map<int, std::map<int, std::size_t>> typesByClass;  // detector class -> vehicle class -> crops
    Tally personBackground;
    Tally vehicleBackground;
    std::vector<cv::Mat> halfGray;             // every frame, for the cargo triples
    std::map<int, std::vector<Box>> detected;  // frame -> boxes, on the frames the detector ran on
    std::vector<std::pair<int, cv::Rect>> places;  // background places (frame, rect in frame pixels)

    cv::Mat bgr;
    for (int frameNum = 0; capture.read(bgr); ++frameNum) {
        cv::Mat gray;
        cv::Mat half;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        cv::resize(gray, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        halfGray.push_back(half);
        if (frameNum % options.every != 0) continue;

        auto frame = std::make_shared<an::core::FrameCore>(an::core::frameFromMat(bgr.clone()));
        frame->labeled_ = true;
        detector.detect(frame);
        std::vector<Box>& boxes = detected[frameNum];
        for (const an::core::Detection& detection : frame->metainfo_.detections_) {
            const cv::Rect rect = SterileAreaAnalytic::personCrop(bgr.size(), detection.box);
            if (!rect.empty()) boxes.push_back({detection.classId, rect});
        }
        for (const Box& box : boxes) {
            float p = 0.0f;
            const bool isPerson = classifiers.person.classify(bgr(box.rect), &p, true);
            personByClass[box.classId].add(isPerson, p);
            const bool isVehicle = classifiers.vehicle.classify(bgr(box.rect), &p, true);
            vehicleByClass[box.classId].add(isVehicle, p);
            std::vector<float> probabilities;
            ++typesByClass[box.classId][classifiers.types.classify(gray(box.rect), probabilities, true).vehicleClass];

            for (int k = 0; k < options.backgrounds; ++k) {
                for (int attempt = 0; attempt < kPlaceTries; ++attempt) {
                    std::uniform_int_distribution<int> x(0, bgr.cols - box.rect.width);
                    std::uniform_int_distribution<int> y(0, bgr.rows - box.rect.height);
                    const cv::Rect place(x(rng), y(rng), box.rect.width, box.rect.height);
                    if (overlapsAny(place, boxes)) continue;
                    const bool personThere = classifiers.person.classify(bgr(place), &p, true);
                    personBackground.add(personThere, p);
                    const bool vehicleThere = classifiers.vehicle.classify(bgr(place), &p, true);
                    vehicleBackground.add(vehicleThere, p);
                    places.emplace_back(frameNum, place);
                    break;
                }
            }
        }
    }

    // The cargo stand-in on places where nothing changed that the detector saw.
    Tally cargoBackground;
    const int frames = static_cast<int>(halfGray.size());
    for (const auto& [frameNum, place] : places) {
        const int before = frameNum - kCargoBefore;
        const int after = frameNum + kCargoAfter;
        if (before < 0 || after >= frames || detected.count(before) == 0 || detected.count(after) == 0) continue;
        if (overlapsAny(place, detected[before]) || overlapsAny(place, detected[after])) continue;
        const cv::Rect half = cv::Rect(place.x / 2, place.y / 2, place.width / 2, place.height / 2) &
                              cv::Rect(cv::Point(), halfGray[0].size());
        if (half.width < 2 || half.height < 2) continue;
        cv::Mat merged;
        cv::merge(std::vector<cv::Mat>{halfGray[before](half), halfGray[frameNum](half), halfGray[after](half)},
                  merged);
        float p = 0.0f;
        const bool accepted = classifiers.cargo.classify(merged, &p, false);
        cargoBackground.add(accepted, p);
    }

    std::size_t detections = 0;
    for (const auto& entry : detected) detections += entry.second.size();
    std::printf("demo classifiers on %s: %d frames, the detector on %zu of them (every %d), %zu boxes\n",
                video.c_str(), frames, detected.size(), options.every, detections);
    const ObjectClass classes[] = {ObjectClass::Person, ObjectClass::Car, ObjectClass::Motorcycle, ObjectClass::Bicycle};
    std::printf("\n%s (sterile area: p1 >= %.1f)                 crops\n", an::core::kSterileAreaModelName,
                static_cast<double>(SterileAreaAnalytic::kPersonThreshold));
    for (ObjectClass c : classes) {
        printRow((std::string("detector's ") + className(c) + " boxes").c_str(), personByClass[toInt(c)]);
    }
    printRow("background crops of the same sizes", personBackground, true);
    std::printf("\n%s (vehicle stop: p1 >= %.1f)    crops\n", an::core::kVehicleStopModelName,
                static_cast<double>(VehicleStopAnalytic::kClassifierThreshold));
    for (ObjectClass c : classes) {
        printRow((std::string("detector's ") + className(c) + " boxes").c_str(), vehicleByClass[toInt(c)]);
    }
    printRow("background crops of the same sizes", vehicleBackground, true);
    std::printf("\n%s (type vote, gray crops): vehicle class given\n",
                an::core::AnalyticsPipelineController::kVehicleTypeModelName);
    for (ObjectClass c : classes) {
        std::size_t total = 0;
        for (const auto& entry : typesByClass[toInt(c)]) total += entry.second;
        std::printf("  detector's %-10s boxes %6zu ", className(c), total);
        for (const auto& [vehicleClass, count] : typesByClass[toInt(c)]) {
            std::printf(" %d: %.1f %%", vehicleClass, 100.0 * static_cast<double>(count) / static_cast<double>(total));
        }
        std::printf("\n");
    }
    std::printf("\n%s (stand-in: p1 >= 0.5)\n", an::core::kLostCargoModelName);
    printRow("background, frames f - 60, f, f + 30", cargoBackground, true);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "classifier_quality_bench: %s\n", e.what());
        return 1;
    }
}
