// Whole-pipeline benchmark: how many camera streams the library carries, and
// what it costs against the bare building blocks doing the same work.
//
// The real camera video is decoded once into memory (native 768x432, or
// upscaled to 1920x1080), as NV12, with the frames' own timestamps. Then, in
// one run of this program:
//
//   floor     for the frames the detector step's pick rule selects, the bare
//             calls a minimal hand-written loop would make on the runtime
//             the library's detector uses, one after the other on one
//             thread: libyuv::NV12Scale to the network size,
//             libyuv::NV12ToRAW to 8-bit RGB, then in a build with OpenVINO
//             an ov::InferRequest on the plain IR of the same detector,
//             compiled with the library's pre-processing and properties, in
//             a build without cv::dnn::blobFromImage and
//             cv::dnn::Net::forward;
//   pipeline  the same frames pushed through AnalyticApi into 1, then 2 and
//             4 streams (one feeding thread per stream, as fast as
//             back-pressure allows), until every frame has reached the
//             stream's callback.
//
// Printed: real-time factor (video seconds per wall second) per stream count,
// the overhead ratio (pipeline wall time / floor time for the same number of
// streams), CPU time per frame, memory, the frames the library held at once,
// the library's own frame rate, the machine's load, and the library's
// per-step timing report (QBenchmark) of each pipeline run. --report writes
// all of it as JSON.
//
// Absolute times depend on the machine and its other load; the ratios,
// measured in one run, are what to compare between changes.

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "bench/pipeline_bench/bench_options.h"
#include "bench/pipeline_bench/bench_report.h"
#include "bench/pipeline_bench/bench_rounds.h"
#include "bench/pipeline_bench/process_stats.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/pipeline/analytics_pipeline_controller.h"
#include "tools/an-host/host_config.h"

namespace {

using namespace an::pipeline_bench;
using Controller = an::core::AnalyticsPipelineController;

// The vehicle-type classifier generated for the tests; std::runtime_error
// when it was not built.
std::string vehicleTypeClassifier() {
    const std::string classifier = an::bench::generatedModelPath(Controller::kVehicleTypeModelName);
    if (classifier.empty()) {
        throw std::runtime_error(std::string("the generated vehicle-type classifier ") +
                                 Controller::kVehicleTypeModelName +
                                 ".onnx is missing in " AN_TEST_MODELS_DIR
                                 " (configure with AN_BUILD_TESTS=ON and build the target an_test_models)");
    }
    return classifier;
}

// The networks the pipeline runs open: the real detector, the vehicle-type
// classifier, and the classifiers some analytics load: the tests' generated
// stand-ins, which cost next to nothing (the demo's own classifiers are
// measured by classifier_bench).
void addNetworks(an::bench::EncryptedNetworks& networks, const std::string& detector, const std::string& classifier) {
    networks.add(detector, Controller::kDetectorModelName);
    networks.add(classifier, Controller::kVehicleTypeModelName);
    for (const char* name : {an::core::kSterileAreaModelName, an::core::kLostCargoModelName,
                             an::core::kVehicleStopModelName}) {
        const std::string path = an::bench::generatedModelPath(name);
        if (!path.empty()) networks.add(path, name);
    }
}

// The configuration's analytics, with its zones and calibration moved from
// the video's own size onto the frames run.
an::host::HostConfig loadAnalytics(const std::string& configPath, const an::bench::Video& video) {
    an::host::HostConfig analytics = an::host::loadConfigFile(configPath);
    an::host::rescaleFrameSize(analytics, video.sourceCols, video.sourceRows, video.cols, video.rows);
    if (analytics.analytics.empty()) throw std::runtime_error("the configuration lists no analytic");
    return analytics;
}

// The whole benchmark: the networks, the video, the rounds, the report. The
// exit code: 0, or 1 when a counted run was incomplete.
int runBench(const Options& options) {
    const StartFigures start = startFigures();

    const an::bench::ModelChoice detector = an::bench::chooseDetectorModel(true);
    const std::string classifier = vehicleTypeClassifier();
    an::bench::EncryptedNetworks networks;
    addNetworks(networks, detector.path, classifier);

    const std::string videoPath =
        options.video.empty() ? an::bench::assetsDir() + "/videos/person-bicycle-car-detection.mp4" : options.video;
    const an::bench::Video video = an::bench::decodeVideo(videoPath, options.fullHd, options.frameLimit);

    const std::string configPath = options.config.empty() ? std::string(AN_DEMO_CONFIG) : options.config;
    std::optional<an::host::HostConfig> analytics;
    if (options.analytics) analytics = loadAnalytics(configPath, video);

    const BenchSetting setting{options,
                               start,
                               detector.description,
                               videoPath,
                               video,
                               an::bench::pickedFrames(video.timestampsMs),
                               static_cast<double>(video.frames.front().buffers[0].size()) / (1024.0 * 1024.0),
                               analytics ? &*analytics : nullptr,
                               configPath};
    printSetting(setting);

#ifdef AN_WITH_OPENVINO
    const std::string floorModel = networks.irPath(Controller::kDetectorModelName);
#else
    const std::string& floorModel = detector.path;
#endif
    const Rounds rounds =
        runRounds(options, video, setting.picked, floorModel, networks.networksFolder(), setting.analytics);

    const BenchReport report(setting, rounds);
    report.print();
    if (!options.report.empty()) report.writeJson(options.report);
    return report.complete() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
        return 2;
    }
    if (!options) return 0;
    try {
        return runBench(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pipeline_bench: %s\n", e.what());
        return 1;
    }
}
