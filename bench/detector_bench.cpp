// One detection on a 1920 x 1080 frame (NV12 and BGR), whole and split into
// its steps (prepare: scaling, colour conversion and, on OpenCV DNN, the blob;
// infer; postprocess), against the same network run directly through the
// runtime the detector uses, on the same input, in the same run: in a build
// with OpenVINO an ov::InferRequest on the plain IR compiled as the library
// compiles it (bare_vino.h), given the 8-bit RGB image; in a build without,
// cv::dnn::Net::forward on the blob. Prints which network and runtime were
// used and the library's overhead over the bare forward (the goal: below 10 %
// of the bare forward).
//
// The network is the real detector when the assets folder holds it
// (AN_ASSETS, or the default assets folder: models/yolox_nano_768x448.onnx),
// otherwise the tiny generated test detector of the build tree, whose forward
// is so short that the ratio says little. The plain ONNX file is encrypted for
// the run, under a fresh random key, into a temporary networks folder under
// the detector's model name; the key file and the folder are removed at the
// end. OpenCV runs on the calling thread, as in the pipeline's stage threads.
// Every benchmark is repeated in random order and the ratios compare the
// fastest repetitions: on a shared machine other load only ever adds time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "api/frame_api.h"
#include "bench/bench_support.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector.h"
#ifdef AN_WITH_OPENVINO
#include "bench/bare_vino.h"
#endif

namespace {

using an::core::Detector;
using an::core::FrameCore;
using an::v1::FrameApi;
using an::v1::ImageFormat;

using an::bench::kDetectorModelName;
constexpr int kFrameCols = 1920;
constexpr int kFrameRows = 1080;

// A road-like scene: grey gradient with a few coloured boxes.
cv::Mat makeScene() {
    cv::Mat bgr(kFrameRows, kFrameCols, CV_8UC3);
    for (int r = 0; r < kFrameRows; ++r) {
        bgr.row(r).setTo(cv::Scalar::all(60 + 120 * r / kFrameRows));
    }
    cv::RNG rng(7);
    for (int i = 0; i < 12; ++i) {
        const cv::Rect box(rng.uniform(0, kFrameCols - 300), rng.uniform(300, kFrameRows - 200), rng.uniform(80, 300),
                           rng.uniform(60, 200));
        cv::rectangle(bgr, box, cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    }
    return bgr;
}

struct Setup {
    std::string description;
    std::string runtime;
    std::unique_ptr<an::bench::EncryptedNetworks> encrypted;
    std::unique_ptr<Detector> detector;
#ifdef AN_WITH_OPENVINO
    std::unique_ptr<an::bench::BareVinoDetector> bare;
#else
    cv::dnn::Net bare;
#endif
    bool takesBlob = true;                 // the detector's backend takes the blob, else the RGB image
    std::shared_ptr<FrameCore> frames[2];  // 0 NV12, 1 BGR
    cv::Mat input;                         // the network input of the BGR frame
    std::vector<cv::Mat> outputs;          // the network output for it
};

Setup* setup = nullptr;

cv::Mat makeBlob(const cv::Mat& rgb) {
    return cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(Detector::kInputWidth, Detector::kInputHeight),
                                  cv::Scalar(), false, false, CV_32F);
}

void BM_Detect(benchmark::State& state) {
    const auto& frame = setup->frames[state.range(0)];
    for (auto _ : state) {
        frame->metainfo_.detections_.clear();
        setup->detector->detect(frame);
        benchmark::DoNotOptimize(frame->metainfo_.detections_.data());
    }
    state.counters["detections"] = static_cast<double>(frame->metainfo_.detections_.size());
}

void BM_Prepare(benchmark::State& state) {
    FrameCore& frame = *setup->frames[state.range(0)];
    for (auto _ : state) {
        setup->detector->get_input_tensor(frame);
        if (setup->takesBlob) {
            cv::Mat blob = makeBlob(setup->detector->input());
            benchmark::DoNotOptimize(blob.data);
        }
        benchmark::DoNotOptimize(setup->detector->input().data);
    }
}

void BM_Infer(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<cv::Mat> outputs;
        setup->detector->forward(setup->input, outputs);
        benchmark::DoNotOptimize(outputs.data());
    }
}

void BM_Postprocess(benchmark::State& state) {
    const FrameCore& frame = *setup->frames[1];
    for (auto _ : state) {
        auto found = setup->detector->postproc(frame, setup->outputs);
        benchmark::DoNotOptimize(found.data());
    }
}

