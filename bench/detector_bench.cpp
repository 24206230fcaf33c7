// One detection on a 1920 x 1080 frame (NV12 and BGR), whole and split into
// its steps (prepare: scaling, colour conversion and blob; infer; postprocess),
// against the same network run directly through cv::dnn::Net::forward on the
// same blob, in the same run. Prints which network was used and the library's
// overhead over the bare forward (the goal: below 10 % of the bare forward).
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "api/frame_api.h"
#include "src/core/frame/frame_core.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector.h"
#include "src/core/nn/model_file.h"

namespace {

namespace fs = std::filesystem;
using an::core::Detector;
using an::core::FrameCore;
using an::v1::FrameApi;
using an::v1::ImageFormat;

constexpr const char* kModelName = "yolov8n_2025_05_26";
constexpr int kFrameCols = 1920;
constexpr int kFrameRows = 1080;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The plain model to use and a description of it.
std::pair<std::string, std::string> chooseModel() {
    const char* env = std::getenv("AN_ASSETS");
    const std::string assets = (env && *env) ? env : AN_DEFAULT_ASSETS_DIR;
    const std::string real = assets + "/models/yolox_nano_768x448.onnx";
    std::error_code ec;
    if (fs::is_regular_file(real, ec)) {
        return {real, "real detector " + real};
    }
    const std::string tiny = std::string(AN_TEST_MODELS_DIR) + "/" + kModelName + ".onnx";
    if (fs::is_regular_file(tiny, ec)) {
        return {tiny, "tiny generated test detector " + tiny +
                          " (no assets found; its forward is too short for a meaningful ratio)"};
    }
    throw std::runtime_error("no detector found: neither " + real + " nor " + tiny);
}

// A temporary networks folder with the model encrypted under a random key,
// and AN_MODEL_KEY_FILE pointing at that key while it exists.
class EncryptedModel {
public:
    explicit EncryptedModel(const std::string& plainPath) {
        std::string pattern = (fs::temp_directory_path() / "an-detector-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;

        CryptoPP::SecByteBlock key(an::core::kModelKeySize);
        CryptoPP::AutoSeededRandomPool rng;
        rng.GenerateBlock(key, key.size());

        const std::string keyFile = (dir_ / "model.key").string();
        std::string hex;
        CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
        encoder.Put(key, key.size());
        encoder.MessageEnd();
        hex += "\n";
        const int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create the key file");
        const bool written = ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size());
        ::close(fd);
        std::fill(hex.begin(), hex.end(), '\0');
        if (!written) throw std::runtime_error("cannot write the key file");
        ::setenv(an::core::kModelKeyFileVariable, keyFile.c_str(), 1);

        fs::create_directories(dir_ / "networks" / "onnx");
        const std::string encrypted = an::core::encodeStr(readBytes(plainPath), key);
        std::ofstream out(dir_ / "networks" / "onnx" / (std::string(kModelName) + ".onnx.enc"), std::ios::binary);
        out.write(encrypted.data(), static_cast<std::streamsize>(encrypted.size()));
        if (!out) throw std::runtime_error("cannot write the encrypted model");
    }
    ~EncryptedModel() {
        ::unsetenv(an::core::kModelKeyFileVariable);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    EncryptedModel(const EncryptedModel&) = delete;
    EncryptedModel& operator=(const EncryptedModel&) = delete;

    std::string networksFolder() const { return (dir_ / "networks").string(); }

private:
    fs::path dir_;
};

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

FrameApi toNv12(const FrameApi& bgr) {
    const FrameApi yuv = an::core::colorConverted(bgr, ImageFormat::YUV420, true);
    FrameApi nv12(bgr.cols, bgr.rows, ImageFormat::NV12);
    for (int r = 0; r < bgr.rows; ++r) {
        std::memcpy(nv12.planes[0] + r * nv12.strides[0], yuv.planes[0] + r * yuv.strides[0],
                    static_cast<size_t>(bgr.cols));
    }
    for (int r = 0; r < bgr.rows / 2; ++r) {
        uint8_t* uv = nv12.planes[1] + r * nv12.strides[1];
        for (int c = 0; c < bgr.cols / 2; ++c) {
            uv[2 * c] = yuv.planes[1][r * yuv.strides[1] + c];
            uv[2 * c + 1] = yuv.planes[2][r * yuv.strides[2] + c];
        }
    }
    return nv12;
}

struct Setup {
    std::string description;
    std::unique_ptr<EncryptedModel> encrypted;
    std::unique_ptr<Detector> detector;
    cv::dnn::Net bare;
    std::shared_ptr<FrameCore> frames[2];  // 0 NV12, 1 BGR
    cv::Mat blob;                          // the network input of the BGR frame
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
        cv::Mat blob = makeBlob(setup->detector->input());
        benchmark::DoNotOptimize(blob.data);
    }
}

void BM_Infer(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<cv::Mat> outputs;
        setup->detector->forward(setup->blob, outputs);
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
        setup->bare.setInput(setup->blob);
        cv::Mat out = setup->bare.forward();
        benchmark::DoNotOptimize(out.data);
    }
}

