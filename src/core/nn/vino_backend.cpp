#include "src/core/nn/vino_backend.h"

#include <cstddef>
#include <new>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/core/nn/model_file.h"

namespace an::core {

namespace {

// The runtime's reason for an error, on one line. The runtime puts the source
// place of each step an error passed through on a line of its own before the
// text ("Exception from src/inference/src/cpp/core.cpp:105:", "Check
// 'res.status == pugi::status_ok' failed at src/frontends/ir/src/
// input_model.cpp:218:"): those lines go, the others are joined with "; ".
std::string openVinoReason(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
    static const std::regex place(R"(^\s*(Exception from|Check '.*' failed at) \S+:\d+:\s*$)");
    return reasonOnOneLine(e.what(), [](std::string line) { return std::regex_match(line, place) ? "" : line; });
}

}  // namespace

std::string VinoBackend::modelPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "openvino", settings.networkName, ".xml.enc");
}

std::string VinoBackend::weightsPath(const NetworkSettings& settings) {
    return modelFilePath(settings.networksFolderPath, "openvino", settings.networkName, kWeightsFileSuffix);
}

std::shared_ptr<ov::Model> VinoBackend::takingEightBitImages(const std::shared_ptr<ov::Model>& model) {
    ov::preprocess::PrePostProcessor prePost(model);
    prePost.input().tensor().set_element_type(ov::element::u8).set_layout("NHWC");
    prePost.input().preprocess().convert_element_type(ov::element::f32).scale(255.0f);
    prePost.input().model().set_layout("NCHW");
    return prePost.build();
}

std::shared_ptr<ov::Model> VinoBackend::givingFloatOutputs(const std::shared_ptr<ov::Model>& model) {
    ov::preprocess::PrePostProcessor prePost(model);
    bool converted = false;
    for (std::size_t i = 1; i < model->outputs().size(); ++i) {
        if (model->output(i).get_element_type() == ov::element::f32) continue;
        prePost.output(i).tensor().set_element_type(ov::element::f32);
        converted = true;
    }
    return converted ? prePost.build() : model;
}

ov::CompiledModel VinoBackend::compileForCpu(ov::Core& core, const std::shared_ptr<ov::Model>& model) {
    // One inference thread per compiled model: the two detector stages of a
    // stream infer in parallel, each on its own thread. Threads are not pinned
    // to cores (the runtime's former NUMA affinity, which pinned to a node
    // only, is this on a machine of one node).
    return core.compile_model(model, "CPU", ov::hint::enable_cpu_pinning(false), ov::inference_num_threads(1),
                              ov::hint::execution_mode(ov::hint::ExecutionMode::ACCURACY));
}

void VinoBackend::fail(const std::string& file, const std::string& what) const {
    throw std::runtime_error(fmt::format("Network {} ({}): {}", settings_.networkName, file, what));
}

template <class Step>
auto VinoBackend::runtimeStep(const char* what, Step&& step) const -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& e) {
        fail(modelPath(settings_), fmt::format("{}: {}", what, openVinoReason(e)));
    }
}

VinoBackend::VinoBackend(const NetworkSettings& settings) : Backend(settings), core_(std::string()) {
    const std::string descriptionPath = modelPath(settings_);
    const std::string weightsFile = weightsPath(settings_);
    modelXml_ = loadModelFile(descriptionPath);
    modelWeights_ = loadModelFile(weightsFile);

    // What the runtime says of contents that are no description is "Unable
    // to read the model": the likely causes are said here instead.
    if (!holdsModelDescription(modelXml_)) {
        fail(descriptionPath, holdsModelDescription(modelWeights_)
                                  ? fmt::format("the description holds no XML, but the weights file {} does: the "
                                                "two files are swapped",
                                                weightsFile)
                                  : fmt::format("the description holds no OpenVINO model description (XML) ({})",
                                                kWrongKeyOrDamaged));
    }
    weightsTensor_ = ov::Tensor(ov::element::u8, ov::Shape{modelWeights_.size()}, modelWeights_.data());

    std::shared_ptr<ov::Model> model;
    try {
        model = core_.read_model(modelXml_, weightsTensor_);
    } catch (const std::exception& e) {
        // The description decrypted to XML, so the key is right: what fails
        // is the description itself, or weights that are not its own.
        const std::string raw = e.what();
        const std::string reason = openVinoReason(e);
        if (raw.find("weights") != std::string::npos) {
            fail(weightsFile, fmt::format("the weights do not fit the description {} (damaged, or the weights of "
                                          "another model): {}",
                                          descriptionPath, reason));
        }
        if (raw.find("pugi") != std::string::npos) {
            fail(descriptionPath,
                 fmt::format("the description cannot be read: it is damaged or cut short (it decrypted to XML, so "
                             "the key is right): {}",
                             reason));
        }
        if (raw.find("Unable to read the model") != std::string::npos) {
            // No reader of the runtime takes the XML: the weights were not
            // looked at.
            fail(descriptionPath, fmt::format("the runtime cannot read the model: {}", reason));
        }
        // Weights of the right length for the description's offsets but of
        // another model (a larger one), or decrypted under another key, give
        // the model's constants values of no sense, which the runtime finds
        // while it builds the model from the description.
        fail(descriptionPath, fmt::format("the runtime cannot read the model with the weights {} (they may not belong "
                                          "to this description: another model's, damaged, or encrypted under another "
                                          "key): {}",
                                          weightsFile, reason));
    }
    takeOneInputOfItsSize(*model);
    // The owners read the first output only; forward gives every output as
    // floats all the same.
    model = runtimeStep("the runtime cannot give the model's other outputs as 32-bit floats",
                        [&] { return givingFloatOutputs(model); });

    // The detector's network takes its 8-bit RGB image as it is; the compiled
    // model converts it.
    if (settings_.networkName.find("yolo") != std::string::npos) {
        spdlog::default_logger()->info("Use PrePostProcessor for {}", settings_.networkName);
        model = runtimeStep("the detector's pre-processing cannot be added", [&] { return takingEightBitImages(model); });
    }

    compiledModel_ =
        runtimeStep("the runtime cannot compile the model for the CPU", [&] { return compileForCpu(core_, model); });
    inferRequest_ = runtimeStep("the runtime cannot make an inference request",
                                [&] { return compiledModel_.create_infer_request(); });
    loaded_ = true;
    type_ = OPENVINO;
}

