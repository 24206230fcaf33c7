#pragma once

// Helpers shared by the benchmark programs: where the real assets are, which
// detector to run, a temporary networks folder with models encrypted under a
// random key made for the run, NV12 frames from BGR ones, the real video
// decoded into memory with the detector stage's pick rule, and a console
// reporter that keeps every repetition's time for ratios.
//
// Header-only; every program that includes it defines AN_DEFAULT_ASSETS_DIR
// and AN_TEST_MODELS_DIR, and in a build with OpenVINO also AN_DEBIAN_PYTHON,
// AN_CONVERT_MODELS and AN_OVC (bench/CMakeLists.txt).

#include <cstdio>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>

#include "api/frame_api.h"
#include "src/core/frame/imgproc/imgproc.h"
#include "src/core/frame/mat_core.h"
#include "src/core/nn/detector_analytic.h"
#include "src/core/nn/model_file.h"

namespace an::bench {

namespace fs = std::filesystem;

// Model name under which the pipeline opens its detector.
inline constexpr const char* kDetectorModelName = "yolov8n_2025_05_26";

// The real assets folder: AN_ASSETS when set, else the default next to the
// repository.
inline std::string assetsDir() {
    const char* env = std::getenv("AN_ASSETS");
    return (env && *env) ? std::string(env) : std::string(AN_DEFAULT_ASSETS_DIR);
}

// A plain model generated into the build tree for the tests (empty when it
// is not there).
inline std::string generatedModelPath(const std::string& name) {
    const std::string path = std::string(AN_TEST_MODELS_DIR) + "/" + name + ".onnx";
    std::error_code ec;
    return fs::is_regular_file(path, ec) ? path : std::string();
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct ModelChoice {
    std::string path;         // plain ONNX file
    std::string description;  // for the output
    bool real = false;        // the real detector of the assets
};

// The real detector when the assets hold it, otherwise (unless `realOnly`)
// the tiny generated test detector. std::runtime_error when none is found.
inline ModelChoice chooseDetectorModel(bool realOnly = false) {
    const std::string real = assetsDir() + "/models/yolox_nano_768x448.onnx";
    std::error_code ec;
    if (fs::is_regular_file(real, ec)) {
        return {real, "real detector " + real, true};
    }
    if (realOnly) {
        throw std::runtime_error("the real detector " + real + " is missing (set AN_ASSETS to the assets folder)");
    }
    const std::string tiny = generatedModelPath(kDetectorModelName);
    if (!tiny.empty()) {
        return {tiny,
                "tiny generated test detector " + tiny +
                    " (no assets found; its forward is too short for a meaningful ratio)",
                false};
    }
    throw std::runtime_error("no detector found: neither " + real + " nor the generated test detector");
}

// Runs a program (no shell) and waits for it; std::runtime_error naming
// `what` when it cannot be started or does not exit with 0. Its output goes
// where this program's goes.
inline void runProgram(const std::vector<std::string>& command, const std::string& what) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + command.front() + " (" + what + ")");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("lost " + command.front() + " (" + what + ")");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what + " failed");
}

