#include "tools/an-host/host_models.h"

namespace an::host {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

const std::vector<std::string>& modelSubfolders() {
    static const std::vector<std::string> folders = {"onnx", "openvino"};
    return folders;
}

std::string withModelHint(const std::string& libraryMessage) {
    static const std::string missing = "Fail to find files for: ";
    if (libraryMessage.compare(0, missing.size(), missing) != 0) return libraryMessage;
    if (endsWith(libraryMessage, ".xml.enc") || endsWith(libraryMessage, ".bin.enc")) {
        return libraryMessage +
               "; this library runs the networks on OpenVINO and reads each as the pair "
               "openvino/<name>.xml.enc and openvino/<name>.bin.enc: convert the ONNX model with OpenVINO's "
               "converter (ovc MODEL.onnx --output_model <name>.xml --compress_to_fp16=False) and encrypt both "
               "files with an-model-tool encrypt (README, \"The networks folder\")";
    }
    if (endsWith(libraryMessage, ".onnx.enc")) {
        return libraryMessage +
               "; this library runs the networks on OpenCV's DNN module and reads each as onnx/<name>.onnx.enc: "
               "encrypt the ONNX model with an-model-tool encrypt (README, \"The networks folder\")";
    }
    return libraryMessage;
}

}  // namespace an::host
