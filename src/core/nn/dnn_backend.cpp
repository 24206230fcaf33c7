#include "src/core/nn/dnn_backend.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "src/core/nn/model_file.h"

namespace an::core {

namespace {

// Reads a base-128 varint of the protobuf wire format at `pos` and moves past
// it; false when the bytes end first or it is longer than ten bytes.
bool readVarint(const std::string& bytes, std::size_t& pos, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[pos++]);
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// True when the bytes are an ONNX model as far as its outermost structure
// goes: a protobuf ModelProto whose fields end exactly at the end of the
// bytes, that holds the IR version (field 1) and a graph (field 7), and whose
// other known fields have their wire types. Fields it does not know (of a
// newer format) are passed over. The contents that a wrong key or a damaged
// file decrypt to fail this with near certainty.
bool holdsOnnxModel(const std::string& bytes) {
    enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };
    bool irVersion = false;
    bool graph = false;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::uint64_t key = 0;
        if (!readVarint(bytes, pos, key)) return false;
        const std::uint64_t field = key >> 3;
        const std::uint64_t type = key & 7;
        if (field == 0 || field > 0x1fffffff) return false;
        switch (field) {
            case 1:  // ir_version
            case 5:  // model_version
                if (type != kVarint) return false;
                break;
            case 2:   // producer_name
            case 3:   // producer_version
            case 4:   // domain
            case 6:   // doc_string
            case 7:   // graph
            case 8:   // opset_import
            case 14:  // metadata_props
            case 20:  // training_info
            case 25:  // functions
                if (type != kLengthDelimited) return false;
                break;
            default: break;
        }
        std::uint64_t value = 0;
        switch (type) {
            case kVarint:
                if (!readVarint(bytes, pos, value)) return false;
                break;
            case kFixed64:
            case kFixed32: {
                const std::size_t size = type == kFixed64 ? 8 : 4;
                if (bytes.size() - pos < size) return false;
                pos += size;
                break;
            }
            case kLengthDelimited:
                if (!readVarint(bytes, pos, value) || value > bytes.size() - pos) return false;
                pos += static_cast<std::size_t>(value);
                break;
            default: return false;  // groups (long gone from the format) and unused wire types
        }
        irVersion = irVersion || field == 1;
        graph = graph || field == 7;
    }
    return irVersion && graph;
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
            reason = e.what();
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
