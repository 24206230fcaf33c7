#pragma once

// The detector on the OpenVINO runtime without the library's file handling:
// the plain IR read with ov::Core directly, given the library's
// pre-processing (the 8-bit RGB image [1, H, W, 3] in, converted to float,
// divided by 255 and transposed to N C H W inside the model) and compiled by
// the OpenVINO backend's own function, with its properties (CPU, one
// inference thread, execution mode ACCURACY, no CPU pinning), with one
// inference request. What a minimal loop on the runtime would call, for the
// benchmarks' floors.
//
// Header-only, for builds with OpenVINO (AN_WITH_OPENVINO).

#ifdef AN_WITH_OPENVINO

#include <stdexcept>
#include <string>

#include <openvino/openvino.hpp>
#include <opencv2/core.hpp>

#include "src/core/nn/vino_backend.h"

namespace an::bench {

class BareVinoDetector {
public:
    // Reads `xmlPath` and the weights next to it (.bin).
    explicit BareVinoDetector(const std::string& xmlPath) : core_(std::string()) {
        // The same model and settings as the library's backend, read from the
        // plain files, without its file cache, decryption or matrices.
        compiled_ = an::core::VinoBackend::compileForCpu(
            core_, an::core::VinoBackend::takingEightBitImages(core_.read_model(xmlPath)));
        request_ = compiled_.create_infer_request();
    }

    // One inference on the continuous 8-bit RGB image of the network's size,
    // read in place. The first output, valid until the next inference.
    ov::Tensor infer(const cv::Mat& rgb) {
        const ov::Tensor expected = request_.get_input_tensor();
        if (!rgb.isContinuous() || rgb.total() * rgb.elemSize() != expected.get_byte_size()) {
            throw std::invalid_argument("the bare OpenVINO detector takes a continuous image of its input size");
        }
        request_.set_input_tensor(ov::Tensor(ov::element::u8, expected.get_shape(), rgb.data));
        request_.infer();
        return request_.get_output_tensor(0);
    }

private:
    ov::Core core_;
    ov::CompiledModel compiled_;
    ov::InferRequest request_;
};

}  // namespace an::bench

#endif  // AN_WITH_OPENVINO
