#pragma once

// The detector on the OpenVINO runtime without the library: the plain IR
// read with ov::Core directly, given the same pre-processing (the 8-bit RGB
// image [1, H, W, 3] in, converted to float, divided by 255 and transposed to
// N C H W inside the model) and compiled with the same properties as the
// library's OpenVINO backend (CPU, one inference thread, execution mode
// ACCURACY, no CPU pinning), with one inference request. What a minimal loop
// on the runtime would call, for the benchmarks' floors.
//
// Header-only, for builds with OpenVINO (AN_WITH_OPENVINO).

#ifdef AN_WITH_OPENVINO

#include <stdexcept>
#include <string>

#include <openvino/openvino.hpp>
#include <opencv2/core.hpp>

namespace an::bench {

class BareVinoDetector {
public:
    // Reads `xmlPath` and the weights next to it (.bin).
    explicit BareVinoDetector(const std::string& xmlPath) : core_(std::string()) {
        std::shared_ptr<ov::Model> model = core_.read_model(xmlPath);
        ov::preprocess::PrePostProcessor prePost(model);
        prePost.input().tensor().set_element_type(ov::element::u8).set_layout("NHWC");
        prePost.input().preprocess().convert_element_type(ov::element::f32).scale(255.0f);
        prePost.input().model().set_layout("NCHW");
        model = prePost.build();
        compiled_ = core_.compile_model(model, "CPU", ov::hint::enable_cpu_pinning(false),
                                        ov::inference_num_threads(1),
                                        ov::hint::execution_mode(ov::hint::ExecutionMode::ACCURACY));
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
