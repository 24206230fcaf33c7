/*
 * Holds the network settings, the checks that backends run on a model's declared input, output
 * types and error texts, and Network, which chooses and owns one Backend. createBackend tries the
 * OpenVINO backend for RKNN and OPENVINO when built with it, falls back to OpenCV's DNN module,
 * and throws if nothing loaded. Every Network method reaches the backend through loadedBackend,
 * which throws when it is missing or not loaded. firstWarningOf keeps a process-wide set of (kind,
 * file) pairs so that each warning is logged once per model file.
 */
#include "src/core/nn/network.h"

#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/nn/dnn_backend.h"
#ifdef AN_WITH_OPENVINO
#include "src/core/nn/vino_backend.h"
#endif

namespace an::core {

namespace {

// True when a network output of floating-point values holds one that is not
// finite (NaN or infinite).
bool holdsNonFinite(const cv::Mat& output) {
    // Only float and double outputs are examined; cv::checkRange with its default bounds returns
    // false when some element is NaN or infinite.
    const int depth = output.depth();
    return (depth == CV_32F || depth == CV_64F) && !cv::checkRange(output);
}

}  // namespace

std::string backendTypeToString(int type) {
    switch (type) {
        // Any value other than these three maps to "NOT_DEFINED".
        case RKNN:
            return "RKNN";
        case OPENVINO:
            return "OPENVINO";
        case OPENCV:
            return "OPENCV";
        default:
            return "NOT_DEFINED";
    }
}

NetworkSettings::NetworkSettings(std::string networksFolderPath, std::string networkName,
                                 std::vector<std::string> inputNames, std::vector<std::string> outputNames,
                                 std::vector<int> extraList, int batchSize, int channels, int inputWidth,
                                 int inputHeight, cv::Size inputSize, cv::Size extraSize, int extraCount,
                                 std::string extraName, bool extraFlag, int extraValue, int backendType)
    : networksFolderPath(std::move(networksFolderPath)),
      networkName(std::move(networkName)),
      inputNames(std::move(inputNames)),
      outputNames(std::move(outputNames)),
      extraList(std::move(extraList)),
      batchSize(batchSize),
      channels(channels),
      inputWidth(inputWidth),
      inputHeight(inputHeight),
      inputSize(inputSize),
      extraSize(extraSize),
      extraCount(extraCount),
      extraName(std::move(extraName)),
      extraFlag(extraFlag),
      extraValue(extraValue),
      backendType(backendType) {}

NetworkSettings makeNetworkSettings(std::string networksFolderPath, std::string networkName, int inputWidth,
                                    int inputHeight, int backendType) {
    const cv::Size size(inputWidth, inputHeight);
    // Defaults: no input or output names, extraList {1}, batch 1, 3 channels, and both inputSize
    // and extraSize set to width by height.
    return NetworkSettings(std::move(networksFolderPath), std::move(networkName), {}, {}, {1}, 1, 3, inputWidth,
                           inputHeight, size, size, 1, std::string(), false, 0, backendType);
}

std::string dimensionsText(const std::vector<int64_t>& dimensions) {
    std::string text = "[";
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
        if (i > 0) text += ",";
        // Open dimensions print as "?": a height left open with 3 channels and width 640 gives
        // "[1,3,?,640]".
        text += dimensions[i] == kOpenDimension ? std::string("?") : std::to_string(dimensions[i]);
    }
    return text + "]";
}

std::vector<int64_t> fedInput(const NetworkSettings& settings) {
    // The batch is always 1; a channel count, height or width of zero or less is left open.
    const auto known = [](int size) { return size > 0 ? static_cast<int64_t>(size) : kOpenDimension; };
    return {1, known(settings.channels), known(settings.inputHeight), known(settings.inputWidth)};
}

void checkOneInput(const NetworkSettings& settings, const std::string& file, std::size_t inputs) {
    if (inputs != 1) {
        throw std::runtime_error(fmt::format("Network {} ({}): the model takes {} inputs; the library feeds it one",
                                             settings.networkName, file, inputs));
    }
}

void checkDeclaredInput(const NetworkSettings& settings, const std::string& file,
                        const std::vector<int64_t>& declared) {
    const std::vector<int64_t> fed = fedInput(settings);
    // The ranks must be equal and every position either open on one side or equal: declared
    // [1,3,480,640] fits fed [1,3,?,640], while a declared batch of 4 or 1 channel against 3
    // throws.
    bool fits = declared.size() == fed.size();
    for (std::size_t i = 0; fits && i < fed.size(); ++i) {
        fits = declared[i] == kOpenDimension || fed[i] == kOpenDimension || declared[i] == fed[i];
    }
    if (!fits) {
        throw std::runtime_error(fmt::format(
            "Network {} ({}) takes an input of {}, but the library feeds it {} (batch, channels, height, width)",
            settings.networkName, file, dimensionsText(declared), dimensionsText(fed)));
    }
}

void checkInputElementType(const NetworkSettings& settings, const std::string& file, const std::string& type) {
    // Element types are compared as text; only "f32" is accepted.
    if (type != "f32") {
        throw std::runtime_error(
            fmt::format("Network {} ({}): the model takes its input as {} values; the library feeds 32-bit floats (f32)",
                        settings.networkName, file, type));
    }
}

void checkOutputElementType(const NetworkSettings& settings, const std::string& file, std::size_t index,
                            const std::string& type) {
    if (type != "f32") {
        throw std::runtime_error(fmt::format(
            "Network {} ({}): the model gives its output {} as {} values; the library reads 32-bit floats (f32)",
            settings.networkName, file, index, type));
    }
}

