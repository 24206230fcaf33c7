#pragma once

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "src/core/nn/network.h"

namespace an::core {

// Backend on the DNN module of OpenCV (CPU). Reads the model as one encrypted
// ONNX file, "<networksFolderPath>/onnx/<networkName>.onnx.enc", through the
// decrypted-file cache.
class DnnBackend : public Backend {
public:
    // Loads the model: loaded and of type OPENCV on return. A missing or
    // undecryptable file gives the errors of loadModelFile. Contents that
    // OpenCV cannot read give std::runtime_error naming the path: when they
    // are no ONNX model, with a wrong key or a damaged file as the likely
    // causes; when they are one (the key was right), with OpenCV's reason.
    // A model whose graph declares an input or outputs the owner cannot feed
    // or read (more than one input, fixed dimensions other than the blob's,
    // see checkDeclaredInput; values other than 32-bit floats) is refused
    // the same way, before OpenCV reads it; dimensions the model leaves open
    // take the blob's.
    explicit DnnBackend(const NetworkSettings& settings);
    ~DnnBackend() override;

    // Runs the network on a blob (4-D 32-bit float, N C H W). Without output
    // names in the settings the model's first declared output (the one the
    // OpenVINO backend hands over first; OpenCV's default output, the last
    // layer's, when OpenCV knows no layer of its name) is appended to
    // `outputs`;
    // otherwise `outputs` becomes the named outputs in the order of the
    // names. The matrices own their data: a later inference does not change
    // them. An error of OpenCV's is a std::runtime_error naming the network
    // and its file, with OpenCV's reason on one line.
    void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) override;

    // The ONNX file, onnx/<name>.onnx.enc.
    std::string modelFile() const override;

    // Path of the encrypted ONNX file of the settings.
    static std::string modelPath(const NetworkSettings& settings);

private:
    cv::dnn::Net net_;
    // Name of the model's first declared output; empty: OpenCV's default.
    std::string firstOutput_;
};

}  // namespace an::core
