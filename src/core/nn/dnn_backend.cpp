#include "src/core/nn/dnn_backend.h"

#include <cstdint>
#include <iterator>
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

// The name OpenVINO gives the element type of an ONNX tensor
// (TensorProto.DataType), so that both builds say the same of a model.
std::string elementTypeName(std::uint64_t onnxType) {
    static const char* const kNames[] = {"undefined", "f32",        "u8",     "i8",         "u16",    "i16",
                                         "i32",       "i64",        "string", "boolean",    "f16",    "f64",
                                         "u32",       "u64",        "c64",    "c128",       "bf16",   "f8e4m3",
                                         "f8e4m3fnuz", "f8e5m2",    "f8e5m2fnuz", "u4",     "i4",     "f4e2m1"};
    return onnxType < std::size(kNames) ? kNames[onnxType] : "ONNX type " + std::to_string(onnxType);
}

// An input or output of an ONNX graph as the model declares it: its name, its
// element type (TensorProto.DataType, 0 when not given) and its dimensions
// (kOpenDimension for one given by a name or not at all; none when the model
// gives no shape: nothing is known of it).
struct OnnxValue {
    std::string name;
    std::uint64_t elementType = 0;
    std::vector<int64_t> dimensions;
};

struct OnnxGraphValues {
    std::vector<OnnxValue> inputs;  // without the initializers (see below)
    std::vector<OnnxValue> outputs;
};

// What an ONNX model declares of its graph's inputs and outputs, in their
// order. The inputs that are initializers are left out: models of older IR
// versions list their weights among the inputs too. nullopt when the
// structure cannot be read.
std::optional<OnnxGraphValues> onnxGraphValues(const std::string& model) {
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
    // The last varint field of one number in a message (0 when none).
    const auto varint = [](std::string_view message, std::uint64_t number, std::uint64_t& value) {
        value = 0;
        return forEachProtoField(message, [&](const ProtoField& f) {
            if (f.number == number && f.type == WireType::Varint) value = f.varint;
            return true;
        });
    };
    // A ValueInfoProto: name, type; TypeProto.tensor_type; its elem_type and
    // shape; TensorShapeProto.dim; Dimension.dim_value.
    const auto readValue = [&](std::string_view info) -> std::optional<OnnxValue> {
        std::vector<std::string_view> names, types, tensorTypes, shapes, dims;
        if (!nested(info, 1, names) || !nested(info, 2, types)) return std::nullopt;
        OnnxValue value;
        if (!names.empty()) value.name = std::string(names.front());
        for (const std::string_view type : types) {
            if (!nested(type, 1, tensorTypes)) return std::nullopt;
        }
        for (const std::string_view tensor : tensorTypes) {
            if (!varint(tensor, 1, value.elementType) || !nested(tensor, 2, shapes)) return std::nullopt;
        }
        for (const std::string_view shape : shapes) {
            if (!nested(shape, 1, dims)) return std::nullopt;
        }
        for (const std::string_view dim : dims) {
            int64_t size = kOpenDimension;  // a dim_param, or nothing given
            if (!forEachProtoField(dim, [&](const ProtoField& f) {
                    if (f.number == 1 && f.type == WireType::Varint && static_cast<int64_t>(f.varint) >= 0) {
                        size = static_cast<int64_t>(f.varint);
                    }
                    return true;
                })) {
                return std::nullopt;
            }
            value.dimensions.push_back(size);
        }
        return value;
    };

    std::vector<std::string_view> graphs;
    if (!nested(model, 7, graphs) || graphs.size() != 1) return std::nullopt;  // ModelProto.graph

    // GraphProto.initializer, .input and .output.
    std::vector<std::string_view> initializers, inputs, outputs;
    if (!nested(graphs[0], 5, initializers) || !nested(graphs[0], 11, inputs) || !nested(graphs[0], 12, outputs)) {
        return std::nullopt;
    }
    std::set<std::string_view> weights;
    for (const std::string_view tensor : initializers) {
        std::vector<std::string_view> names;  // TensorProto.name
        if (!nested(tensor, 8, names)) return std::nullopt;
        weights.insert(names.begin(), names.end());
    }

    OnnxGraphValues declared;
    for (const std::string_view input : inputs) {
        auto value = readValue(input);
        if (!value) return std::nullopt;
        if (weights.count(value->name) == 0) declared.inputs.push_back(std::move(*value));
    }
    for (const std::string_view output : outputs) {
        auto value = readValue(output);
        if (!value) return std::nullopt;
        declared.outputs.push_back(std::move(*value));
    }
    return declared;
}

// Refuses a model whose declared input or first output the owner cannot feed
// or read: more than one input, fixed dimensions other than the blob's,
// values other than 32-bit floats. The owners read the first output only:
// what the others hold (integers, say) changes nothing.
void checkDeclaredValues(const NetworkSettings& settings, const OnnxGraphValues& declared, const std::string& path) {
    checkOneInput(settings, path, declared.inputs.size());
    const OnnxValue& input = declared.inputs.front();
    if (!input.dimensions.empty()) checkDeclaredInput(settings, path, input.dimensions);
    if (input.elementType != 0) checkInputElementType(settings, path, elementTypeName(input.elementType));
    if (!declared.outputs.empty() && declared.outputs.front().elementType != 0) {
        checkOutputElementType(settings, path, 0, elementTypeName(declared.outputs.front().elementType));
    }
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
        // OpenCV's module takes the blob's shape for the input's and floats
        // for its values, and without a name runs the network for its last
        // layer: what the model declares is held against what the owner
        // feeds and reads here, before it runs, as the OpenVINO backend does.
        const bool onnx = holdsOnnxModel(text);
        std::optional<OnnxGraphValues> declared;
        if (onnx) declared = onnxGraphValues(text);
        if (declared) checkDeclaredValues(settings_, *declared, path);

        std::optional<std::string> reason;  // why OpenCV read no network, when it says
        try {
            net_ = cv::dnn::readNetFromONNX(text.data(), text.size());
        } catch (const cv::Exception& e) {
            reason = openCvReason(e);
        }
        if (reason || net_.empty()) {
            if (onnx) {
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
        // The network's first declared output, which the OpenVINO backend
        // hands over first: OpenCV names a layer after each graph output.
        if (declared && !declared->outputs.empty() && net_.getLayerId(declared->outputs.front().name) >= 0) {
            firstOutput_ = declared->outputs.front().name;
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
            results.push_back(net_.forward(firstOutput_));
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