// Each line is passed through the caller's clean function, then trimmed of spaces, tabs and
// carriage returns; blank lines are dropped and the rest joined with "; ": "error:\n  bad shape
// \n\n" gives "error:; bad shape".
std::string reasonOnOneLine(const std::string& text, const std::function<std::string(std::string)>& clean) {
    std::string reason;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = clean(std::move(line));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        reason += (reason.empty() ? "" : "; ") + line;
    }
    return reason.empty() ? "no reason given" : reason;
}

// emplace reports true only for the first insertion of a pair, so each kind of warning is true
// once per file for the whole process; the mutex keeps concurrent callers from both getting true.
bool firstWarningOf(const char* kind, const std::string& file) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> warned;
    std::lock_guard<std::mutex> lock(mutex);
    return warned.emplace(kind, file).second;
}

Backend::~Backend() = default;

// The defaults throw for backends that do not override these methods.
std::vector<Detection> Backend::yoloDetect(const cv::Mat&) {
    throw std::runtime_error("Backend  does not support method: yoloDetect");
}

void Backend::forwardDevice(const cv::cuda::GpuMat&, std::vector<cv::cuda::GpuMat>&) {
    throw std::runtime_error("Backend  does not support method: forwardDevice");
}

void Backend::forwardDeviceUnsafeOutput(const cv::cuda::GpuMat&, std::vector<cv::cuda::GpuMat>&) {
    throw std::runtime_error("Backend  does not support method: forwardDeviceUnsafeOutput");
}

// createBackend stores the settings in settings_, so the log line reads the name from there rather
// than from the moved-from parameter.
Network::Network(NetworkSettings settings) {
    createBackend(std::move(settings));
    spdlog::default_logger()->info("Successfully Opened Network {}", settings_.networkName);
}

Network::~Network() { backend_.reset(); }

void Network::createBackend(NetworkSettings settings) {
    settings_ = std::move(settings);
    // A failed construction below leaves no backend rather than the earlier
    // one, whose settings would no longer match settings_.
    backend_.reset();
#ifdef AN_WITH_OPENVINO
    // OPENVINO, and RKNN, which has no backend of its own, run on OpenVINO;
    // OPENCV and every other value on OpenCV's DNN module. A backend that
    // throws while it is made is not replaced by another: its error passes.
    if (settings_.backendType == RKNN || settings_.backendType == OPENVINO) {
        backend_ = std::make_shared<VinoBackend>(settings_);
    }
    // A backend that is built without throwing but reports not loaded is replaced by the DNN
    // backend.
    if (!backend_ || !backend_->isLoaded()) {
        backend_ = std::make_shared<DnnBackend>(settings_);
    }
#else
    // A build without OpenVINO: OpenCV's DNN module serves every requested
    // type, and the type check below reports the substitution.
    backend_ = std::make_shared<DnnBackend>(settings_);
#endif

    // Reached only when the DNN backend was built; it too may report not loaded, which is logged
    // and thrown here.
    if (!backend_->isLoaded()) {
        const std::string message = fmt::format("Model: {} not loaded", settings_.networkName);
        spdlog::default_logger()->error(message);
        throw std::runtime_error(message);
    }
    // The warning tells of a fallback, such as OPENVINO served by OPENCV, and does not stop the
    // network from opening.
    if (backend_->getType() != settings_.backendType) {
        spdlog::default_logger()->warn("Specified backend <{}> not supported in this build. Using {} backend instead",
                                       backendTypeToString(settings_.backendType),
                                       backendTypeToString(backend_->getType()));
    }
}

bool Network::finiteBlankOutput(const cv::Mat& output, const char* blank, const char* consequence) {
    // Returns true for finite output and false otherwise, whether or not the warning is logged
    // this time.
    if (!holdsNonFinite(output)) return true;
    if (firstWarning("blank input not finite")) {
        spdlog::default_logger()->warn(
            "Network {} ({}) gives values that are not finite (NaN or infinite) on {} of all zeros, as a model that "
            "divides its input by its range does; it is opened all the same. {}; this is said once",
            settings_.networkName, loadedBackend()->modelFiles(), blank, consequence);
    }
    return false;
}

bool Network::finiteOutput(const cv::Mat& output, const char* consequence) {
    if (!holdsNonFinite(output)) return true;
    // The backend is fetched before the warning check, so an unloaded backend throws even when the
    // warning is not logged.
    const std::shared_ptr<Backend> backend = loadedBackend();
    if (firstWarning("output not finite")) {
        spdlog::default_logger()->warn(
            "Network {} ({}) gives outputs that are not finite (NaN or infinite) on a real input: its weights may be "
            "damaged, or the model overflows. {}; this is said once",
            settings_.networkName, backend->modelFiles(), consequence);
    }
    return false;
}

std::shared_ptr<Backend> Network::loadedBackend() const {
    // Both a missing backend and one that reports not loaded throw; the returned shared pointer
    // keeps the backend alive for the caller's call.
    if (!backend_ || !backend_->isLoaded()) {
        throw std::runtime_error("Backend not loaded!");
    }
    return backend_;
}

void Network::forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) {
    loadedBackend()->forward(input, outputs);
}

std::vector<Detection> Network::yoloDetect(const cv::Mat& image) { return loadedBackend()->yoloDetect(image); }

int Network::backendType() const {
    // Unlike loadedBackend, only a missing backend throws here; one that is present but not loaded
    // still reports its type.
    if (!backend_) {
        throw std::runtime_error("Backend not loaded!");
    }
    return backend_->getType();
}

}  // namespace an::core