VinoBackend::~VinoBackend() = default;

std::string VinoBackend::modelFile() const { return modelPath(settings_); }

std::string VinoBackend::modelFiles() const { return modelPath(settings_) + " and " + weightsPath(settings_); }

void VinoBackend::takeOneInputOfItsSize(ov::Model& model) const {
    const std::string file = modelPath(settings_);
    checkOneInput(settings_, file, model.inputs().size());
    const ov::Output<ov::Node> input = model.input();
    const ov::PartialShape declared = input.get_partial_shape();
    if (declared.rank().is_dynamic()) {
        fail(file, fmt::format("the model leaves the number of its input's dimensions open; the library feeds it {} "
                               "(batch, channels, height, width): convert it with that input, {}",
                               dimensionsText(fedInput(settings_)), converterHint()));
    }
    std::vector<int64_t> dimensions;
    for (const ov::Dimension& d : declared) dimensions.push_back(d.is_static() ? d.get_length() : kOpenDimension);
    checkDeclaredInput(settings_, file, dimensions);
    checkInputElementType(settings_, file, input.get_element_type().get_type_name());

    // The owners feed one image at a time: an open batch is one. Any other
    // open dimension would leave the input's size to each inference.
    static const char* const kDimensionNames[] = {"batch", "channels", "height", "width"};
    std::string open;
    for (std::size_t i = 1; i < dimensions.size(); ++i) {
        if (dimensions[i] != kOpenDimension) continue;
        open += (open.empty() ? "" : ", ") + std::string(kDimensionNames[i]);
    }
    if (!open.empty()) {
        fail(file, fmt::format("the model leaves its input's {} open ({}); the library feeds it {} (batch, channels, "
                               "height, width): convert it with that input fixed, {}",
                               open, dimensionsText(dimensions), dimensionsText(fedInput(settings_)),
                               converterHint()));
    }
    if (dimensions.front() == kOpenDimension) {
        ov::PartialShape one = declared;
        one[0] = 1;
        runtimeStep("the runtime cannot set the model's batch to 1", [&] {
            model.reshape(one);
            return 0;
        });
    }

    if (!model.outputs().empty()) {
        checkOutputElementType(settings_, file, 0, model.output(0).get_element_type().get_type_name());
    }
}

std::string VinoBackend::converterHint() const {
    return fmt::format("ovc <model>.onnx --input \"{}\" --output_model {}.xml --compress_to_fp16=False",
                       dimensionsText(fedInput(settings_)), settings_.networkName);
}

void VinoBackend::forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) {
    const ov::Tensor expected = inferRequest_.get_input_tensor();
    const std::size_t bytes = input.total() * input.elemSize();
    // The runtime reads the input in place, as many bytes as its shape and
    // type say: a matrix of another size would be read past its end.
    if (!input.isContinuous() || bytes != expected.get_byte_size()) {
        throw std::invalid_argument(fmt::format(
            "Network {} ({}): the input holds {} bytes{}, the model takes {} ({} of {})", settings_.networkName,
            modelPath(settings_), bytes, input.isContinuous() ? "" : " not in one block", expected.get_byte_size(),
            expected.get_shape().to_string(), expected.get_element_type().get_type_name()));
    }
    runtimeStep("inference failed", [&] {
        // The runtime does not write to its input.
        inferRequest_.set_input_tensor(
            ov::Tensor(expected.get_element_type(), expected.get_shape(), const_cast<uchar*>(input.data)));
        inferRequest_.infer();
        return 0;
    });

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
