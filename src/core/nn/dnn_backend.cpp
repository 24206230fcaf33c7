#include "src/core/nn/dnn_backend.h"

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/protobuf_fields.h"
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
    return reasonOnOneLine(text, [](std::string line) {
        if (line.rfind("> ", 0) == 0) line.erase(0, 2);
        line = std::regex_replace(std::regex_replace(line, place, ""), function, "");
        line.erase(0, line.find_first_not_of(" \t\r>"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        return line == "]" ? std::string() : line;  // "]" closes the text of an error passed on
    });
}

// What an ONNX model declares of its graph's inputs: one list of dimensions
// per input that is not an initializer (models of older IR versions list
// their weights among the inputs too), kOpenDimension for a dimension given
// by a name or not at all. An input without a shape has no dimensions
// (nothing is known of it). nullopt when the structure cannot be read.
std::optional<std::vector<std::vector<int64_t>>> onnxInputs(const std::string& model) {
    using an::common::forEachProtoField;
    using an::common::ProtoField;
    using an::common::WireType;
    // The length-delimited fields of one number in a message.
    const auto nested = [](std::string_view message, std::uint64_t number, std::vector<std::string_view>& found) {
        return forEachProtoField(message, [&](const ProtoField& f) {
            if (f.number == number && f.type == WireType::LengthDelimited) found.push_back(f.bytes);
            return true;
        });
    };
    std::vector<std::string_view> graphs;
    if (!nested(model, 7, graphs) || graphs.size() != 1) return std::nullopt;  // ModelProto.graph

    std::vector<std::string_view> initializers;
    std::vector<std::string_view> inputs;
    if (!nested(graphs[0], 5, initializers) || !nested(graphs[0], 11, inputs)) return std::nullopt;
    std::set<std::string_view> weights;
    for (const std::string_view tensor : initializers) {
        std::vector<std::string_view> names;  // TensorProto.name
        if (!nested(tensor, 8, names)) return std::nullopt;
        weights.insert(names.begin(), names.end());
    }

    std::vector<std::vector<int64_t>> declared;
    for (const std::string_view input : inputs) {
        std::vector<std::string_view> names, types, tensorTypes, shapes, dims;
        // ValueInfoProto name and type, TypeProto.tensor_type,
        // TypeProto.Tensor.shape, TensorShapeProto.dim.
        if (!nested(input, 1, names) || !nested(input, 2, types)) return std::nullopt;
        if (!names.empty() && weights.count(names.front()) != 0) continue;
        for (const std::string_view type : types) {
            if (!nested(type, 1, tensorTypes)) return std::nullopt;
        }
        for (const std::string_view tensor : tensorTypes) {
            if (!nested(tensor, 2, shapes)) return std::nullopt;
        }
        for (const std::string_view shape : shapes) {
            if (!nested(shape, 1, dims)) return std::nullopt;
        }
        std::vector<int64_t> dimensions;
        for (const std::string_view dim : dims) {
            int64_t value = kOpenDimension;  // a dim_param, or nothing given
            if (!forEachProtoField(dim, [&](const ProtoField& f) {
                    if (f.number == 1 && f.type == WireType::Varint && static_cast<int64_t>(f.varint) >= 0) {
                        value = static_cast<int64_t>(f.varint);  // dim_value
                    }
                    return true;
                })) {
                return std::nullopt;
            }
            dimensions.push_back(value);
        }
        declared.push_back(std::move(dimensions));
    }
    return declared;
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
                "Model file {} does not hold a readable ONNX model ({}){}", path, kWrongKeyOrDamaged,
                reason ? ": " + *reason : std::string()));
        }
        // OpenCV's module takes the blob's shape for the input's: what the
        // model declares is held against the blob here, before it runs.
        if (const auto inputs = onnxInputs(text)) {
            checkOneInput(settings_, path, inputs->size());
            if (!inputs->front().empty()) checkDeclaredInput(settings_, path, inputs->front());
        }
    }
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    loaded_ = true;
    type_ = OPENCV;
}

DnnBackend::~DnnBackend() = default;

std::string DnnBackend::modelFile() const { return modelPath(settings_); }

void DnnBackend::forward(const cv::Mat& input, std::vector<cv::Mat>& outputs) {
    // The network hands out views of its internal buffers, which the next
    // inference overwrites; the results are copied out.
    std::vector<cv::Mat> results;
    try {
        net_.setInput(input, "", 1.0, cv::Scalar());
        if (settings_.outputNames.empty()) {
            results.push_back(net_.forward());
        } else {
            net_.forward(results, settings_.outputNames);
        }
    } catch (const cv::Exception& e) {
        throw std::runtime_error(fmt::format("Network {} ({}): inference failed: {}", settings_.networkName,
                                             modelPath(settings_), openCvReason(e)));
    }
    for (auto& m : results) m = m.clone();
    if (settings_.outputNames.empty()) {
        outputs.push_back(std::move(results.front()));
    } else {
        outputs = std::move(results);
    }
}

}  // namespace an::core