void BM_BareForward(benchmark::State& state) {
    for (auto _ : state) {
#ifdef AN_WITH_OPENVINO
        const ov::Tensor out = setup->bare->infer(setup->input);
        benchmark::DoNotOptimize(out.data());
#else
        setup->bare.setInput(setup->input);
        cv::Mat out = setup->bare.forward();
        benchmark::DoNotOptimize(out.data);
#endif
    }
}

void printOverhead(const an::bench::RatioReporter& reporter, const char* what, const std::string& library) {
    const double lib = reporter.fastest(library);
    const double bare = reporter.fastest("BM_BareForward");
    if (lib <= 0.0 || bare <= 0.0) return;
    const double overhead = (lib - bare) / bare;
    std::printf("%s: library %.2f ms, bare forward %.2f ms, overhead %.1f %% of the bare forward (goal < 10 %%) %s\n",
                what, lib, bare, 100.0 * overhead, overhead < 0.10 ? "OK" : "ABOVE GOAL");
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(0);
    if (!an::bench::initializeWithDefaults(argc, argv,
                                           {"--benchmark_repetitions=5", "--benchmark_min_time=0.3",
                                            "--benchmark_enable_random_interleaving=true"})) {
        return 1;
    }

    Setup state;
    try {
        const an::bench::ModelChoice model = an::bench::chooseDetectorModel();
        const std::string& plainPath = model.path;
        state.description = model.description;
        state.encrypted = std::make_unique<an::bench::EncryptedNetworks>();
        state.encrypted->add(plainPath, kDetectorModelName);
        state.detector = std::make_unique<Detector>(state.encrypted->networksFolder(), kDetectorModelName,
                                                    an::core::kYoloNetworkType, 0, 0.36f, "VinoDetectorKT",
                                                    std::map<int, float>{{0, 0.75f}, {2, 0.8f}});
        state.takesBlob = state.detector->backendType() != an::core::OPENVINO;
#ifdef AN_WITH_OPENVINO
        state.bare = std::make_unique<an::bench::BareVinoDetector>(state.encrypted->irPath(kDetectorModelName));
        state.runtime = "OpenVINO (bare: ov::InferRequest on the plain IR, given the 8-bit RGB image)";
#else
        state.bare = cv::dnn::readNetFromONNX(plainPath);
        state.bare.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        state.bare.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        state.runtime = "OpenCV DNN (bare: cv::dnn::Net::forward on the blob)";
#endif

        FrameApi bgr = an::core::frameFromMat(makeScene());
        FrameApi nv12 = an::bench::toNv12(bgr);
        bgr.setMetadata("bench", 1, 0, 1000, "");
        nv12.setMetadata("bench", 1, 0, 1000, "");
        state.frames[0] = std::make_shared<FrameCore>(std::move(nv12));
        state.frames[1] = std::make_shared<FrameCore>(std::move(bgr));
        for (auto& frame : state.frames) {
            frame->labeled_ = true;
            state.detector->detect(frame);  // warms both networks' buffers up
        }
        state.input = state.takesBlob ? makeBlob(state.detector->input()) : state.detector->input().clone();
        state.detector->forward(state.input, state.outputs);
#ifdef AN_WITH_OPENVINO
        state.bare->infer(state.input);
#else
        state.bare.setInput(state.input);
        state.bare.forward();
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "detector_bench: %s\n", e.what());
        return 1;
    }
    setup = &state;
    std::printf("network: %s\nruntime: %s\n", state.description.c_str(), state.runtime.c_str());
    std::fflush(stdout);

    benchmark::RegisterBenchmark("BM_Detect/NV12", BM_Detect)->Arg(0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Detect/BGR", BM_Detect)->Arg(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Prepare/NV12", BM_Prepare)->Arg(0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Prepare/BGR", BM_Prepare)->Arg(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Infer", BM_Infer)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Postprocess", BM_Postprocess)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareForward", BM_BareForward)->Unit(benchmark::kMillisecond);

    an::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("network: %s\nruntime: %s\n", state.description.c_str(), state.runtime.c_str());
    printOverhead(reporter, "detection on 1920x1080 NV12", "BM_Detect/NV12/0");
    printOverhead(reporter, "detection on 1920x1080 BGR", "BM_Detect/BGR/1");
    benchmark::Shutdown();
    setup = nullptr;
    return 0;
}
