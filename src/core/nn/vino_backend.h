#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openvino/openvino.hpp>

#include "src/core/nn/network.h"

namespace an::core {

// Backend on the OpenVINO runtime (CPU). Reads the model as an encrypted
// OpenVINO IR pair, "<networksFolderPath>/openvino/<networkName>.xml.enc" (the
// description) and ".bin.enc" (the weights), through the decrypted-file
// cache, compiles it for the CPU with one inference thread and keeps one
// inference request.
//
// A network whose name holds "yolo" (the detector) gets pre-processing in the
// compiled model: it takes the 8-bit RGB image itself, [1, H, W, 3], and
// converts it to float, divides by 255 and transposes it to N C H W inside
// the model, so the detector hands over its image without a blob or a copy.
class VinoBackend : public Backend {
public:
    // Loads and compiles the model: loaded and of type OPENVINO on return.
    // Nothing is caught: a missing or undecryptable file gives the errors of
    // loadModelFile (the description is read first), and every error of the
    // runtime passes out unchanged.
    explicit VinoBackend(const NetworkSettings& settings);
    ~VinoBackend() override;

    // Runs one inference on the input matrix, which the runtime reads in
    // place: it must be continuous and hold exactly the bytes of the model's
    // input (std::invalid_argument otherwise). An empty `outputs` is resized
    // to the number of model outputs; output i becomes a float matrix of
    // output i's shape that owns its data, so a later inference leaves it
    // unchanged.
    void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) override;

    // Paths of the encrypted description and weights of the settings.
    static std::string modelPath(const NetworkSettings& settings);
    static std::string weightsPath(const NetworkSettings& settings);

    // The detector's pre-processing: the model then takes the 8-bit RGB
    // image [1, H, W, 3] and converts it to float, divides it by 255 and
    // transposes it to N C H W itself.
    static std::shared_ptr<ov::Model> takingEightBitImages(const std::shared_ptr<ov::Model>& model);
    // The model compiled as every network is: for the CPU, one inference
    // thread, no pinning to cores, execution mode ACCURACY.
    static ov::CompiledModel compileForCpu(ov::Core& core, const std::shared_ptr<ov::Model>& model);

private:
    ov::Core core_;
    ov::CompiledModel compiledModel_;
    ov::InferRequest inferRequest_;
    std::string modelXml_;
    // The weights tensor reads these bytes in place: both live as long as
    // the backend.
    std::string modelWeights_;
    ov::Tensor weightsTensor_;
};

}  // namespace an::core
