#include "src/core/nn/dnn_backend.h"

#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "src/core/nn/model_file.h"

namespace an::core {

namespace {

// OpenCV's reason for an error, on one line: the description of the
// exception without the version, source place and error code that OpenCV puts
// before every message (also before those of errors it passes on, as lines
// that start with "> "), nor the function names it puts after them.
std::string openCvReason(const cv::Exception& e) {
    const std::string text = e.err.empty() ? e.what() : e.err;
    static const std::regex place(R"(OpenCV\([^)]*\) \S+:\d+: error: \([^)]*\) ?)");
    static const std::regex function(R"( ?in function '[^']*')");
    std::string reason;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("> ", 0) == 0) line.erase(0, 2);
        line = std::regex_replace(std::regex_replace(line, place, ""), function, "");
        const auto first = line.find_first_not_of(" \t\r>");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line == "]") continue;  // closes the text of an error passed on
        reason += (reason.empty() ? "" : "; ") + line;
    }
    return reason.empty() ? "no reason given" : reason;
}

}  // namespace

std::string DnnBackend::modelPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "onnx", settings.networkName, ".onnx.enc");
}

DnnBackend::DnnBackend(const NetworkSettings& settings) : Backend(settings) {
    const std::string path = modelPath(settings_);
    {
        // The decrypted text is only needed while the network is read.
        const std::string text = loadModelFile(path);
        std::optional<std::string> reason;  // why OpenCV read no network, when it says
        try {
            net_ = cv::dnn::readNetFromONNX(text.data(), text.size());
        } catch (const cv::Exception& e) {
            reason = openCvReason(e);
        }
        if (reason || net_.empty()) {
            if (holdsOnnxModel(text)) {
                // The key was right: the model uses what OpenCV cannot run
                // (an operator, say), and a new key would not help.
                throw std::runtime_error(fmt::format(
                    "Model file {} decrypted, but OpenCV's DNN module cannot load the ONNX model in it: {}", path,
                    reason.value_or("it read no network from it")));
            }
            // Decrypting under a wrong key passes the padding check about
            // once in 256 keys and gives contents like these.
            throw std::runtime_error(fmt::format(
                "Model file {} does not hold a readable ONNX model (wrong model key or damaged file){}", path,
                reason ? ": " + *reason : std::string()));
        }
    }
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    loaded_ = true;
    type_ = OPENCV;
}

DnnBackend::~DnnBackend() = default;

void DnnBackend::forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) {
    net_.setInput(input, "", 1.0, cv::Scalar());
    // The network hands out views of its internal buffers, which the next
    // inference overwrites; the results are copied out.
    if (settings_.outputNames.empty()) {
        outputs.push_back(net_.forward().clone());
        return;
    }
    std::vector<cv::Mat> named;
    net_.forward(named, settings_.outputNames);
    for (auto& m : named) m = m.clone();
    outputs = std::move(named);
}

}  // namespace an::core
