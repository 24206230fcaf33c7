#include "src/core/nn/dnn_backend.h"

#include <stdexcept>

#include <fmt/format.h>

#include "src/core/nn/model_file.h"

namespace an::core {

std::string DnnBackend::modelPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "onnx", settings.networkName, ".onnx.enc");
}

DnnBackend::DnnBackend(const NetworkSettings& settings) : Backend(settings) {
    const std::string path = modelPath(settings_);
    {
        // The decrypted text is only needed while the network is read.
        const std::string text = loadModelFile(path);
        try {
            net_ = cv::dnn::readNetFromONNX(text.data(), text.size());
        } catch (const cv::Exception& e) {
            // Decrypting under a wrong key passes the padding check about
            // once in 256 keys and gives contents like these.
            throw std::runtime_error(fmt::format(
                "Model file {} does not hold a readable ONNX model (wrong model key or damaged file): {}", path,
                e.what()));
        }
    }
    if (net_.empty()) {
        throw std::runtime_error(fmt::format(
            "Model file {} does not hold a readable ONNX model (wrong model key or damaged file)", path));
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
