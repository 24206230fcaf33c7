#include "src/core/nn/vino_backend.h"

#include <cstddef>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/nn/model_file.h"

namespace an::core {

std::string VinoBackend::modelPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "openvino", settings.networkName, ".xml.enc");
}

std::string VinoBackend::weightsPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "openvino", settings.networkName, ".bin.enc");
}

std::shared_ptr<ov::Model> VinoBackend::takingEightBitImages(const std::shared_ptr<ov::Model>& model) {
    ov::preprocess::PrePostProcessor prePost(model);
    prePost.input().tensor().set_element_type(ov::element::u8).set_layout("NHWC");
    prePost.input().preprocess().convert_element_type(ov::element::f32).scale(255.0f);
    prePost.input().model().set_layout("NCHW");
    return prePost.build();
}

ov::CompiledModel VinoBackend::compileForCpu(ov::Core& core, const std::shared_ptr<ov::Model>& model) {
    // One inference thread per compiled model: the two detector stages of a
    // stream infer in parallel, each on its own thread. Threads are not pinned
    // to cores (the runtime's former NUMA affinity, which pinned to a node
    // only, is this on a machine of one node).
    return core.compile_model(model, "CPU", ov::hint::enable_cpu_pinning(false), ov::inference_num_threads(1),
                              ov::hint::execution_mode(ov::hint::ExecutionMode::ACCURACY));
}

VinoBackend::VinoBackend(const NetworkSettings& settings) : Backend(settings), core_(std::string()) {
    modelXml_ = loadModelFile(modelPath(settings_));
    modelWeights_ = loadModelFile(weightsPath(settings_));
    weightsTensor_ = ov::Tensor(ov::element::u8, ov::Shape{modelWeights_.size()}, modelWeights_.data());

    std::shared_ptr<ov::Model> model = core_.read_model(modelXml_, weightsTensor_);

    // The detector's network takes its 8-bit RGB image as it is; the compiled
    // model converts it.
    if (settings_.networkName.find("yolo") != std::string::npos) {
        spdlog::default_logger()->info("Use PrePostProcessor for {}", settings_.networkName);
        model = takingEightBitImages(model);
    }

    compiledModel_ = compileForCpu(core_, model);
    inferRequest_ = compiledModel_.create_infer_request();
    loaded_ = true;
    type_ = OPENVINO;
}

VinoBackend::~VinoBackend() = default;

void VinoBackend::forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) {
    const ov::Tensor expected = inferRequest_.get_input_tensor();
    const std::size_t bytes = input.total() * input.elemSize();
    // The runtime reads the input in place, as many bytes as its shape and
    // type say: a matrix of another size would be read past its end.
    if (!input.isContinuous() || bytes != expected.get_byte_size()) {
        throw std::invalid_argument(fmt::format(
            "Network {}: the input holds {} bytes{}, the model takes {} ({} of {})", settings_.networkName, bytes,
            input.isContinuous() ? "" : " not in one block", expected.get_byte_size(),
            expected.get_shape().to_string(), expected.get_element_type().get_type_name()));
    }
    // The runtime does not write to its input.
    inferRequest_.set_input_tensor(
        ov::Tensor(expected.get_element_type(), expected.get_shape(), const_cast<uchar*>(input.data)));
    inferRequest_.infer();

    const std::size_t count = compiledModel_.outputs().size();
    if (outputs.empty()) outputs.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ov::Tensor tensor = inferRequest_.get_output_tensor(i);
        const float* data = tensor.data<const float>();
        const ov::Shape& shape = tensor.get_shape();
        std::vector<int> sizes;
        for (const std::size_t dim : shape) sizes.push_back(static_cast<int>(dim));
        if (sizes.empty()) sizes.push_back(1);  // a scalar output
        outputs.at(i) = cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<float*>(data)).clone();
    }
}

}  // namespace an::core