// A temporary networks folder whose models are encrypted under a random key
// made for the run; AN_MODEL_KEY_FILE points at that key (a file of mode
// 0600 in the folder) while the object lives. The folder is removed with it.
//
// Every model is there as the DNN backend reads it (onnx/<name>.onnx.enc)
// and, in a build with OpenVINO, also as the OpenVINO backend reads it
// (openvino/<name>.xml.enc and .bin.enc): converted to IR by the runtime's
// converter (tests/support/convert_models.py), the plain IR kept in the
// folder for programs that read it with the runtime directly (irPath).
class EncryptedNetworks {
public:
    EncryptedNetworks() : key_(an::core::kModelKeySize) {
        std::string pattern = (fs::temp_directory_path() / "an-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;

        CryptoPP::AutoSeededRandomPool rng;
        rng.GenerateBlock(key_, key_.size());

        const std::string keyFile = (dir_ / "model.key").string();
        std::string hex;
        CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), false);
        encoder.Put(key_, key_.size());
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
    }
    ~EncryptedNetworks() {
        ::unsetenv(an::core::kModelKeyFileVariable);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    EncryptedNetworks(const EncryptedNetworks&) = delete;
    EncryptedNetworks& operator=(const EncryptedNetworks&) = delete;

    // Encrypts the plain ONNX file into the folder under the model name; in a
    // build with OpenVINO also its IR pair, converted first.
    void add(const std::string& plainPath, const std::string& modelName) {
        encrypt(plainPath, dir_ / "networks" / "onnx" / (modelName + ".onnx.enc"));
#ifdef AN_WITH_OPENVINO
        const fs::path plainIr = dir_ / "ir";
        runProgram({AN_DEBIAN_PYTHON, AN_CONVERT_MODELS, AN_OVC, plainIr.string(), plainPath + "=" + modelName},
                   "converting " + plainPath + " to OpenVINO IR");
        fs::create_directories(dir_ / "networks" / "openvino");
        for (const char* suffix : {".xml", ".bin"}) {
            encrypt(plainIr / (modelName + suffix), dir_ / "networks" / "openvino" / (modelName + suffix + ".enc"));
        }
#endif
    }

    std::string networksFolder() const { return (dir_ / "networks").string(); }

#ifdef AN_WITH_OPENVINO
    // The plain IR description of an added model (its weights: the same path
    // with .bin).
    std::string irPath(const std::string& modelName) const { return (dir_ / "ir" / (modelName + ".xml")).string(); }
#endif

private:
    void encrypt(const fs::path& plainPath, const fs::path& encryptedPath) const {
        const std::string encrypted = an::core::encodeStr(readBytes(plainPath.string()), key_);
        std::ofstream out(encryptedPath, std::ios::binary);
        out.write(encrypted.data(), static_cast<std::streamsize>(encrypted.size()));
        if (!out) throw std::runtime_error("cannot write the encrypted model " + encryptedPath.string());
    }

    fs::path dir_;
    CryptoPP::SecByteBlock key_;
};

// The BGR frame as NV12 (BT.601 limited range), planes in one buffer: the Y
// plane, then the interleaved U, V pairs.
inline an::v1::FrameApi toNv12(const an::v1::FrameApi& bgr) {
    using an::v1::FrameApi;
    using an::v1::FrameBuffer;
    using an::v1::ImageFormat;
    const FrameApi yuv = an::core::colorConverted(bgr, ImageFormat::YUV420, true);
    const auto cols = static_cast<size_t>(bgr.cols);
    const auto rows = static_cast<size_t>(bgr.rows);
    FrameApi nv12(bgr.cols, bgr.rows, ImageFormat::NV12, FrameBuffer(cols * rows * 3 / 2));
    for (size_t r = 0; r < rows; ++r) {
        std::memcpy(nv12.planes[0] + r * static_cast<size_t>(nv12.strides[0]),
                    yuv.planes[0] + r * static_cast<size_t>(yuv.strides[0]), cols);
    }
    for (size_t r = 0; r < rows / 2; ++r) {
        uint8_t* uv = nv12.planes[1] + r * static_cast<size_t>(nv12.strides[1]);
        const uint8_t* u = yuv.planes[1] + r * static_cast<size_t>(yuv.strides[1]);
        const uint8_t* v = yuv.planes[2] + r * static_cast<size_t>(yuv.strides[2]);
        for (size_t c = 0; c < cols / 2; ++c) {
            uv[2 * c] = u[c];
            uv[2 * c + 1] = v[c];
        }
    }
    return nv12;
}

