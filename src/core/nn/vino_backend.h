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
//
// Before the model is compiled its declared input is held against what its
// owner feeds it (checkDeclaredInput): one input of 32-bit floats, [1,
// channels, height, width] of the settings. An open batch is set to 1 (the
// owners feed one image at a time); any other open dimension is refused with
// the converter's command that fixes it. The first output, the one the owners
// read, must be of 32-bit floats; any other output of another element type is
// converted to them inside the compiled model, so that forward gives every
// output as floats.
class VinoBackend : public Backend {
public:
    // Loads, checks and compiles the model: loaded and of type OPENVINO on
    // return. A missing or undecryptable file gives the errors of
    // loadModelFile (the description is read first). Every other failure is
    // a std::runtime_error "Network <name> (<file>): <what>", with the
    // runtime's reason on one line where the runtime gave one: a description
    // that is no XML or cannot be parsed (a wrong key or a damaged file, or
    // the two files swapped), weights that do not fit the description
    // (damaged, or another model's), a declared input the owner cannot feed,
    // a first output of another element type, and a model the runtime
    // cannot compile.
    explicit VinoBackend(const NetworkSettings& settings);
    ~VinoBackend() override;

    // Runs one inference on the input matrix, which the runtime reads in
    // place: it must be continuous and hold exactly the bytes of the model's
    // input (std::invalid_argument otherwise). An empty `outputs` is resized
    // to the number of model outputs; output i becomes a float matrix of
    // output i's shape that owns its data, so a later inference leaves it
    // unchanged. A failed inference is a std::runtime_error naming the
    // network and its description file.
    void forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) override;

    // The description file, openvino/<name>.xml.enc.
    std::string modelFile() const override;
    // The description and the weights, "<...>.xml.enc and <...>.bin.enc".
    std::string modelFiles() const override;

    // Paths of the encrypted description and weights of the settings.
    static std::string modelPath(const NetworkSettings& settings);
    static std::string weightsPath(const NetworkSettings& settings);

    // The detector's pre-processing: the model then takes the 8-bit RGB
    // image [1, H, W, 3] and converts it to float, divides it by 255 and
    // transposes it to N C H W itself.
    static std::shared_ptr<ov::Model> takingEightBitImages(const std::shared_ptr<ov::Model>& model);
    // The model with every output after the first that is not of 32-bit
    // floats converted to them (the model itself when there is none).
    static std::shared_ptr<ov::Model> givingFloatOutputs(const std::shared_ptr<ov::Model>& model);
    // The model compiled as every network is: for the CPU, one inference
    // thread, no pinning to cores, execution mode ACCURACY.
    static ov::CompiledModel compileForCpu(ov::Core& core, const std::shared_ptr<ov::Model>& model);

private:
    // Throws std::runtime_error "Network <name> (<file>): <what>".
    [[noreturn]] void fail(const std::string& file, const std::string& what) const;
    // The result of one call into the runtime; its failure fails the
    // backend with `what` and the runtime's reason.
    template <class Step>
    auto runtimeStep(const char* what, Step&& step) const -> decltype(step());
    // Holds the model's declared input and first output against what the
    // owner feeds and reads, and sets an open batch to 1.
    void takeOneInputOfItsSize(ov::Model& model) const;
    // The converter's command that makes a model of the fed input.
    std::string converterHint() const;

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