// Console output, and every repetition's CPU time per iteration by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) times[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double fastest(const std::string& name) const {
        const auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0.0;
        return *std::min_element(it->second.begin(), it->second.end());
    }

    std::map<std::string, std::vector<double>> times;
};

void printOverhead(const RatioReporter& reporter, const char* what, const std::string& library) {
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
    // Defaults first: flags given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string minTime = "--benchmark_min_time=0.3";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions.data());
    args.push_back(minTime.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    Setup state;
    try {
        const auto [plainPath, description] = chooseModel();
        state.description = description;
        state.encrypted = std::make_unique<EncryptedModel>(plainPath);
        state.detector = std::make_unique<Detector>(state.encrypted->networksFolder(), kModelName,
                                                    an::core::kYoloNetworkType, 0, 0.36f, "VinoDetectorKT",
                                                    std::map<int, float>{{0, 0.75f}, {2, 0.8f}});
        state.bare = cv::dnn::readNetFromONNX(plainPath);
        state.bare.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        state.bare.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

        FrameApi bgr = an::core::frameFromMat(makeScene());
        FrameApi nv12 = toNv12(bgr);
        bgr.setMetadata("bench", 1, 0, 1000, "");
        nv12.setMetadata("bench", 1, 0, 1000, "");
        state.frames[0] = std::make_shared<FrameCore>(std::move(nv12));
        state.frames[1] = std::make_shared<FrameCore>(std::move(bgr));
        for (auto& frame : state.frames) {
            frame->labeled_ = true;
            state.detector->detect(frame);  // warms both networks' buffers up
        }
        state.blob = makeBlob(state.detector->input()).clone();
        state.detector->forward(state.blob, state.outputs);
        state.bare.setInput(state.blob);
        state.bare.forward();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "detector_bench: %s\n", e.what());
        return 1;
    }
    setup = &state;
    std::printf("network: %s\n", state.description.c_str());
    std::fflush(stdout);

    benchmark::RegisterBenchmark("BM_Detect/NV12", BM_Detect)->Arg(0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Detect/BGR", BM_Detect)->Arg(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Prepare/NV12", BM_Prepare)->Arg(0)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Prepare/BGR", BM_Prepare)->Arg(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Infer", BM_Infer)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Postprocess", BM_Postprocess)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareForward", BM_BareForward)->Unit(benchmark::kMillisecond);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("network: %s\n", state.description.c_str());
    printOverhead(reporter, "detection on 1920x1080 NV12", "BM_Detect/NV12/0");
    printOverhead(reporter, "detection on 1920x1080 BGR", "BM_Detect/BGR/1");
    benchmark::Shutdown();
    setup = nullptr;
    return 0;
}