// Console output, and every repetition's CPU time per iteration by name.
// Ratios compare the fastest repetitions: on a shared machine other load only
// ever adds time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration) times_[run.run_name.str()].push_back(run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Fastest repetition of the benchmark (its run name), 0 when it did not run.
    double fastest(const std::string& name) const {
        const auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0.0;
        return *std::min_element(it->second.begin(), it->second.end());
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// Prints "<what>: <ratioName> = <fastest library / fastest reference> (limit
// L) OK|ABOVE LIMIT"; nothing when either benchmark did not run.
inline void printRatio(const RatioReporter& reporter, const char* what, const char* ratioName,
                       const std::string& library, const std::string& reference, double limit) {
    const double lib = reporter.fastest(library);
    const double ref = reporter.fastest(reference);
    if (lib <= 0.0 || ref <= 0.0) return;
    const double ratio = lib / ref;
    std::printf("%s: %s = %.3f (limit %.1f) %s\n", what, ratioName, ratio, limit,
                ratio <= limit ? "OK" : "ABOVE LIMIT");
}

// A video decoded once into memory as NV12 (at 1920x1080 when fullHd, else
// at its own size less an odd last row or column), with the frames' own times.
struct Video {
    std::vector<an::v1::FrameApi> frames;          // NV12, planes in one buffer
    std::vector<uint64_t> timestampsMs;    // the frames' own times
    double seconds = 0.0;                  // length of the frames' stretch of video
    int cols = 0;
    int rows = 0;
    int sourceCols = 0;
    int sourceRows = 0;
};

inline Video decodeVideo(const std::string& path, bool fullHd, int frameLimit) {
    cv::VideoCapture capture(path);
    if (!capture.isOpened()) throw std::runtime_error("cannot open the video " + path);
    const double fps = capture.get(cv::CAP_PROP_FPS);
    const double fallbackStep = fps > 0 ? 1000.0 / fps : 1000.0 / 12.0;

    Video video;
    cv::Mat bgr;
    cv::Mat scaled;
    double lastMs = -1.0;
    while ((frameLimit == 0 || static_cast<int>(video.frames.size()) < frameLimit) && capture.read(bgr)) {
        if (bgr.empty()) break;
        double ms = capture.get(cv::CAP_PROP_POS_MSEC);
        // Times the container does not give in order are counted on.
        if (!(ms > lastMs)) ms = lastMs < 0 ? 0.0 : lastMs + fallbackStep;
        lastMs = ms;
        video.sourceCols = bgr.cols;
        video.sourceRows = bgr.rows;
        if (fullHd) {
            cv::resize(bgr, scaled, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
        } else {
            scaled = bgr;
        }
        // NV12 needs even sides.
        const cv::Mat even = scaled(cv::Rect(0, 0, scaled.cols & ~1, scaled.rows & ~1)).clone();
        video.frames.push_back(toNv12(an::core::frameFromMat(even)));
        video.timestampsMs.push_back(static_cast<uint64_t>(std::llround(ms)));
    }
    if (video.frames.size() < 2) throw std::runtime_error("the video " + path + " gave fewer than 2 frames");
    video.cols = video.frames.front().cols;
    video.rows = video.frames.front().rows;
    const double span = static_cast<double>(video.timestampsMs.back() - video.timestampsMs.front()) / 1000.0;
    video.seconds = span * static_cast<double>(video.frames.size()) / static_cast<double>(video.frames.size() - 1);
    return video;
}

// The frames the first detector stage picks for inference, by the same rule:
// more than the pick interval of frame time after the last picked frame (a
// time earlier than the last pick restarts the reference and is picked).
inline std::vector<std::size_t> pickedFrames(const std::vector<uint64_t>& timestampsMs) {
    constexpr double kBackwardsJumpInterval = 1.09;
    std::vector<std::size_t> picked;
    double last = 0.0;
    for (std::size_t i = 0; i < timestampsMs.size(); ++i) {
        const double t = static_cast<double>(timestampsMs[i]) / 1000.0;
        double dt = t - last;
        if (dt < 0) {
            last = t;
            dt = kBackwardsJumpInterval;
        }
        if (dt > an::core::DetectorAnalytic::kPickInterval) {
            picked.push_back(i);
            last = t;
        }
    }
    return picked;
}

// Google Benchmark's start with defaults that command-line flags override
// (they come later). False when an argument is not understood.
inline bool initializeWithDefaults(int argc, char** argv, const std::vector<std::string>& defaults) {
    static std::vector<std::string> kept;  // the arguments outlive the call
    kept = defaults;
    std::vector<char*> args{argv[0]};
    for (auto& flag : kept) args.push_back(flag.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace an::bench
